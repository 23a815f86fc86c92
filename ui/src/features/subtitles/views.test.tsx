import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { useState } from "react";
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { MarkdownEditor } from "./MarkdownEditor";
import { MediaPlayer } from "./MediaPlayer";
import { SrtTimelineEditor } from "./SrtTimelineEditor";
import { parseSrt, type SubtitleDocument } from "./srtModel";
import { DefaultSubtitleStyle } from "./subtitleStyle";

// The virtual list measures its scroll box; jsdom lays nothing out, so give every box a size.
const saved = Object.getOwnPropertyDescriptor(HTMLElement.prototype, "clientHeight");
beforeAll(() => Object.defineProperty(HTMLElement.prototype, "clientHeight", { configurable: true, get: () => 600 }));
afterAll(() => {
  if (saved) Object.defineProperty(HTMLElement.prototype, "clientHeight", saved);
});
afterEach(cleanup);

const three: SubtitleDocument = {
  cues: parseSrt("1\n00:00:01,000 --> 00:00:02,000\n一\n\n2\n00:00:03,000 --> 00:00:04,000\n二\n\n3\n00:00:05,000 --> 00:00:06,000\n三\n"),
  session: { videoId: "v", revision: 1 },
};

describe("SRT timeline editor", () => {
  it("seeks from a row's time, marks the active row and commits a text on leaving it", () => {
    const onSeek = vi.fn();
    const onChange = vi.fn();
    const onCommit = vi.fn();
    render(<SrtTimelineEditor doc={three} currentTime={3.5} readOnly={false} saveState="dirty" error="" onSeek={onSeek} onChange={onChange} onCommit={onCommit} />);
    const rows = screen.getAllByTestId("subtitle-row");
    expect(rows).toHaveLength(3);
    expect(rows.map((r) => r.getAttribute("aria-current"))).toEqual([null, "true", null]);
    fireEvent.click(within(rows[1]).getByTitle("跳到这一段字幕"));
    expect(onSeek).toHaveBeenCalledWith(3);
    expect(within(rows[1]).getByRole("button").textContent).toBe("00:00:03,000 → 00:00:04,000");
    const field = screen.getByLabelText("第 2 段字幕");
    fireEvent.change(field, { target: { value: "改过" } });
    expect(onChange.mock.calls[0][0].cues.map((c: { text: string }) => c.text)).toEqual(["一", "改过", "三"]);
    fireEvent.blur(field);
    expect(onCommit).toHaveBeenCalledTimes(1);
    expect(screen.getByRole("status").textContent).toBe("等待保存…");
  });

  it("keeps a typed trailing space or line break while the field has focus, though the saved answer is trimmed", () => {
    for (const typed of ["二 ", "二\n"]) {
      const onChange = vi.fn();
      const props = { currentTime: 0, readOnly: false, saveState: "saving" as const, error: "", onSeek: vi.fn(), onChange, onCommit: vi.fn() };
      const { rerender } = render(<SrtTimelineEditor doc={three} {...props} />);
      const field = screen.getByLabelText("第 2 段字幕") as HTMLTextAreaElement;
      field.focus();
      fireEvent.change(field, { target: { value: typed } });
      expect(onChange.mock.calls[0][0].cues[1].text).toBe(typed);
      // The save's answer: the same cues with the text as the file reads back.
      rerender(<SrtTimelineEditor doc={{ ...three, cues: three.cues.map((c, i) => (i === 1 ? { ...c, text: "二" } : c)) }} {...props} saveState="saved" />);
      expect([typed, field.value]).toEqual([typed, typed]);
      fireEvent.blur(field);
      expect([typed, field.value]).toEqual([typed, "二"]);
      cleanup();
    }
  });

  it("shows the empty hint and keeps read-only fields unchangeable", () => {
    const { rerender } = render(
      <SrtTimelineEditor doc={{ cues: [], session: three.session }} currentTime={0} readOnly={false} saveState="error" error="磁盘已满" onSeek={vi.fn()} onChange={vi.fn()} onCommit={vi.fn()} />,
    );
    expect(screen.getByText("当前视频没有有效 SRT 字幕")).toBeTruthy();
    expect(screen.getByRole("status").textContent).toBe("保存失败：磁盘已满");
    rerender(<SrtTimelineEditor doc={three} currentTime={0} readOnly saveState="saved" error="" onSeek={vi.fn()} onChange={vi.fn()} onCommit={vi.fn()} />);
    expect((screen.getByLabelText("第 1 段字幕") as HTMLTextAreaElement).readOnly).toBe(true);
  });
});

