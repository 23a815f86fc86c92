// The media parts of the preview pane: the first-frame and cover boxes and the larger cover view.

import * as Dialog from "@radix-ui/react-dialog";
import { useEffect, useState } from "react";
import { imageSrc } from "./media";
import { coverPathOf, displayTitle, firstFramePathOf } from "./recordFields";
import type { VideoItem } from "./recordTypes";

export function ImageBox({ title, path, action, onAction }: { title: string; path: string; action: "play" | "open" | null; onAction: () => void }) {
  const [status, setStatus] = useState<"loading" | "ready" | "failed">("loading");
  useEffect(() => {
    setStatus("loading");
  }, [path]);
  const heading = action === "play" ? `${title}（点击播放）` : action === "open" ? `${title}（点击独立打开）` : title;
  return (
    <figure className="records-imagebox" data-testid={`imagebox-${title}`}>
      <figcaption>{path ? heading : title}</figcaption>
      {path === "" || imageSrc(path) === "" ? (
        <div className="records-muted">暂无{title}</div>
      ) : (
        <>
          {status === "loading" && <div className="records-muted">正在加载{title}...</div>}
          {status === "failed" && <div className="records-muted">{title}加载失败</div>}
          <img
            src={imageSrc(path)}
            alt={title}
            style={{ display: status === "ready" ? undefined : "none" }}
            onLoad={() => setStatus("ready")}
            onError={() => setStatus("failed")}
            onClick={action ? onAction : undefined}
            className={action ? "records-thumb--action" : undefined}
          />
        </>
      )}
    </figure>
  );
}

// The larger view of a cover, opened from a cover thumbnail.
export function CoverPreview({ record, onClose }: { record: VideoItem | null; onClose: () => void }) {
  const [zoom, setZoom] = useState(1);
  const [compare, setCompare] = useState(false);
  useEffect(() => {
    setZoom(1);
    setCompare(false);
  }, [record?.id]);
  if (!record) return null;
  const cover = coverPathOf(record);
  const frame = firstFramePathOf(record);
  const step = (delta: number) => setZoom((z) => Math.min(4, Math.max(0.25, Math.round((z + delta) * 100) / 100)));
  return (
    <Dialog.Root open onOpenChange={(open) => !open && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="records-overlay" />
        <Dialog.Content className="records-dialog records-cover" aria-describedby={undefined}>
          <Dialog.Title className="records-dialog__title">{displayTitle(record)}</Dialog.Title>
          <div className="records-popover__actions">
            <span className="records-muted">原始封面文件</span>
            <button type="button" className="records-button" onClick={() => step(-0.25)}>
              −
            </button>
            <button type="button" className="records-button" onClick={() => setZoom(1)}>
              {Math.round(zoom * 100)}%
            </button>
            <button type="button" className="records-button" onClick={() => step(0.25)}>
              ＋
            </button>
            <button type="button" className="records-button" disabled={frame === ""} onClick={() => setCompare(!compare)}>
              {compare ? "退出对比" : "对比模式"}
            </button>
            <Dialog.Close asChild>
              <button type="button" className="records-button">
                关闭
              </button>
            </Dialog.Close>
          </div>
          <div className={`records-cover__images${compare ? " records-cover__images--compare" : ""}`}>
            <figure>
              {compare && <figcaption>封面图（原文件）</figcaption>}
              <img src={imageSrc(cover)} alt="封面图" style={{ transform: `scale(${zoom})` }} />
            </figure>
            {compare && (
              <figure>
                <figcaption>视频首帧</figcaption>
                <img src={imageSrc(frame)} alt="视频首帧" style={{ transform: `scale(${zoom})` }} />
              </figure>
            )}
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
