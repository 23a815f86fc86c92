import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { VideoItem } from "../../bridge/generated/commands";
import { deferred, fakeBridge, flush, type Handler } from "../../testing/fakeBridge";
import { AiAssistantPane, PrivacyQuestion, type AiAssistantHost } from "./AiAssistantPane";
import { sha256Hex } from "./aiSourceText";

const zero = { requestCount: 0, promptTokens: 0, completionTokens: 0, totalTokens: 0, cacheHitTokens: 0, cacheMissTokens: 0, reasoningTokens: 0 };
const usage = { today: zero, recent30Days: zero, allTime: zero, lastUsedAt: "", lastModel: "", lastOperation: "" };
const assistant = (privacyAcknowledged: boolean) => ({
  baseUrl: "https://api.deepseek.com",
  selectedModel: "deepseek-v4-flash",
  mode: "quality",
  privacyAcknowledged,
  prompts: {},
  customPresets: [],
  layouts: {},
  usage,
  apiKeySaved: true,
});

const srt = "1\r\n00:00:01,000 --> 00:00:02,000\r\n字幕\r\n";

function record(fields: Record<string, string>): VideoItem {
  return { id: "v1", transcriptText: null, ocrText: null, customFieldValues: fields } as unknown as VideoItem;
}

const twoDocuments = { __creativeTranscriptCount: "2", __creativeTranscriptMarkdown: "第一稿", "__creativeTranscriptMarkdown.2": "" };

// The generation's answer for `source`, with the service's own hash of it.
async function candidate(source: string, result: string) {
  return { requestId: "", resultMarkdown: result, changeSummary: ["已改写"], warnings: [], sourceHash: await sha256Hex(source), model: "deepseek-v4-pro", finishReason: "stop", usage: zero };
}

async function renderPane(handlers: Record<string, Handler>, fields: Record<string, string> = twoDocuments) {
  const fake = fakeBridge({ load_ai_assistant_state: assistant(true), save_ai_assistant_preferences: (a: unknown) => ({ ...assistant(true), ...(a as { request: object }).request }), ...handlers });
  const host: AiAssistantHost = {
    record: record(fields),
    srtText: srt,
    readOnly: false,
    invoke: fake.bridge.invoke as unknown as AiAssistantHost["invoke"],
    saveDocuments: vi.fn(async () => undefined),
    acceptPersisted: vi.fn(async () => undefined),
    showMessage: vi.fn(),
    openSettings: vi.fn(),
    createDocument: vi.fn(async () => null),
  };
  render(<AiAssistantPane host={host} />);
  await act(flush);
  return { ...fake, host };
}

// Chooses the SRT card and 文稿一 as sources and 文稿二 as the target.
async function chooseTwoSourcesAndTarget() {
  fireEvent.click(screen.getByText("SRT 字幕", { selector: "summary" }));
  await act(flush);
  fireEvent.click(screen.getByRole("checkbox", { name: "原稿 文稿一" }));
  fireEvent.click(screen.getByRole("button", { name: "确定" }));
  fireEvent.change(screen.getByRole("combobox", { name: "应用目标" }), { target: { value: "2" } });
}

async function settle() {
  for (let i = 0; i < 6; i += 1) await act(flush);
}

const expectedSource =
  "<movuna_source_1>\n来源名称：SRT 字幕\n\n1\r\n00:00:01,000 --> 00:00:02,000\r\n字幕\n</movuna_source_1>\n\n<movuna_source_2>\n来源名称：文稿一\n\n第一稿\n</movuna_source_2>";