describe("player overlay editing", () => {
  const setup = (readOnly = false) => {
    const props = {
      onChange: vi.fn(),
      onCommit: vi.fn(),
      onCancelEdit: vi.fn(),
      onMessage: vi.fn(),
      onStyleChange: vi.fn(),
      onSubtitlesShownChange: vi.fn(),
    };
    // The host keeps the document, as the record view does.
    function Host() {
      const [doc, setDoc] = useState(three);
      return (
        <MediaPlayer
          src="file:///a.mp4"
          doc={doc}
          style={DefaultSubtitleStyle}
          subtitlesShown
          readOnly={readOnly}
          saveState="saved"
          {...props}
          onChange={(next) => {
            props.onChange(next);
            setDoc(next);
          }}
        />
      );
    }
    vi.useFakeTimers();
    const view = render(<Host />);
    const video = screen.getByTestId("preview-video") as HTMLVideoElement;
    Object.defineProperty(video, "currentTime", { configurable: true, writable: true, value: 1.5 });
    Object.defineProperty(video, "paused", { configurable: true, value: true });
    act(() => void vi.advanceTimersByTime(80));
    vi.useRealTimers();
    return { ...props, view };
  };

  it("edits the shown cue in place: an empty text is refused and the field stays, Ctrl+Enter commits the trimmed text", () => {
    const p = setup();
    fireEvent.doubleClick(screen.getByTestId("subtitle-overlay"));
    const field = screen.getByLabelText("修改当前字幕");
    fireEvent.change(field, { target: { value: "  " } });
    fireEvent.keyDown(field, { key: "Enter", ctrlKey: true });
    expect(p.onMessage).toHaveBeenCalledWith("字幕不能为空；如需删除字幕段，请在 SRT 工作区处理。");
    expect(p.onChange.mock.calls[p.onChange.mock.calls.length - 1][0].cues[0].text).toBe("一");
    expect(screen.getByLabelText("修改当前字幕")).toBeTruthy();
    fireEvent.change(field, { target: { value: " 新 " } });
    fireEvent.keyDown(field, { key: "Enter", ctrlKey: true });
    expect(p.onCommit).toHaveBeenCalledTimes(1);
    expect(p.onCommit.mock.calls[0][0].cues[0].text).toBe("新");
    expect(screen.queryByLabelText("修改当前字幕")).toBeNull();
  });

  it("Escape cancels with the old text and the following blur does not commit", () => {
    const p = setup();
    fireEvent.doubleClick(screen.getByTestId("subtitle-overlay"));
    const field = screen.getByLabelText("修改当前字幕");
    fireEvent.keyDown(field, { key: "Escape" });
    fireEvent.blur(field);
    expect(p.onCancelEdit).toHaveBeenCalledTimes(1);
    expect(p.onCancelEdit.mock.calls[0][0].cues[0].text).toBe("一");
    expect(p.onCommit).not.toHaveBeenCalled();
  });

  it("refuses in-place editing when read only", () => {
    const p = setup(true);
    fireEvent.doubleClick(screen.getByTestId("subtitle-overlay"));
    expect(p.onMessage).toHaveBeenCalledWith("当前资料库为只读，不能修改字幕。");
    expect(screen.queryByLabelText("修改当前字幕")).toBeNull();
  });
});

