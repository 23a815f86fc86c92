// What the main window does with the things handed to Movuna from outside (launch arguments, second
// launches, "movuna" deep links): the back end queues them, announces them with
// "movuna-open-targets-available", and the page drains the queue with consume_lifecycle_open_targets.

import type { Bridge } from "../../bridge/bridge";
import { createSerialRunner } from "../../state/serialRunner";

export const OpenTargetsEvent = "movuna-open-targets-available";

export type OpenTarget =
  | { kind: "link"; value: string }
  | { kind: "libraryFile"; value: string }
  | { kind: "open"; value: string }
  | { kind: "reveal"; value: string };

// Asks the user a yes/no question; the webview's confirm in the application, a fake in tests.
export type Confirm = (question: string) => boolean;

// The sentence the add operation refuses an address with that was downloaded before.
const AlreadyDownloadedText = "该链接已下载过；请确认重复下载后再加入队列";

function isOpenTarget(value: unknown): value is OpenTarget {
  if (typeof value !== "object" || value === null) return false;
  const { kind, value: text } = value as { kind?: unknown; value?: unknown };
  return (
    typeof text === "string" &&
    (kind === "link" || kind === "libraryFile" || kind === "open" || kind === "reveal")
  );
}

function statusTextOf(state: unknown, fallback: string): string {
  const text = (state as { statusText?: unknown } | null)?.statusText;
  return typeof text === "string" && text !== "" ? text : fallback;
}

// The sentence the user sees for one target; a refusal of the back end comes through as it is worded.
// null: the user declined, nothing to say.
export async function handleOpenTarget(
  bridge: Bridge,
  target: OpenTarget,
  confirm: Confirm,
): Promise<string | null> {
  try {
    switch (target.kind) {
      case "open":
        return "已打开链接中的文件";
      case "reveal":
        return "已在资源管理器定位链接中的文件";
      case "link": {
        try {
          const state = await bridge.invoke("add_download_task", { link: target.value, allowDuplicate: false });
          return statusTextOf(state, "已处理再次启动传入的链接");
        } catch (error: unknown) {
          if (error !== AlreadyDownloadedText || !confirm(`${target.value} 已下载过，仍要再次下载吗？`)) throw error;
          const state = await bridge.invoke("add_download_task", { link: target.value, allowDuplicate: true });
          return statusTextOf(state, "已处理再次启动传入的链接");
        }
      }
      case "libraryFile": {
        const context = await bridge.invoke("inspect_movuna_open_context", { path: target.value });
        const { isInsideKnownRepository, suggestedMode } = context as {
          isInsideKnownRepository?: unknown;
          suggestedMode?: unknown;
        };
        if (isInsideKnownRepository !== true && suggestedMode !== "repository") {
          return "已接收再次启动传入的独立 Movuna 文件，请选择打开方式";
        }
        if (!confirm("切换 Movuna 文件")) return null;
        const state = await bridge.invoke("open_video_library", { path: target.value });
        return statusTextOf(state, "已打开再次启动传入的 Movuna 文件");
      }
    }
  } catch (error: unknown) {
    return String(error);
  }
}

// One drain at a time, and one more after it when announcements came during it (the shared serial
// rule of the state client).
export function createOpenTargetDrain(bridge: Bridge, report: (text: string) => void, confirm: Confirm) {
  return createSerialRunner(async () => {
    try {
      const taken: unknown = await bridge.invoke("consume_lifecycle_open_targets", {});
      for (const target of Array.isArray(taken) ? taken : []) {
        if (!isOpenTarget(target)) continue;
        const text = await handleOpenTarget(bridge, target, confirm);
        if (text !== null) report(text);
      }
    } catch (error: unknown) {
      report(String(error));
    }
  });
}