beforeEach(() => {
  vi.spyOn(window, "confirm").mockReturnValue(true);
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

describe("generating into the target document", () => {
  it("sends the two tagged sources, applies the answer and keeps its undo", async () => {
    const { callsOf, host } = await renderPane({
      generate_ai_transcript: async () => candidate(expectedSource, "\n结果正文\n"),
      apply_ai_transcript_candidate: async () => ({
        videoId: "v1",
        documents: [{ index: 1, name: "文稿一", markdown: "第一稿" }, { index: 2, name: "文稿二", markdown: "结果正文" }],
        selectedIndex: 1,
        applicationSnapshot: { targetIndex: 2, previousMarkdown: "", appliedMarkdown: "结果正文", appliedSha256: await sha256Hex("结果正文") },
      }),
    });
    await chooseTwoSourcesAndTarget();
    fireEvent.click(screen.getByRole("button", { name: "生成" }));
    await waitFor(() => expect(host.showMessage).toHaveBeenLastCalledWith("AI 结果已自动保存到文稿二，撤销快照已持久化"));
    const request = (callsOf("generate_ai_transcript")[0] as { request: Record<string, unknown> }).request;
    expect(request.sourceMarkdown).toBe(expectedSource);
    expect(request.model).toBe("deepseek-v4-flash"); // correction stays on the flash model in quality mode
    const apply = (callsOf("apply_ai_transcript_candidate")[0] as { request: Record<string, unknown> }).request;
    expect(apply.targetIndex).toBe(2);
    expect(apply.expectedTargetSha256).toBe(await sha256Hex(""));
    expect(apply.sourceReferences).toEqual([
      { documentId: "srtSubtitle", expectedSha256: await sha256Hex(srt) },
      { documentId: "creative.1", expectedSha256: await sha256Hex("第一稿") },
    ]);
    expect(host.showMessage).toHaveBeenLastCalledWith("AI 结果已自动保存到文稿二，撤销快照已持久化");
    expect(host.saveDocuments).not.toHaveBeenCalled();
    expect(screen.getByRole("button", { name: "撤销生成" })).toBeTruthy();
  });

  it.each([
    ["a refusal keeps the newer text", "目标文稿在 AI 请求期间已被编辑，结果未写入；请重新生成", false],
    ["a bridge failure falls back to the workspace save", new Error("message port closed"), true],
    ["an unreadable answer is a bridge failure", "后台返回了无法识别的应答", true],
  ] as const)("%s", async (_name, failure, fallback) => {
    const { host } = await renderPane({
      generate_ai_transcript: async () => candidate(expectedSource, "结果正文"),
      apply_ai_transcript_candidate: () => {
        throw failure;
      },
    });
    await chooseTwoSourcesAndTarget();
    fireEvent.click(screen.getByRole("button", { name: "生成" }));
    if (fallback) {
      await waitFor(() => expect(host.showMessage).toHaveBeenLastCalledWith("AI 结果已自动保存到文稿二（已使用安全回退写入）"));
      expect(host.saveDocuments).toHaveBeenCalledWith(
        [
          { index: 1, name: "文稿一", markdown: "第一稿" },
          { index: 2, name: "文稿二", markdown: "结果正文" },
        ],
        2,
      );
      expect(host.showMessage).toHaveBeenLastCalledWith("AI 结果已自动保存到文稿二（已使用安全回退写入）");
    } else {
      await waitFor(() => expect(screen.getByRole("button", { name: "复制结果" })).toBeTruthy());
      expect(host.saveDocuments).not.toHaveBeenCalled();
      expect(screen.getByRole("alert").textContent).toBe(`成稿已显示在绿色应用目标中，但自动保存失败：${failure}`);
      expect(screen.getByRole("button", { name: "复制结果" })).toBeTruthy();
    }
  });

  it("ignores the answer of a cancelled request", async () => {
    const answer = deferred();
    const { callsOf, host } = await renderPane({
      generate_ai_transcript: () => answer.promise,
      cancel_ai_transcript: null,
      apply_ai_transcript_candidate: () => {
        throw "must not be called";
      },
    });
    fireEvent.click(screen.getByRole("button", { name: "生成" }));
    await waitFor(() => expect(callsOf("generate_ai_transcript")).toHaveLength(1));
    const sent = (callsOf("generate_ai_transcript")[0] as { request: { requestId: string; sourceMarkdown: string } }).request;
    fireEvent.click(screen.getByRole("button", { name: "取消请求" }));
    expect(callsOf("cancel_ai_transcript")).toEqual([{ requestId: sent.requestId }]);
    expect(host.showMessage).toHaveBeenLastCalledWith("已取消 AI 请求；迟到结果不会应用");
    answer.resolve(await candidate(sent.sourceMarkdown, "迟到的结果"));
    await settle();
    expect(callsOf("apply_ai_transcript_candidate")).toEqual([]);
    expect(screen.getByRole("button", { name: "生成" })).toBeTruthy();
  });

  it("asks the privacy question until it is accepted once", async () => {
    const confirm = vi.spyOn(window, "confirm").mockReturnValueOnce(false).mockReturnValue(true);
    let acknowledged = false;
    const { callsOf } = await renderPane({
      load_ai_assistant_state: () => assistant(acknowledged),
      save_ai_assistant_preferences: (a: unknown) => {
        acknowledged = (a as { request: { privacyAcknowledged: boolean } }).request.privacyAcknowledged;
        return assistant(acknowledged);
      },
      generate_ai_transcript: async () => candidate("第一稿", ""),
    });
    fireEvent.click(screen.getByRole("button", { name: "生成" }));
    await waitFor(() => expect(confirm).toHaveBeenCalledWith(PrivacyQuestion));
    await waitFor(() => expect(screen.getByRole("button", { name: "生成" })).toBeTruthy());
    expect(callsOf("generate_ai_transcript")).toEqual([]);
    fireEvent.click(screen.getByRole("button", { name: "生成" }));
    await waitFor(() => expect(screen.getByRole("button", { name: "重新生成" })).toBeTruthy());
    expect((callsOf("save_ai_assistant_preferences")[0] as { request: { privacyAcknowledged: boolean } }).request.privacyAcknowledged).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "重新生成" }));
    await waitFor(() => expect(callsOf("generate_ai_transcript")).toHaveLength(2));
    expect(confirm).toHaveBeenCalledTimes(2);
    expect(callsOf("generate_ai_transcript")).toHaveLength(2);
  });

  it("shows a result for a changed source without writing it", async () => {
    const { callsOf } = await renderPane({
      generate_ai_transcript: async () => candidate("另一份原文", "结果"),
      apply_ai_transcript_candidate: null,
    });
    fireEvent.click(screen.getByRole("button", { name: "生成" }));
    await waitFor(() => expect(screen.getByRole("alert")).toBeTruthy());
    expect(callsOf("apply_ai_transcript_candidate")).toEqual([]);
    expect(screen.getByRole("alert").textContent).toBe("请求期间原文已变化，结果没有写入目标文稿；可复制结果后重新生成。");
    expect(screen.getByText("生成结果（因原文变化而未写入）")).toBeTruthy();
  });
});

