// The assistant's commands answered in the page itself, for a browser preview of the front end that has
// no back end behind it: a fresh assistant state kept in memory, and a generation that returns its
// source under a heading, so the pane can be tried without a key, a service or a library.

import { hasDesktopShell } from "../../bridge/bridge";
import type { AiAssistantStateSnapshot, AiUsageTotals } from "../../bridge/generated/commands";
import { FlashModel } from "./aiPaneLogic";
import { sha256Hex } from "./aiSourceText";
import { DefaultModels, OfficialBaseUrl } from "./aiSettingsLogic";

type Invoke = (name: string, args: Record<string, unknown>) => Promise<unknown>;

export const OfflineModel = "offline-mock";
const NotConnectedText = "浏览器预览没有连接 Movuna 后台，不能写入资料库";

const zero: AiUsageTotals = { requestCount: 0, promptTokens: 0, completionTokens: 0, totalTokens: 0, cacheHitTokens: 0, cacheMissTokens: 0, reasoningTokens: 0 };

export function offlineSnapshot(): AiAssistantStateSnapshot {
  return {
    baseUrl: OfficialBaseUrl,
    selectedModel: FlashModel,
    mode: "speed",
    privacyAcknowledged: false,
    prompts: {},
    customPresets: [],
    layouts: {},
    usage: { today: zero, recent30Days: zero, allTime: zero, lastUsedAt: "", lastModel: "", lastOperation: "" },
    apiKeySaved: false,
  };
}

export function createOfflineAssistant(): Invoke {
  let snapshot = offlineSnapshot();
  const copy = () => structuredClone(snapshot);
  return async (name, args) => {
    const request = (args.request ?? {}) as Record<string, unknown>;
    switch (name) {
      case "load_ai_assistant_state":
        return copy();
      case "save_ai_assistant_preferences":
        snapshot = { ...snapshot, ...(request as Partial<AiAssistantStateSnapshot>) };
        return copy();
      case "save_ai_workspace_layout":
        snapshot = { ...snapshot, layouts: { ...snapshot.layouts, [String(request.videoId)]: { order: request.order as string[], hidden: request.hidden as string[] } } };
        return copy();
      case "save_deepseek_api_key":
        snapshot = { ...snapshot, apiKeySaved: String(args.apiKey ?? "") !== "" };
        return copy();
      case "get_deepseek_models":
        return [...DefaultModels];
      case "get_deepseek_balance":
        return { isAvailable: false, balances: [] };
      case "cancel_ai_transcript":
        return null;
      case "generate_ai_transcript": {
        const source = String(request.sourceMarkdown ?? "");
        return {
          requestId: String(request.requestId ?? ""),
          resultMarkdown: `# 离线预览候选稿\n\n${source}`,
          changeSummary: [],
          warnings: [],
          sourceHash: await sha256Hex(source),
          model: OfflineModel,
          finishReason: "stop",
          usage: zero,
        };
      }
      default:
        // Not a sentence of the back end: the pane treats it as a missing bridge.
        throw new Error(NotConnectedText);
    }
  };
}

let shared: Invoke | null = null;

// The bridge's invoke inside the desktop shell; the page's own answers in a browser preview.
export function assistantInvoke(invoke: Invoke, shell: boolean = hasDesktopShell()): Invoke {
  if (shell) return invoke;
  shared ??= createOfflineAssistant();
  return shared;
}
