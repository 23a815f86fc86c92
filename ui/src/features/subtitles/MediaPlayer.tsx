// The video with its subtitle drawn over the picture: the overlay can be restyled, dragged up and down,
// and edited in place while the video is paused.

import { forwardRef, useEffect, type RefObject, useImperativeHandle, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import { activeCueIndex, clockText, replaceCueText, type SubtitleDocument, type SubtitleSaveState } from "./srtModel";
import { clampStyle, overlayBottom, overlayTextCss, type SubtitleStyle } from "./subtitleStyle";
import { SubtitleStylePanel } from "./SubtitleStylePanel";

export interface PlaybackSnapshot {
  currentTime: number;
  duration: number;
  isPlaying: boolean;
  playbackRate: number;
}

export interface MediaPlayerHandle {
  play: () => void;
  pause: () => void;
  toggle: () => void;
  seek: (time: number) => void;
  fullscreen: () => Promise<void>;
}

export interface MediaPlayerProps {
  src: string;
  title?: string;
  poster?: string;
  doc: SubtitleDocument;
  style: SubtitleStyle;
  subtitlesShown: boolean;
  readOnly: boolean;
  playOnLoad?: boolean;
  saveState: SubtitleSaveState;
  onStyleChange: (style: SubtitleStyle) => void | Promise<unknown>;
  onSubtitlesShownChange: (shown: boolean) => void;
  onChange: (doc: SubtitleDocument) => void;
  onCommit: (doc: SubtitleDocument) => void;
  onCancelEdit: (doc: SubtitleDocument) => void;
  onMetadata?: (video: HTMLVideoElement) => void;
  onPlayback?: (snapshot: PlaybackSnapshot) => void;
  onMessage: (text: string) => void;
  // The host's own handle on the media element, when it needs one.
  videoRef?: RefObject<HTMLVideoElement>;
}

export const EmptyCueText = "字幕不能为空；如需删除字幕段，请在 SRT 工作区处理。";

// What a double-click on the overlay does.
export function overlayEditRefusal(playing: boolean, readOnly: boolean): string | null {
  if (playing) return "请先暂停视频，暂停后双击当前字幕即可修改。";
  if (readOnly) return "当前资料库为只读，不能修改字幕。";
  return null;
}

// The committed text of an in-place edit, or the refusal of an empty one.
export function overlayCommit(text: string): { ok: true; text: string } | { ok: false; message: string } {
  const trimmed = text.trim();
  return trimmed === "" ? { ok: false, message: EmptyCueText } : { ok: true, text: trimmed };
}

export function clampSeek(time: number, duration: number): number {
  const t = Math.max(0, Number.isFinite(time) ? time : 0);
  return duration > 0 ? Math.min(duration, t) : t;
}

const Rates = [1, 1.25, 1.5, 2];
const SampleMs = 80;
const finite = (value: number) => (Number.isFinite(value) ? value : 0);

export const MediaPlayer = forwardRef<MediaPlayerHandle, MediaPlayerProps>(function MediaPlayer(props, ref) {
  const { doc, style, readOnly } = props;
  const ownVideoRef = useRef<HTMLVideoElement>(null);
  const videoRef = props.videoRef ?? ownVideoRef;
  const stageRef = useRef<HTMLDivElement>(null);
  const [clock, setClock] = useState({ currentTime: 0, duration: 0, isPlaying: false });
  const [rate, setRate] = useState(1);
  const [loadError, setLoadError] = useState(false);
  const [panelOpen, setPanelOpen] = useState(false);
  const [shownStyle, setShownStyle] = useState(() => clampStyle(style));
  const [editing, setEditing] = useState<{ id: string; oldText: string } | null>(null);
  const cancelled = useRef(false);
  const drag = useRef<{ y: number; position: number } | null>(null);
  const latest = useRef(props);
  latest.current = props;

  useEffect(() => setShownStyle(clampStyle(style)), [style]);
  useEffect(() => {
    setLoadError(false);
    setEditing(null);
  }, [props.src]);

  useEffect(() => {
    const timer = setInterval(() => {
      const video = videoRef.current;
      if (!video) return;
      const snapshot = {
        currentTime: finite(video.currentTime),
        duration: finite(video.duration),
        isPlaying: !video.paused && !video.ended,
        playbackRate: finite(video.playbackRate),
      };
      setClock((old) =>
        old.currentTime === snapshot.currentTime && old.duration === snapshot.duration && old.isPlaying === snapshot.isPlaying ? old : snapshot,
      );
      latest.current.onPlayback?.(snapshot);
    }, SampleMs);
    return () => clearInterval(timer);
  }, []);

  const play = () => {
    const video = videoRef.current;
    if (!video) return;
    video.playbackRate = rate;
    const started = video.play();
    started?.catch((error: unknown) => latest.current.onMessage(error instanceof Error ? error.message : String(error)));
  };
  const pause = () => videoRef.current?.pause();
  const toggle = () => {
    const video = videoRef.current;
    if (!video) return;
    if (video.paused || video.ended) play();
    else pause();
  };
  const seek = (time: number) => {
    const video = videoRef.current;
    if (!video) return;
    video.currentTime = clampSeek(time, finite(video.duration));
    setClock((old) => ({ ...old, currentTime: video.currentTime }));
  };
  const fullscreen = async () => {
    await (stageRef.current ?? videoRef.current)?.requestFullscreen();
  };
  useImperativeHandle(ref, () => ({ play, pause, toggle, seek, fullscreen }));

  const applyStyle = (next: SubtitleStyle) => {
    const clamped = clampStyle(next);
    setShownStyle(clamped);
    const result = props.onStyleChange(clamped);
    if (result && typeof (result as Promise<unknown>).catch === "function") {
      (result as Promise<unknown>).catch((error: unknown) => props.onMessage(`字幕样式保存失败：${String(error)}`));
    }
  };

  const activeIndex = props.subtitlesShown ? activeCueIndex(doc.cues, clock.currentTime) : -1;
  const editedIndex = editing ? doc.cues.findIndex((cue) => cue.id === editing.id) : -1;
  const shownIndex = editing ? editedIndex : activeIndex;
  const cue = shownIndex >= 0 ? doc.cues[shownIndex] : null;
  const hasMedia = props.src !== "";
  const stageHeight = stageRef.current?.clientHeight ?? 0;

  const startEdit = () => {
    if (!cue) return;
    const refusal = overlayEditRefusal(clock.isPlaying || !(videoRef.current?.paused ?? true), readOnly);
    if (refusal) {
      props.onMessage(refusal);
      return;
    }
    cancelled.current = false;
    setEditing({ id: cue.id, oldText: cue.text });
  };

  const commitEdit = (text: string) => {
    if (!editing) return;
    if (cancelled.current) {
      cancelled.current = false;
      return;
    }
    const outcome = overlayCommit(text);
    if (!outcome.ok) {
      props.onMessage(outcome.message);
      props.onChange(replaceCueText(doc, editing.id, editing.oldText));
      return;
    }
    const next = outcome.text === text ? doc : replaceCueText(doc, editing.id, outcome.text);
    if (next !== doc) props.onChange(next);
    setEditing(null);
    props.onCommit(next);
  };

  const onPointerDown = (event: ReactPointerEvent<HTMLDivElement>) => {
    if (!cue || editing || !stageRef.current) return;
    drag.current = { y: event.clientY, position: shownStyle.verticalPosition };
    event.currentTarget.setPointerCapture?.(event.pointerId);
  };
  const onPointerMove = (event: ReactPointerEvent<HTMLDivElement>) => {
    const start = drag.current;
    const height = stageRef.current?.clientHeight ?? 0;
    if (!start || height <= 0) return;
    applyStyle({ ...shownStyle, verticalPosition: start.position + (start.y - event.clientY) / height });
  };
  const onPointerUp = () => {
    drag.current = null;
  };

  return (
    <div className="subtitle-player" data-testid="media-player">
      <div className="subtitle-player__stage" ref={stageRef}>
        {hasMedia ? (
          <video
            ref={videoRef}
            data-testid="preview-video"
            src={props.src}
            poster={props.poster}
            preload="metadata"
            playsInline
            title={props.title ?? "视频播放器"}
            onDoubleClick={toggle}
            onLoadedMetadata={(event) => {
              props.onMetadata?.(event.currentTarget);
              if (props.playOnLoad) play();
            }}
            onPlay={() => {
              if (videoRef.current) videoRef.current.playbackRate = rate;
            }}
            onError={() => setLoadError(true)}
          />
        ) : (
          <div className="subtitle-player__empty">没有可播放的视频</div>
        )}
        {loadError && <div className="subtitle-player__error" role="alert">视频加载失败，请检查本地文件是否存在或已被移动。</div>}
        {cue && (
          <div
            className="subtitle-overlay"
            data-testid="subtitle-overlay"
            style={{ bottom: overlayBottom(shownStyle, stageHeight) }}
            title={clock.isPlaying ? "暂停视频后双击可修改字幕" : "双击修改字幕；拖动调整位置"}
            onDoubleClick={editing ? undefined : startEdit}
            onPointerDown={onPointerDown}
            onPointerMove={onPointerMove}
            onPointerUp={onPointerUp}
            onPointerCancel={onPointerUp}
          >
            {editing ? (
              <textarea
                className="subtitle-overlay__input"
                aria-label="修改当前字幕"
                autoFocus
                rows={Math.max(2, cue.text.split("\n").length)}
                value={cue.text}
                onChange={(event) => props.onChange(replaceCueText(doc, editing.id, event.target.value))}
                onKeyDown={(event) => {
                  if (event.key === "Enter" && (event.metaKey || event.ctrlKey)) {
                    event.preventDefault();
                    commitEdit(event.currentTarget.value);
                  } else if (event.key === "Escape") {
                    event.preventDefault();
                    event.stopPropagation();
                    cancelled.current = true;
                    const restored = replaceCueText(doc, editing.id, editing.oldText);
                    setEditing(null);
                    props.onCancelEdit(restored);
                  }
                }}
                onBlur={(event) => commitEdit(event.currentTarget.value)}
              />
            ) : (
              <span className="subtitle-overlay__text" data-testid="subtitle-overlay-text" style={overlayTextCss(shownStyle)}>
                {cue.text}
              </span>
            )}
          </div>
        )}
      </div>
      <div className="subtitle-player__controls">
        <button type="button" disabled={!hasMedia} onClick={toggle}>
          {clock.isPlaying ? "暂停" : "播放"}
        </button>
        <button type="button" disabled={!hasMedia} onClick={() => seek(clock.currentTime - 5)}>
          −5 秒
        </button>
        <span className="subtitle-player__clock">
          {clockText(clock.currentTime)} / {clockText(clock.duration)}
        </span>
        <input
          type="range"
          aria-label="播放进度"
          min={0}
          max={clock.duration > 0 ? clock.duration : 1}
          step={0.01}
          value={Math.min(clock.currentTime, clock.duration > 0 ? clock.duration : 1)}
          disabled={!hasMedia || clock.duration <= 0}
          onChange={(event) => seek(Number(event.target.value))}
        />
        <button type="button" disabled={!hasMedia} onClick={() => seek(clock.currentTime + 5)}>
          +5 秒
        </button>
        <label className="subtitle-player__rate">
          播放速度
          <select
            value={rate}
            disabled={!hasMedia}
            onChange={(event) => {
              const next = Number(event.target.value);
              setRate(next);
              if (videoRef.current) videoRef.current.playbackRate = next;
            }}
          >
            {Rates.map((r) => (
              <option key={r} value={r}>
                {r}x
              </option>
            ))}
          </select>
        </label>
        <button
          type="button"
          disabled={!hasMedia}
          onClick={() => {
            if (!props.subtitlesShown && doc.cues.length === 0) {
              props.onMessage("尚未生成有效 SRT 字幕，请先使用本地 SenseVoiceSmall 识别这个视频。");
              return;
            }
            props.onSubtitlesShownChange(!props.subtitlesShown);
          }}
        >
          {props.subtitlesShown ? "隐藏字幕" : "显示字幕"}
        </button>
        <button type="button" disabled={!hasMedia} aria-expanded={panelOpen} onClick={() => setPanelOpen(!panelOpen)}>
          字幕样式
        </button>
        <span className="subtitle-muted" role="status">
          {props.saveState === "saving" ? "字幕保存中…" : props.saveState === "error" ? "字幕保存失败" : ""}
        </span>
      </div>
      {panelOpen && <SubtitleStylePanel style={shownStyle} onChange={applyStyle} onClose={() => setPanelOpen(false)} />}
    </div>
  );
});
