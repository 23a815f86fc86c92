// The list of timed subtitle lines: click a time to jump there, edit a text and leave the field to write
// it back. Only the rows in view are rendered, so a two-hour subtitle types and seeks as fast as a short one.

import { useVirtualizer } from "@tanstack/react-virtual";
import { memo, useEffect, useRef, useState } from "react";
import { activeCueIndex, replaceCueText, srtStamp, type SubtitleCue, type SubtitleDocument, type SubtitleSaveState } from "./srtModel";

export interface SrtTimelineEditorProps {
  doc: SubtitleDocument;
  currentTime: number;
  readOnly: boolean;
  saveState: SubtitleSaveState;
  error: string;
  onSeek: (time: number) => void;
  onChange: (doc: SubtitleDocument) => void;
  onCommit: (doc: SubtitleDocument) => void;
}

export function saveStatusText(state: SubtitleSaveState, error: string): string {
  if (state === "dirty") return "等待保存…";
  if (state === "saving") return "正在保存…";
  if (state === "error") return `保存失败：${error}`;
  return "已保存";
}

const LineHeight = 20;

interface RowProps {
  cue: SubtitleCue;
  n: number;
  active: boolean;
  readOnly: boolean;
  onSeek: (time: number) => void;
  onText: (id: string, text: string) => void;
  onLeave: () => void;
}

const CueRow = memo(function CueRow({ cue, n, active, readOnly, onSeek, onText, onLeave }: RowProps) {
  // While the field has focus it shows what was typed: a save's answer comes back trimmed, and taking
  // it would eat a space or line break the user has just typed before the next word.
  const [typed, setTyped] = useState<string | null>(null);
  return (
    <div className={`subtitle-row${active ? " subtitle-row--active" : ""}`} aria-current={active ? "true" : undefined} data-testid="subtitle-row">
      <button type="button" className="subtitle-row__time" title="跳到这一段字幕" onClick={() => onSeek(cue.startTime)}>
        {srtStamp(cue.startTime)} → {srtStamp(cue.endTime)}
      </button>
      <textarea
        className="subtitle-row__text"
        aria-label={`第 ${n} 段字幕`}
        rows={Math.max(2, cue.text.split("\n").length)}
        value={typed ?? cue.text}
        readOnly={readOnly}
        onChange={(event) => {
          setTyped(event.target.value);
          onText(cue.id, event.target.value);
        }}
        onBlur={() => {
          setTyped(null);
          onLeave();
        }}
      />
    </div>
  );
});

export function SrtTimelineEditor(props: SrtTimelineEditorProps) {
  const { doc, readOnly } = props;
  const scrollRef = useRef<HTMLDivElement>(null);
  const active = activeCueIndex(doc.cues, props.currentTime);
  // The callbacks read the latest document without re-rendering every row on each keystroke.
  const latest = useRef(props);
  latest.current = props;
  const onText = useRef((id: string, text: string) => latest.current.onChange(replaceCueText(latest.current.doc, id, text))).current;
  const onLeave = useRef(() => latest.current.onCommit(latest.current.doc)).current;
  const onSeek = useRef((time: number) => latest.current.onSeek(time)).current;

  const virtualizer = useVirtualizer({
    count: doc.cues.length,
    getScrollElement: () => scrollRef.current,
    estimateSize: (index) => Math.max(2, doc.cues[index]?.text.split("\n").length ?? 2) * LineHeight + 18,
    overscan: 6,
    initialRect: { width: 640, height: 480 },
    getItemKey: (index) => doc.cues[index]?.id ?? index,
  });

  useEffect(() => {
    if (active < 0) return;
    const focused = document.activeElement;
    if (focused instanceof HTMLTextAreaElement && scrollRef.current?.contains(focused)) return;
    virtualizer.scrollToIndex(active, { align: "auto" });
  }, [active, virtualizer]);

  return (
    <section className="subtitle-editor" data-testid="srt-timeline-editor">
      <header className="subtitle-editor__head">
        <strong>SRT 字幕</strong>
        <span className="subtitle-muted">字幕文本（修改后自动写回 SRT）</span>
        <span className="subtitle-editor__status" role="status">
          {saveStatusText(props.saveState, props.error)}
        </span>
      </header>
      {doc.cues.length === 0 ? (
        <div className="subtitle-empty">
          <div>当前视频没有有效 SRT 字幕</div>
          <div className="subtitle-muted">请先使用本地 SenseVoiceSmall 识别该视频。</div>
        </div>
      ) : (
        <>
          <div className="subtitle-row subtitle-row--head" role="row">
            <span>时间</span>
            <span>字幕文本（修改后自动写回 SRT）</span>
          </div>
          <div className="subtitle-editor__list" ref={scrollRef}>
            <div style={{ height: virtualizer.getTotalSize(), position: "relative" }}>
              {virtualizer.getVirtualItems().map((item) => {
                const cue = doc.cues[item.index];
                return (
                  <div
                    key={item.key}
                    data-index={item.index}
                    ref={virtualizer.measureElement}
                    style={{ position: "absolute", top: 0, left: 0, right: 0, transform: `translateY(${item.start}px)` }}
                  >
                    <CueRow cue={cue} n={item.index + 1} active={item.index === active} readOnly={readOnly} onSeek={onSeek} onText={onText} onLeave={onLeave} />
                  </div>
                );
              })}
            </div>
          </div>
        </>
      )}
    </section>
  );
}