describe("undo", () => {
  it("restores the backup the record keeps", async () => {
    const applied = "AI 稿";
    const fields = {
      __creativeTranscriptCount: "1",
      __creativeTranscriptMarkdown: applied,
      __aiTranscriptApplyBackup: "原稿",
      __aiTranscriptLastAppliedIndex: "1",
      __aiTranscriptAppliedSHA256: await sha256Hex(applied),
    };
    const { callsOf, host } = await renderPane(
      { undo_ai_transcript_application: { videoId: "v1", documents: [{ index: 1, name: "文稿一", markdown: "原稿" }], selectedIndex: 1, applicationSnapshot: null } },
      fields,
    );
    fireEvent.click(await screen.findByRole("button", { name: "撤销生成" }));
    await waitFor(() => expect(host.showMessage).toHaveBeenLastCalledWith("已恢复 AI 应用前快照"));
    expect(callsOf("undo_ai_transcript_application")).toEqual([{ request: { videoId: "v1", targetIndex: 1, expectedAppliedSha256: await sha256Hex(applied) } }]);
    expect(host.showMessage).toHaveBeenLastCalledWith("已恢复 AI 应用前快照");
  });

  it("is not offered once the document no longer holds the applied text", async () => {
    await renderPane({}, {
      __creativeTranscriptCount: "1",
      __creativeTranscriptMarkdown: "改过的",
      __aiTranscriptApplyBackup: "原稿",
      __aiTranscriptLastAppliedIndex: "1",
      __aiTranscriptAppliedSHA256: await sha256Hex("AI 稿"),
    });
    await settle();
    expect(screen.queryByRole("button", { name: "撤销生成" })).toBeNull();
  });
});
