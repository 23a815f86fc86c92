// The standalone player window: one video with its subtitles beside the library. Subtitle edits are
// saved to the video's SRT file and reach the main window; the main window's saves reach this one.

import { useEffect, useRef, useState } from "react";
import { useBridge } from "../../bridge/context";
import { fileUrl } from "../../bridge/fileUrl";
import { MediaPlayer, type MediaPlayerHandle } from "./MediaPlayer";
import { sameVideo } from "./srtModel";
import { snapshotOf, SrtSavedEvent, type SrtSavedPayload } from "./subtitleSession";
import { useStoredSubtitleStyle, useSubtitleSession } from "./useSubtitleSession";

export interface PlayerAddress {
  path: string;
  title: string;
  videoId: string;
  readOnly: boolean;
}

export function isPlayerAddress(search: string): boolean {
  return new URLSearchParams(search).get("movunaPlayer") === "1";
}

export function readPlayerAddress(value: unknown): PlayerAddress {
  const source: Record<string, unknown> =
    typeof value === "string"
      ? Object.fromEntries(new URLSearchParams(value).entries())
      : typeof value === "object" && value !== null
        ? (value as Record<string, unknown>)
        : {};
  const text = (key: string) => (typeof source[key] === "string" ? (source[key] as string) : "");
  return {
    path: text("path"),
    title: text("title") || "视频预览",
    videoId: text("videoId"),
    readOnly: source.readOnly === true || source.readOnly === "1",
  };
}

// A file URL goes back to its path; web addresses and the webview's own addresses are used as they are.
export function playerMediaUrl(path: string): string {
  if (/^(https?|movuna):/i.test(path)) return path;
  if (path.startsWith("file://")) {
    try {
      return fileUrl(decodeURIComponent(new URL(path).pathname));
    } catch {
      return "";
    }
  }
  return fileUrl(path);
}

const BarHeight = 64;

// The window's size for a video of w × h (720 × 520 when unknown): the video at most at its own size,
// within 980 wide and 820 high with the bar, never below the window's minimum.
export function playerWindowSize(w: number, h: number): { width: number; height: number } {
  const width = Number.isFinite(w) && w > 0 ? w : 720;
  const height = Number.isFinite(h) && h > 0 ? h : 520;
  const scale = Math.min(1, 980 / width, (820 - BarHeight) / height);
  return { width: Math.max(360, Math.round(width * scale)), height: Math.max(300, Math.round(height * scale) + BarHeight) };
}

// Focus on a control: the window's own keys are left to it.
function onControl(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  if (target.isContentEditable) return true;
  if (target.closest("input, textarea, select, button, a")) return true;
  const role = target.closest("[role]")?.getAttribute("role") ?? "";
  return ["button", "link", "slider", "menuitem", "option", "tab"].includes(role) || target.closest("[aria-haspopup]") !== null;
}