describe("Markdown transcript editor", () => {
  it("saves once 450 ms after the last key with the stored text as base, and a javascript link stays text", async () => {
    vi.useFakeTimers();
    try {
      const commit = vi.fn(async () => undefined);
      render(<MarkdownEditor videoId="v" title="语音文稿" text="旧 [x](javascript:alert(1))" readOnly={false} onCommit={commit} onCopy={vi.fn()} onMessage={vi.fn()} />);
      expect(screen.queryByRole("link")).toBeNull();
      expect(screen.getByTestId("markdown-preview").textContent).toBe("旧 [x](javascript:alert(1))");
      fireEvent.pointerEnter(screen.getByTestId("markdown-editor-语音文稿"));
      const field = screen.getByLabelText("语音文稿 Markdown 编辑器");
      for (const text of ["新", "新的", "新的字"]) {
        fireEvent.change(field, { target: { value: text } });
        await act(async () => void vi.advanceTimersByTime(200));
      }
      expect(commit).not.toHaveBeenCalled();
      await act(async () => void vi.advanceTimersByTime(250));
      expect(commit).toHaveBeenCalledTimes(1);
      expect(commit).toHaveBeenCalledWith("新的字", "旧 [x](javascript:alert(1))");
      expect(screen.getByRole("status").textContent).toBe("已保存");
    } finally {
      vi.useRealTimers();
    }
  });

  it("keeps the draft and says so when a save fails", async () => {
    const messages: string[] = [];
    render(<MarkdownEditor videoId="v" title="画面字幕" text="旧" readOnly={false} onCommit={() => Promise.reject("语音文稿已在其他窗口或后台任务中更新")} onCopy={vi.fn()} onMessage={(t) => messages.push(t)} />);
    fireEvent.pointerEnter(screen.getByTestId("markdown-editor-画面字幕"));
    const field = screen.getByLabelText("画面字幕 Markdown 编辑器") as HTMLTextAreaElement;
    fireEvent.change(field, { target: { value: "草稿" } });
    await act(async () => void fireEvent.blur(field));
    expect(screen.getByRole("status").textContent).toBe("保存失败，旧稿完好");
    expect(messages).toEqual(["Markdown 文稿保存失败：语音文稿已在其他窗口或后台任务中更新"]);
    expect(field.value).toBe("草稿");
    expect((screen.getByText("保存") as HTMLButtonElement).disabled).toBe(false);
  });

  it("numbers three selected lines from the toolbar", () => {
    render(<MarkdownEditor videoId="v" title="语音文稿" text={"一\n二\n三"} readOnly={false} onCommit={vi.fn(async () => undefined)} onCopy={vi.fn()} onMessage={vi.fn()} />);
    fireEvent.pointerEnter(screen.getByTestId("markdown-editor-语音文稿"));
    const field = screen.getByLabelText("语音文稿 Markdown 编辑器") as HTMLTextAreaElement;
    field.setSelectionRange(0, field.value.length);
    fireEvent.click(screen.getByTitle("有序列表"));
    expect(field.value).toBe("1. 一\n2. 二\n3. 三");
  });

  it("shows a stored text arriving while the field is open, and keeps typed text across renders", () => {
    const props = { videoId: "v", title: "语音文稿", readOnly: false, onCommit: vi.fn(async () => undefined), onCopy: vi.fn(), onMessage: vi.fn() };
    const { rerender } = render(<MarkdownEditor {...props} text="旧" />);
    fireEvent.pointerEnter(screen.getByTestId("markdown-editor-语音文稿"));
    const field = screen.getByLabelText("语音文稿 Markdown 编辑器") as HTMLTextAreaElement;
    rerender(<MarkdownEditor {...props} text="别处保存的" />);
    expect(field.value).toBe("别处保存的");
    fireEvent.change(field, { target: { value: "别处保存的，再加一句" } });
    rerender(<MarkdownEditor {...props} text="别处保存的" fontScale={1.2} />);
    expect(field.value).toBe("别处保存的，再加一句");
    expect((screen.getByText("保存") as HTMLButtonElement).disabled).toBe(false);
  });

  it("stays in preview when read only", () => {
    render(<MarkdownEditor videoId="v" title="语音文稿" text="# 题" readOnly onCommit={vi.fn()} onCopy={vi.fn()} onMessage={vi.fn()} />);
    fireEvent.pointerEnter(screen.getByTestId("markdown-editor-语音文稿"));
    expect(screen.queryByLabelText("语音文稿 Markdown 编辑器")).toBeNull();
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("题");
  });
});
