// @vitest-environment node
import { describe, expect, it } from "vitest";
import { assistantInvoke, createOfflineAssistant, OfflineModel } from "./aiOffline";
import { sha256Hex } from "./aiSourceText";

describe("the browser preview's own answers", () => {
  it("starts from a fresh state and keeps what is saved", async () => {
    const invoke = createOfflineAssistant();
    expect(await invoke("load_ai_assistant_state", {})).toMatchObject({
      baseUrl: "https://api.deepseek.com",
      selectedModel: "deepseek-v4-flash",
      mode: "speed",
      apiKeySaved: false,
      usage: { today: { totalTokens: 0, requestCount: 0 }, allTime: { totalTokens: 0 } },
    });
    await invoke("save_ai_assistant_preferences", { request: { mode: "quality", prompts: { summary: "短" } } });
    await invoke("save_deepseek_api_key", { apiKey: "sk-x" });
    await invoke("save_ai_workspace_layout", { request: { videoId: "v1", order: ["creative.1"], hidden: [] } });
    expect(await invoke("load_ai_assistant_state", {})).toMatchObject({
      mode: "quality",
      prompts: { summary: "短" },
      apiKeySaved: true,
      layouts: { v1: { order: ["creative.1"], hidden: [] } },
    });
    // A caller changing an answer does not change the kept state.
    const answer = (await invoke("load_ai_assistant_state", {})) as { prompts: Record<string, string> };
    answer.prompts.summary = "改";
    expect(await invoke("load_ai_assistant_state", {})).toMatchObject({ prompts: { summary: "短" } });
    await invoke("save_deepseek_api_key", { apiKey: "" });
    expect(await invoke("load_ai_assistant_state", {})).toMatchObject({ apiKeySaved: false });
  });

  it("answers a generation with the source under the preview heading and the source's hash", async () => {
    const source = "第一段\r\n第二段";
    const answer = await createOfflineAssistant()("generate_ai_transcript", { request: { requestId: "r1", sourceMarkdown: source } });
    expect(answer).toMatchObject({ requestId: "r1", resultMarkdown: `# 离线预览候选稿\n\n${source}`, model: OfflineModel, sourceHash: await sha256Hex(source) });
  });

  it("writes nothing: a library command gets no answer, as without a bridge", async () => {
    await expect(createOfflineAssistant()("apply_ai_transcript_candidate", { request: {} })).rejects.toBeInstanceOf(Error);
  });

  it("is used only outside the desktop shell", () => {
    const bridged = async () => "bridge";
    expect(assistantInvoke(bridged, true)).toBe(bridged);
    expect(assistantInvoke(bridged, false)).not.toBe(bridged);
    expect(assistantInvoke(bridged, false)).toBe(assistantInvoke(bridged, false));
  });
});