export function PlayerWindow() {
  const bridge = useBridge();
  const [address, setAddress] = useState<PlayerAddress>(() => readPlayerAddress(window.location.search));
  const [message, setMessage] = useState("");
  const [subtitlesShown, setSubtitlesShown] = useState(false);
  const [style, setStyle] = useStoredSubtitleStyle();
  const playerRef = useRef<MediaPlayerHandle>(null);
  const switchSerial = useRef(0);
  const { session, state } = useSubtitleSession({
    load: async (videoId) => snapshotOf(await bridge.invoke("load_srt_subtitle", { videoId })),
    save: async (videoId, srtText) => snapshotOf(await bridge.invoke("save_srt_subtitle", { videoId, srtText })),
    announce: (payload: SrtSavedPayload) => void bridge.emit(SrtSavedEvent, payload).catch(() => undefined),
    onMessage: setMessage,
  });

  useEffect(() => {
    document.title = `播放：${address.title}`;
  }, [address.title]);

  useEffect(() => {
    void session.switchTo(address.videoId, address.readOnly);
    // Loads follow the video, not every address change.
  }, [address.videoId]);

  useEffect(() => {
    const stops = [
      bridge.listen("movuna-player-load", (payload) => {
        const next = readPlayerAddress(payload);
        const serial = ++switchSerial.current;
        void session.flush("切换视频前保存 SRT 字幕失败，未保存草稿已保留：").then((ok) => {
          if (!ok || serial !== switchSerial.current) return;
          playerRef.current?.pause();
          setMessage("");
          setAddress(next);
        });
      }),
      bridge.listen("movuna-player-toggle", () => playerRef.current?.toggle()),
      bridge.listen("movuna-player-seek", (payload) => {
        const record = (payload ?? {}) as Record<string, unknown>;
        if (sameVideo(String(record.videoId ?? ""), session.videoId) && typeof record.time === "number") playerRef.current?.seek(record.time);
      }),
      bridge.listen(SrtSavedEvent, (payload) => {
        const record = (payload ?? {}) as Record<string, unknown>;
        session.receiveSaved({ videoId: String(record.videoId ?? ""), ...snapshotOf(payload) });
      }),
    ];
    return () => stops.forEach((stop) => stop());
  }, [bridge, session]);

  const close = async () => {
    if (!(await session.flush("关闭播放器前保存 SRT 字幕失败，未保存草稿已保留："))) return;
    playerRef.current?.pause();
    await bridge.emit("movuna-player-close").catch(() => undefined);
  };

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.altKey || event.ctrlKey || event.metaKey || event.shiftKey || onControl(event.target)) return;
      if (event.key === " " && !event.repeat) {
        event.preventDefault();
        playerRef.current?.toggle();
      } else if (event.key === "Escape") {
        event.preventDefault();
        void close();
      }
    };
    const onLeave = () => {
      void session.flush("");
      playerRef.current?.pause();
    };
    window.addEventListener("keydown", onKey);
    window.addEventListener("pagehide", onLeave);
    return () => {
      window.removeEventListener("keydown", onKey);
      window.removeEventListener("pagehide", onLeave);
    };
  });

  const src = address.path === "" ? "" : playerMediaUrl(address.path);
  return (
    <div className="player-window" data-testid="player-window">
      {address.path === "" ? (
        <div className="subtitle-player__empty">当前视频没有可播放的本地文件</div>
      ) : (
        <MediaPlayer
          ref={playerRef}
          src={src}
          title={`播放：${address.title}`}
          doc={state.doc}
          style={style}
          subtitlesShown={subtitlesShown}
          readOnly={address.readOnly}
          playOnLoad
          saveState={state.saveState}
          onStyleChange={setStyle}
          onSubtitlesShownChange={setSubtitlesShown}
          onChange={(doc) => session.change(doc)}
          onCommit={() => void session.commit()}
          onCancelEdit={(doc) => session.cancelEdit(doc)}
          onMetadata={(video) => void bridge.emit("movuna-player-resize", playerWindowSize(video.videoWidth, video.videoHeight)).catch(() => undefined)}
          onMessage={setMessage}
        />
      )}
      <div
        className="player-window__bar"
        onPointerDown={(event) => {
          // A press on the bar itself (not its buttons) moves the window, as a title bar does.
          if (event.button > 0 || (event.target instanceof Element && event.target.closest("button, select, input, a"))) return;
          void bridge.emit("movuna-player-drag").catch(() => undefined);
        }}
      >
        <span className="player-window__title">{address.title}</span>
        <button
          type="button"
          onClick={() => {
            playerRef.current?.fullscreen().catch(() => setMessage("进入全屏失败"));
          }}
        >
          全屏
        </button>
        <button
          type="button"
          onClick={() => {
            bridge.invoke("open_path_in_explorer", { path: address.path, selectFile: false }).catch((error: unknown) => setMessage(String(error)));
          }}
        >
          打开文件夹
        </button>
        <button type="button" onClick={() => void close()}>
          关闭
        </button>
      </div>
      <div className="player-window__message" role="status">
        {message}
      </div>
    </div>
  );
}
