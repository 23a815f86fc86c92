import { act, cleanup, configure, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { VideoItem } from "../../bridge/generated/commands";
import { deferred, fakeBridge, flush, type Handler } from "../../testing/fakeBridge";
import { useState } from "react";
import { AiAssistantDialog } from "./AiAssistantDialog";
import { AiAssistantPane, PrivacyQuestion, type AiAssistantHost } from "./AiAssistantPane";
import { createOfflineAssistant } from "./aiOffline";
import { sha256Hex } from "./aiSourceText";

// A generation is several awaited steps (hashes, saves, the answer, the apply): on a busy machine that
// takes longer than the one second waitFor allows by default.
configure({ asyncUtilTimeout: 8000 });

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

// A host whose callbacks are spies, over `invoke`.
function spyHost(record: VideoItem, srtText: string, invoke: AiAssistantHost["invoke"]): AiAssistantHost {
  return {
    record,
    srtText,
    readOnly: false,
    invoke,
    saveDocuments: vi.fn(async () => undefined),
    acceptPersisted: vi.fn(async () => undefined),
    showMessage: vi.fn(),
    openSettings: vi.fn(),
    createDocument: vi.fn(async () => null),
    renameDocument: vi.fn(async () => undefined),
    deleteDocument: vi.fn(async () => undefined),
    startRecognition: vi.fn(),
    saveLayoutKeys: vi.fn(async () => undefined),
    announceUsage: vi.fn(),
  };
}

async function renderPane(
  handlers: Record<string, Handler>,
  fields: Record<string, string> = twoDocuments,
  texts: { transcriptText?: string; ocrText?: string } = {},
  srtText = srt,
) {
  const fake = fakeBridge({ load_ai_assistant_state: assistant(true), save_ai_assistant_preferences: (a: unknown) => ({ ...assistant(true), ...(a as { request: object }).request }), ...handlers });
  const host = spyHost({ ...record(fields), ...texts }, srtText, fake.bridge.invoke as unknown as AiAssistantHost["invoke"]);
  const view = render(<AiAssistantPane host={host} />);
  await act(flush);
  const showRecord = async (fields: Record<string, string>) => {
    view.rerender(<AiAssistantPane host={{ ...host, record: { ...record(fields), ...texts } }} />);
    await act(flush);
  };
  return { ...fake, host, showRecord, rerender: view.rerender };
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
    expect(host.announceUsage).toHaveBeenCalledTimes(1);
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
    expect(host.announceUsage).not.toHaveBeenCalled();
    answer.resolve(await candidate(sent.sourceMarkdown, "迟到的结果"));
    await settle();
    expect(callsOf("apply_ai_transcript_candidate")).toEqual([]);
    expect(screen.getByRole("button", { name: "生成" })).toBeTruthy();
    // The late answer was counted all the same.
    expect(host.announceUsage).toHaveBeenCalledTimes(1);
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

describe("the chosen sources", () => {
  const summary = () => (document.querySelector(".ai-pane__picker summary") as HTMLElement).textContent;
  const rerender = async (view: Awaited<ReturnType<typeof renderPane>>, changes: Partial<AiAssistantHost>) => {
    view.rerender(<AiAssistantPane host={{ ...view.host, ...changes }} />);
    await act(flush);
  };

  // The record view hands over a new record object with every state, and reloads the SRT text (blank
  // meanwhile) whenever the keys it loads by change; neither is the user's choosing.
  it("survive a refresh of the same record that blanks and restores a chosen card", async () => {
    const view = await renderPane({ generate_ai_transcript: async () => candidate(expectedSource, "结果"), apply_ai_transcript_candidate: () => new Promise(() => undefined) });
    await chooseTwoSourcesAndTarget();
    expect(summary()).toBe("SRT 字幕 + 文稿一");
    const refreshed = { ...view.host.record, customFieldValues: { ...twoDocuments, __repositoryRelativeAttachmentPaths: "[]" } } as VideoItem;
    await rerender(view, { record: refreshed, srtText: "" });
    expect(summary()).toBe("文稿一");
    await rerender(view, { record: { ...refreshed }, srtText: srt });
    expect(summary()).toBe("SRT 字幕 + 文稿一");
    fireEvent.click(screen.getByRole("button", { name: "生成" }));
    await waitFor(() => expect(view.callsOf("generate_ai_transcript")).toHaveLength(1));
    expect((view.callsOf("generate_ai_transcript")[0] as { request: { sourceMarkdown: string } }).request.sourceMarkdown).toBe(expectedSource);
  });

  it("start again from the first card with text when another record is shown", async () => {
    const view = await renderPane({});
    await chooseTwoSourcesAndTarget();
    expect(summary()).toBe("SRT 字幕 + 文稿一");
    await rerender(view, { record: { ...view.host.record, id: "v2" } as VideoItem });
    expect(summary()).toBe("SRT 字幕");
  });
});

describe("pending card edits", () => {
  const onlyFirst = { __creativeTranscriptCount: "2", __creativeTranscriptMarkdown: "第一稿", "__creativeTranscriptMarkdown.2": "" };
  const editor = (title: string) => screen.getByRole("textbox", { name: `${title} 正文` }) as HTMLTextAreaElement;

  // The record view's part: a saved document set comes back as the record the pane is shown next.
  function mount(handlers: Record<string, Handler>, save: (documents: Array<{ index: number; markdown: string }>) => Promise<void>, inDialog = false) {
    const order: string[] = [];
    const fake = fakeBridge({ load_ai_assistant_state: assistant(true), cancel_ai_transcript: null, ...handlers });
    const invoke = (async (name: string, args: Record<string, unknown>) => {
      order.push(name);
      return fake.bridge.invoke(name as never, args as never);
    }) as unknown as AiAssistantHost["invoke"];
    const base = spyHost(record(onlyFirst), "", invoke);
    const onClose = vi.fn();
    function Live() {
      const [shown, setShown] = useState(base.record);
      const host: AiAssistantHost = {
        ...base,
        record: shown,
        saveDocuments: async (documents) => {
          order.push("saveDocuments");
          await save(documents);
          const fields: Record<string, string> = { ...onlyFirst };
          for (const d of documents) fields[d.index === 1 ? "__creativeTranscriptMarkdown" : `__creativeTranscriptMarkdown.${d.index}`] = d.markdown;
          setShown(record(fields));
        },
      };
      return inDialog ? <AiAssistantDialog host={host} onClose={onClose} /> : <AiAssistantPane host={host} />;
    }
    render(<Live />);
    return { ...fake, order, onClose };
  }

  it.each([
    { name: "are saved before the request, which is made from them", failure: null },
    { name: "that cannot be saved stop the request with the reason", failure: "文稿已在其他窗口中更新" },
  ])("$name", async ({ failure }) => {
    const { callsOf, order } = mount({ generate_ai_transcript: () => new Promise(() => undefined) }, async () => {
      if (failure !== null) throw failure;
    });
    await act(flush);
    fireEvent.change(screen.getByRole("combobox", { name: "应用目标" }), { target: { value: "2" } });
    // Typed, and the field never left: nothing has been saved yet when 生成 is pressed.
    fireEvent.change(editor("文稿一"), { target: { value: "改过的第一稿" } });
    fireEvent.click(screen.getByRole("button", { name: "生成" }));
    if (failure === null) {
      await waitFor(() => expect(callsOf("generate_ai_transcript")).toHaveLength(1));
      expect(order.filter((name) => name === "saveDocuments" || name === "generate_ai_transcript")).toEqual(["saveDocuments", "generate_ai_transcript"]);
      expect((callsOf("generate_ai_transcript")[0] as { request: { sourceMarkdown: string } }).request.sourceMarkdown).toBe("改过的第一稿");
    } else {
      await waitFor(() => expect(screen.getByRole("alert").textContent).toBe(failure));
      await waitFor(() => expect(screen.getByRole("button", { name: "生成" })).toBeTruthy());
      expect(callsOf("generate_ai_transcript")).toEqual([]);
    }
  });

  it.each([
    { name: "are saved when the window closes", failure: null },
    { name: "that cannot be saved keep the window open", failure: "磁盘已满" },
  ])("$name", async ({ failure }) => {
    const saved: string[] = [];
    const { onClose } = mount({}, async (documents) => {
      if (failure !== null) throw failure;
      saved.push(documents[0].markdown);
    }, true);
    await act(flush);
    fireEvent.change(editor("文稿一"), { target: { value: "关窗前改的" } });
    fireEvent.click(screen.getByRole("button", { name: "关闭" }));
    if (failure === null) {
      await waitFor(() => expect(onClose).toHaveBeenCalledTimes(1));
      expect(saved).toEqual(["关窗前改的"]);
    } else {
      await waitFor(() => expect(screen.getByRole("alert").textContent).toBe(failure));
      await settle();
      expect(onClose).not.toHaveBeenCalled();
    }
  });
});

describe("the modal window", () => {
  it("shows one header, which names the window, with the window's notes under it", async () => {
    const fake = fakeBridge({ load_ai_assistant_state: assistant(true) });
    render(<AiAssistantDialog host={spyHost(record(twoDocuments), srt, fake.bridge.invoke as unknown as AiAssistantHost["invoke"])} onClose={() => undefined} />);
    await act(flush);
    expect(screen.getAllByText("DeepSeek AI 文稿助手")).toHaveLength(1);
    const dialog = screen.getByRole("dialog", { name: "DeepSeek AI 文稿助手" });
    const header = dialog.querySelector(".ai-pane__head") as HTMLElement;
    expect(header.textContent).toContain("多原稿 → 安全校验 → 直写目标 → 撤销快照");
    expect(header.nextElementSibling?.textContent).toContain("生成结果会直接写入绿色应用目标，并保留一次撤销备份。");
  });

  it("cancels the running request, and its late answer is not applied", async () => {
    const answer = deferred();
    const fake = fakeBridge({
      load_ai_assistant_state: assistant(true),
      generate_ai_transcript: () => answer.promise,
      cancel_ai_transcript: null,
      apply_ai_transcript_candidate: () => {
        throw "must not be called";
      },
    });
    const host = spyHost(record(twoDocuments), srt, fake.bridge.invoke as unknown as AiAssistantHost["invoke"]);
    function Window() {
      const [open, setOpen] = useState(true);
      return open ? <AiAssistantDialog host={host} onClose={() => setOpen(false)} /> : null;
    }
    render(<Window />);
    await act(flush);
    fireEvent.click(screen.getByRole("button", { name: "生成" }));
    await waitFor(() => expect(fake.callsOf("generate_ai_transcript")).toHaveLength(1));
    const sent = (fake.callsOf("generate_ai_transcript")[0] as { request: { requestId: string; sourceMarkdown: string } }).request;
    fireEvent.click(screen.getByRole("button", { name: "关闭" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(fake.callsOf("cancel_ai_transcript")).toEqual([{ requestId: sent.requestId }]);
    answer.resolve(await candidate(sent.sourceMarkdown, "迟到的结果"));
    await settle();
    expect(fake.callsOf("apply_ai_transcript_candidate")).toEqual([]);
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

describe("card actions", () => {
  const threeDocuments = { ...twoDocuments, __creativeTranscriptCount: "3", "__creativeTranscriptMarkdown.3": "第三稿", "__creativeTranscriptName.3": "定稿" };
  const cardOf = (id: string) => document.querySelector(`article[data-card='${id}']`) as HTMLElement;
  const buttonIn = (id: string, label: string) => within(cardOf(id)).getByRole("button", { name: label }) as HTMLButtonElement;

  it.each([
    { card: "speech", label: "语音识别", call: "startRecognition", args: ["speech"] },
    { card: "ocrSubtitle", label: "OCR 识别", call: "startRecognition", args: ["ocr"] },
    { card: "creative.3", label: "重命名", call: "renameDocument", args: [3] },
    { card: "creative.2", label: "删除", call: "deleteDocument", args: [2] },
  ] as const)("$label on $card", async ({ card, label, call, args }) => {
    // No speech or OCR text yet: that is when recognition is wanted.
    const { host } = await renderPane({}, threeDocuments);
    fireEvent.click(buttonIn(card, label));
    expect(host[call]).toHaveBeenCalledWith(...args);
    expect(host[call]).toHaveBeenCalledTimes(1);
  });

  it("shows the record's own texts even when blank, and offers only cards with text as sources", async () => {
    const { callsOf } = await renderPane({ update_video_item: {} }, { __creativeTranscriptCount: "1", __creativeTranscriptMarkdown: "第一稿" }, {}, " \r\n");
    expect([...document.querySelectorAll("article[data-card]")].map((a) => a.getAttribute("data-card"))).toEqual(["speech", "srtSubtitle", "ocrSubtitle", "creative.1"]);
    fireEvent.click(screen.getByText("文稿一", { selector: "summary" }));
    await act(flush);
    expect([...document.querySelectorAll(".ai-pane__picker input")].map((box) => box.getAttribute("aria-label"))).toEqual(["原稿 文稿一"]);
    const editor = (id: string) => cardOf(id).querySelector("textarea") as HTMLTextAreaElement;
    expect([editor("speech").readOnly, editor("srtSubtitle").readOnly, editor("ocrSubtitle").readOnly]).toEqual([false, true, false]);
    fireEvent.change(editor("speech"), { target: { value: "手打的口播" } });
    fireEvent.blur(editor("speech"));
    await act(flush);
    expect(callsOf("update_video_item")).toEqual([{ id: "v1", transcriptText: "手打的口播", expectedTranscriptText: "" }]);
  });

  it("offers each action only on its own cards and never deletes the last document", async () => {
    await renderPane({}, { __creativeTranscriptCount: "1", __creativeTranscriptMarkdown: "唯一" }, { transcriptText: "语音", ocrText: "画面" });
    expect(within(cardOf("speech")).queryByRole("button", { name: "OCR 识别" })).toBeNull();
    expect(within(cardOf("speech")).queryByRole("button", { name: "重命名" })).toBeNull();
    expect(within(cardOf("ocrSubtitle")).queryByRole("button", { name: "语音识别" })).toBeNull();
    expect(within(cardOf("srtSubtitle")).queryAllByRole("button").map((b) => b.textContent).filter((t) => t !== "")).toEqual(["隐藏"]);
    expect(buttonIn("creative.1", "删除").disabled).toBe(true);
    expect(buttonIn("creative.1", "重命名").disabled).toBe(false);
  });

  it("locks the record-changing actions while a request runs", async () => {
    const answer = deferred();
    await renderPane({ generate_ai_transcript: () => answer.promise, cancel_ai_transcript: null }, twoDocuments, { transcriptText: "语音" });
    fireEvent.click(screen.getByRole("button", { name: "生成" }));
    await waitFor(() => expect(screen.getByRole("button", { name: "取消请求" })).toBeTruthy());
    expect(buttonIn("speech", "语音识别").disabled).toBe(true);
    expect(buttonIn("creative.2", "删除").disabled).toBe(true);
    expect(buttonIn("creative.2", "隐藏").disabled).toBe(false);
    fireEvent.click(screen.getByRole("button", { name: "取消请求" }));
  });
});

describe("prompts and presets", () => {
  const instruction = () => (screen.getByRole("textbox", { name: "AI 要求" }) as HTMLTextAreaElement).value;
  const type = (text: string) => fireEvent.change(screen.getByRole("textbox", { name: "AI 要求" }), { target: { value: text } });
  const chooseOperation = (op: string) => fireEvent.change(screen.getByRole("combobox", { name: "AI 操作" }), { target: { value: op } });
  const savedRequest = (callsOf: (n: string) => unknown[]) => {
    const calls = callsOf("save_ai_assistant_preferences");
    return (calls[calls.length - 1] as { request: Record<string, unknown> }).request;
  };

  it("loads the saved prompt of an operation, else its default, and restores the default", async () => {
    await renderPane({ load_ai_assistant_state: { ...assistant(true), prompts: { summary: "我的摘要要求" } } });
    await act(flush);
    chooseOperation("summary");
    expect(instruction()).toBe("我的摘要要求");
    fireEvent.click(screen.getByRole("button", { name: "恢复默认" }));
    expect(instruction()).toBe("生成一段简短摘要，并列出核心要点；不要补充原稿中不存在的事实。");
    chooseOperation("titleIdeas");
    expect(instruction()).toBe("根据原稿生成多个不同角度的标题候选，使用 Markdown 列表展示，不改写正文。");
  });

  it("saves the trimmed prompt with the full preferences and refuses a blank one", async () => {
    const stored = { ...assistant(true), prompts: { correction: "旧纠错" }, customPresets: [{ id: "p1", name: "甲", prompt: "甲要求", updatedAt: "2026-01-01T00:00:00.000Z" }] };
    const { callsOf, host } = await renderPane({ load_ai_assistant_state: stored });
    chooseOperation("formatting");
    type("\u3000  ");
    fireEvent.click(screen.getByRole("button", { name: "保存提示词" }));
    expect(screen.getByRole("alert").textContent).toBe("提示词不能为空");
    expect(callsOf("save_ai_assistant_preferences")).toEqual([]);
    type("  分段排版\n");
    fireEvent.click(screen.getByRole("button", { name: "保存提示词" }));
    await waitFor(() => expect(host.showMessage).toHaveBeenLastCalledWith("AI 提示词已保存到本机"));
    expect(savedRequest(callsOf)).toEqual({
      baseUrl: stored.baseUrl,
      selectedModel: stored.selectedModel,
      mode: "quality",
      privacyAcknowledged: true,
      prompts: { correction: "旧纠错", formatting: "分段排版" },
      customPresets: stored.customPresets,
    });
  });

  it("shows a failed save and keeps the earlier prompts", async () => {
    const { callsOf } = await renderPane({
      save_ai_assistant_preferences: () => {
        throw "AI 设置保存失败：磁盘已满";
      },
    });
    type("新要求");
    fireEvent.click(screen.getByRole("button", { name: "保存提示词" }));
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe("AI 设置保存失败：磁盘已满"));
    // The next save still starts from the stored snapshot, without the refused prompt.
    type("另一个");
    chooseOperation("summary");
    expect(instruction()).toBe("生成一段简短摘要，并列出核心要点；不要补充原稿中不存在的事实。");
    expect(callsOf("save_ai_assistant_preferences")).toHaveLength(1);
  });

  it("saves a preset under a trimmed, cut name, uses it as a custom request and deletes it", async () => {
    const prompt = vi.spyOn(window, "prompt").mockReturnValue(`  ${"名".repeat(85)} `);
    const { callsOf, host } = await renderPane({});
    type(" 口语化改写 ");
    fireEvent.click(screen.getByRole("button", { name: "保存为预设" }));
    expect(prompt).toHaveBeenCalledWith(expect.any(String), "我的要求 1");
    const name = "名".repeat(80);
    await waitFor(() => expect(host.showMessage).toHaveBeenLastCalledWith(`已保存提示词预设“${name}”`));
    const preset = (savedRequest(callsOf).customPresets as Array<Record<string, string>>)[0];
    expect(preset).toMatchObject({ name, prompt: "口语化改写" });
    expect(preset.id).toMatch(/^[0-9a-f-]{36}$|^preset-\d+-[0-9a-f]+$/);
    expect(new Date(preset.updatedAt).toISOString()).toBe(preset.updatedAt);

    fireEvent.click(screen.getByRole("button", { name: "恢复默认" }));
    fireEvent.click(screen.getByRole("button", { name }));
    expect((screen.getByRole("combobox", { name: "AI 操作" }) as HTMLSelectElement).value).toBe("custom");
    expect(instruction()).toBe("口语化改写");

    fireEvent.click(screen.getByRole("button", { name: `删除预设${name}` }));
    await waitFor(() => expect(screen.queryByRole("button", { name })).toBeNull());
    expect(savedRequest(callsOf).customPresets).toEqual([]);
  });

  it("asks nothing for a blank prompt and saves nothing for a blank name", async () => {
    const prompt = vi.spyOn(window, "prompt").mockReturnValue(" \u3000");
    const { callsOf } = await renderPane({});
    fireEvent.click(screen.getByRole("button", { name: "保存为预设" }));
    await act(flush);
    expect(callsOf("save_ai_assistant_preferences")).toEqual([]);
    type(" ");
    fireEvent.click(screen.getByRole("button", { name: "保存为预设" }));
    expect(screen.getByRole("alert").textContent).toBe("提示词不能为空");
    expect(prompt).toHaveBeenCalledTimes(1);
  });
});

describe("card layout", () => {
  const shownCards = () => [...document.querySelectorAll("article[data-card]")].map((a) => a.getAttribute("data-card"));
  const layoutAnswer = (a: unknown) => ({ ...assistant(true), layouts: { v1: (a as { request: { order: string[]; hidden: string[] } }).request } });

  it("hides a card at once, saves both copies and restores it", async () => {
    const { callsOf, host } = await renderPane({ save_ai_workspace_layout: layoutAnswer });
    expect(shownCards()).toEqual(["speech", "srtSubtitle", "ocrSubtitle", "creative.1", "creative.2"]);
    fireEvent.click(within(document.querySelector("article[data-card='srtSubtitle']") as HTMLElement).getByRole("button", { name: "隐藏" }));
    expect(shownCards()).toEqual(["speech", "ocrSubtitle", "creative.1", "creative.2"]);
    await act(flush);
    expect(callsOf("save_ai_workspace_layout")).toEqual([{ request: { videoId: "v1", order: ["speech", "srtSubtitle", "ocrSubtitle", "creative.1", "creative.2"], hidden: ["srtSubtitle"] } }]);
    expect(host.saveLayoutKeys).toHaveBeenLastCalledWith({
      patch: { __aiTranscriptComparisonOrder: '["speech","srtSubtitle","ocrSubtitle","creative.1","creative.2"]', __aiTranscriptHiddenSystemDocuments: '["srtSubtitle"]' },
      remove: [],
    });
    // A hidden card is no source: the first visible card with text takes its place.
    expect(screen.getByText("文稿一", { selector: "summary" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "恢复SRT 字幕" }));
    expect(shownCards()).toEqual(["speech", "srtSubtitle", "ocrSubtitle", "creative.1", "creative.2"]);
    await act(flush);
    expect(host.saveLayoutKeys).toHaveBeenLastCalledWith({ patch: { __aiTranscriptComparisonOrder: '["speech","srtSubtitle","ocrSubtitle","creative.1","creative.2"]' }, remove: ["__aiTranscriptHiddenSystemDocuments"] });
  });

  it.each([
    ["the record's key save", { save_ai_workspace_layout: layoutAnswer }, "资料库保存失败"],
    ["the assistant state save", { save_ai_workspace_layout: () => Promise.reject("AI 文稿布局保存失败") }, "AI 文稿布局保存失败"],
  ])("puts the layout back when %s fails", async (_name, handlers, text) => {
    const { host } = await renderPane(handlers, { ...twoDocuments, __aiTranscriptHiddenSystemDocuments: '["creative.2"]' });
    if (text === "资料库保存失败") (host.saveLayoutKeys as ReturnType<typeof vi.fn>).mockRejectedValue(text);
    expect(shownCards()).toEqual(["speech", "srtSubtitle", "ocrSubtitle", "creative.1"]);
    fireEvent.click(screen.getByRole("button", { name: "全部恢复" }));
    expect(shownCards()).toEqual(["speech", "srtSubtitle", "ocrSubtitle", "creative.1", "creative.2"]);
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe(text));
    expect(shownCards()).toEqual(["speech", "srtSubtitle", "ocrSubtitle", "creative.1"]);
  });

  it("follows the record's keys again once they change, as after a deletion renumbered them", async () => {
    const three = { ...twoDocuments, __creativeTranscriptCount: "3", "__creativeTranscriptMarkdown.3": "第三稿" };
    const { showRecord } = await renderPane({ save_ai_workspace_layout: layoutAnswer }, three);
    fireEvent.click(within(document.querySelector("article[data-card='creative.1']") as HTMLElement).getByRole("button", { name: "隐藏" }));
    await act(flush);
    expect(shownCards()).toEqual(["speech", "srtSubtitle", "ocrSubtitle", "creative.2", "creative.3"]);
    // Document 2 deleted elsewhere: the back end moved 3 to 2 and renumbered the stored lists.
    await showRecord({
      ...twoDocuments,
      "__creativeTranscriptMarkdown.2": "第三稿",
      __aiTranscriptComparisonOrder: '["speech","srtSubtitle","ocrSubtitle","creative.1","creative.2"]',
      __aiTranscriptHiddenSystemDocuments: '["creative.1"]',
    });
    expect(shownCards()).toEqual(["speech", "srtSubtitle", "ocrSubtitle", "creative.2"]);
    expect((document.querySelector("article[data-card='creative.2'] textarea") as HTMLTextAreaElement).value).toBe("第三稿");
    await showRecord({ ...twoDocuments, "__creativeTranscriptMarkdown.2": "第三稿", __aiTranscriptComparisonOrder: '["creative.2","srtSubtitle","creative.1"]' });
    // Cards the stored order leaves out follow in their natural order.
    expect(shownCards()).toEqual(["creative.2", "srtSubtitle", "creative.1", "speech", "ocrSubtitle"]);
  });

  it("hiding the target moves it to the first visible creative document", async () => {
    await renderPane({ save_ai_workspace_layout: layoutAnswer });
    fireEvent.change(screen.getByRole("combobox", { name: "应用目标" }), { target: { value: "2" } });
    fireEvent.click(within(document.querySelector("article[data-card='creative.2']") as HTMLElement).getByRole("button", { name: "隐藏" }));
    await act(flush);
    const target = screen.getByRole("combobox", { name: "应用目标" }) as HTMLSelectElement;
    expect(target.value).toBe("1");
    expect([...target.options].map((o) => o.textContent)).toEqual(["文稿一"]);
  });
});

describe("settings card", () => {
  it("saves and clears the key as typed and reads models with the balance", async () => {
    const { callsOf, host } = await renderPane({
      save_deepseek_api_key: (a: unknown) => ({ ...assistant(true), apiKeySaved: (a as { apiKey: string }).apiKey !== "" }),
      get_deepseek_models: ["deepseek-v4-flash", "deepseek-v4-pro", "deepseek-x"],
      get_deepseek_balance: { isAvailable: false, balances: [] },
      load_ai_assistant_state: { ...assistant(true), usage: { ...usage, today: { ...zero, totalTokens: 12 }, recent30Days: { ...zero, totalTokens: 340 }, allTime: { ...zero, totalTokens: 5600, requestCount: 7 } } },
    });
    const key = screen.getByLabelText("DeepSeek API Key") as HTMLInputElement;
    expect(key.placeholder).toBe("已保存；输入新 Key 可替换");
    expect(screen.getByText("余额：尚未读取")).toBeTruthy();
    expect(screen.getByText("今日：12 Token")).toBeTruthy();
    expect(screen.getByText("30 天：340 Token")).toBeTruthy();
    expect(screen.getByText("本机累计：5600 Token")).toBeTruthy();
    expect(screen.getByText("请求：7 次")).toBeTruthy();
    fireEvent.change(key, { target: { value: " sk-new " } });
    fireEvent.click(screen.getByRole("button", { name: "保存到系统安全存储" }));
    await waitFor(() => expect(host.showMessage).toHaveBeenLastCalledWith("DeepSeek Key 已保存到系统安全存储"));
    expect(callsOf("save_deepseek_api_key")).toEqual([{ apiKey: " sk-new " }]);
    expect(key.value).toBe("");
    fireEvent.click(screen.getByRole("button", { name: "清除 Key" }));
    await waitFor(() => expect(host.showMessage).toHaveBeenLastCalledWith("DeepSeek Key 已清除"));
    expect(callsOf("save_deepseek_api_key")[1]).toEqual({ apiKey: "" });
    expect(key.placeholder).not.toBe("已保存；输入新 Key 可替换");

    fireEvent.click(screen.getByRole("button", { name: "读取模型与余额" }));
    await waitFor(() => expect(screen.getByText("余额：不足或不可用")).toBeTruthy());
    expect([...document.querySelectorAll("#ai-pane-models option")].map((o) => o.getAttribute("value"))).toContain("deepseek-x");
  });

  it("saves the address and model with the rest of the preferences", async () => {
    const { callsOf } = await renderPane({});
    fireEvent.change(screen.getByLabelText("Base URL"), { target: { value: "http://127.0.0.1:9/v1" } });
    fireEvent.change(screen.getByLabelText("模型"), { target: { value: "deepseek-v4-pro" } });
    fireEvent.click(screen.getByRole("button", { name: "保存设置" }));
    await waitFor(() => expect(callsOf("save_ai_assistant_preferences")).toHaveLength(1));
    expect((callsOf("save_ai_assistant_preferences")[0] as { request: unknown }).request).toEqual({
      baseUrl: "http://127.0.0.1:9/v1",
      selectedModel: "deepseek-v4-pro",
      mode: "quality",
      privacyAcknowledged: true,
      prompts: {},
      customPresets: [],
    });
  });
});

describe("browser preview", () => {
  it("generates offline and keeps the result through the workspace's own save", async () => {
    const host = spyHost(record(twoDocuments), "", createOfflineAssistant());
    render(<AiAssistantPane host={host} />);
    await act(flush);
    fireEvent.change(screen.getByRole("combobox", { name: "应用目标" }), { target: { value: "2" } });
    fireEvent.click(screen.getByRole("button", { name: "生成" }));
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe("请先把 DeepSeek API Key 保存到系统安全存储"));
    fireEvent.change(screen.getByLabelText("DeepSeek API Key"), { target: { value: "sk-preview" } });
    fireEvent.click(screen.getByRole("button", { name: "保存到系统安全存储" }));
    await waitFor(() => expect(host.showMessage).toHaveBeenLastCalledWith("DeepSeek Key 已保存到系统安全存储"));
    fireEvent.click(screen.getByRole("button", { name: "生成" }));
    await waitFor(() => expect(host.showMessage).toHaveBeenLastCalledWith("AI 结果已自动保存到文稿二（已使用安全回退写入）"));
    expect(host.saveDocuments).toHaveBeenCalledWith(
      [
        { index: 1, name: "文稿一", markdown: "第一稿" },
        { index: 2, name: "文稿二", markdown: "# 离线预览候选稿\n\n第一稿" },
      ],
      2,
    );
    expect(screen.getByText(/模型：offline-mock/)).toBeTruthy();
  });
});
