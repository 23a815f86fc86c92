// The frame picker "从视频画面选取视频首帧/封面图": a muted preview of the local video held at the chosen
// position, the full-timeline slider, the cached frame strip, and the two ways of using the frame.

import { useEffect, useRef, useState } from "react";
import type { AppState } from "../../bridge/generated/commands";
import type { Bridge } from "../../bridge/bridge";
import { fileUrl } from "../../bridge/fileUrl";
import { Dialog } from "../../components/Dialog";
import { imageSrc } from "../records/media";
import { firstNonBlank } from "../records/recordFields";
import type { VideoItem } from "../records/recordTypes";
import { failureText } from "../../shared/actionRunner";
import { clampPosition, isCurrentFrame, minutesSeconds, pickerDuration, readTimeline, type TimelineSnapshot } from "./framePicker";
import "./trash.css";

export interface FramePickerProps {
  record: VideoItem;
  bridge: Bridge;
  readOnly: boolean;
  // The workspace's action runner, rethrowing so a failure keeps the dialog open.
  runAction(label: string, call: () => Promise<AppState>): Promise<AppState | undefined>;
  onClose(): void;
  random?: () => number;
}

export function FramePicker({ record, bridge, readOnly, runAction, onClose, random = Math.random }: FramePickerProps) {
  const [timeline, setTimeline] = useState<TimelineSnapshot | null>(null);
  const [loading, setLoading] = useState(true);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [position, setPosition] = useState(0);
  const videoRef = useRef<HTMLVideoElement>(null);

  useEffect(() => {
    let current = true;
    bridge
      .invoke("prepare_video_timeline_frames", { id: record.id })
      .then((answer) => {
        if (!current) return;
        const read = readTimeline(answer);
        setTimeline(read);
        setPosition(read.frames[0]?.timestampSeconds ?? 0);
      })
      .catch((failure: unknown) => current && setError(failureText(failure)))
      .finally(() => current && setLoading(false));
    return () => {
      current = false;
    };
  }, [bridge, record.id]);

  const duration = pickerDuration(timeline, record.durationSeconds);
  const move = (seconds: number) => setPosition(clampPosition(seconds, duration));

  useEffect(() => {
    const video = videoRef.current;
    if (video && Math.abs(video.currentTime - position) > 0.01) video.currentTime = position;
  }, [position]);

  const name = firstNonBlank(record.fileName, record.title) || "未知视频";
  const videoPath = firstNonBlank(record.downloadedVideoPath);
  const frames = timeline?.frames ?? [];
  const cannotSet = readOnly || busy || frames.length === 0;
  const set = async (targetKind: "videoFirstFrame" | "postCover") => {
    setBusy(true);
    setError("");
    try {
      await runAction(targetKind === "videoFirstFrame" ? "设置时间轴视频首帧" : "设置时间轴封面图", () =>
        bridge.invoke("set_video_frame_at_timestamp", { id: record.id, timestampSeconds: position, targetKind }),
      );
      onClose();
    } catch (failure: unknown) {
      setError(failureText(failure));
    } finally {
      setBusy(false);
    }
  };

  return (
    <Dialog
      title="从视频画面选取视频首帧/封面图"
      subtitle={`${name}｜${minutesSeconds(position)} / ${minutesSeconds(duration)}`}
      className="dialog--picker"
      onClose={onClose}
      buttons={[
        { label: "取消", onClick: onClose },
        { label: "设为视频首帧", onClick: () => void set("videoFirstFrame"), disabled: cannotSet },
        { label: "设为封面图", onClick: () => void set("postCover"), kind: "primary", disabled: cannotSet },
      ]}
    >
      <div data-testid="frame-picker">
        <div className="picker__preview">
          {loading ? (
            <span>正在读取视频画面…</span>
          ) : videoPath ? (
            <video ref={videoRef} src={fileUrl(videoPath)} muted preload="auto" playsInline onLoadedMetadata={(event) => (event.currentTarget.currentTime = position)} />
          ) : null}
        </div>
        {error ? (
          <p className="picker__error" role="alert" data-testid="frame-picker-error">
            {error}
          </p>
        ) : null}
        <input
          className="picker__slider"
          type="range"
          aria-label="完整时间轴"
          title="完整时间轴"
          min={0}
          max={duration}
          step={0.01}
          value={position}
          onChange={(event) => move(Number(event.target.value))}
        />
        <div className="picker__strip">
          {frames.map((frame) => (
            <button
              key={`${frame.timestampSeconds}-${frame.imagePath}`}
              type="button"
              className={isCurrentFrame(frame, position) ? "picker__frame picker__frame--active" : "picker__frame"}
              onClick={() => move(frame.timestampSeconds)}
            >
              <img src={imageSrc(frame.imagePath)} alt={minutesSeconds(frame.timestampSeconds)} />
              {minutesSeconds(frame.timestampSeconds)}
            </button>
          ))}
        </div>
        <div className="picker__buttons">
          <button type="button" className="button button--small" disabled={duration <= 0} onClick={() => move(0)}>
            把开头设为封面图
          </button>
          <button type="button" className="button button--small" disabled={duration <= 0} onClick={() => move(duration / 2)}>
            选择中间画面
          </button>
          <button type="button" className="button button--small" disabled={duration <= 0} onClick={() => move(random() * duration)}>
            随机挑选
          </button>
        </div>
      </div>
    </Dialog>
  );
}
