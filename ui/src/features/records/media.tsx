// Images of records: thumbnails through `prepare_thumbnail`, the original file while that fails, and
// "-" when nothing can be shown. Local files load through file:// addresses.

import { createContext, useContext, useEffect, useState } from "react";
import type { Bridge } from "../../bridge/bridge";
import { fileUrl } from "../../bridge/fileUrl";
import { LimitedCache } from "./preview";

// The address an <img> loads; "" when the path names no file (a relative path).
export function imageSrc(path: string): string {
  return /^(https?:|data:|blob:|file:)/i.test(path) ? path : fileUrl(path);
}

export interface ThumbnailService {
  invoke: Bridge["invoke"];
  quality: number;
  // Resolved addresses of the last 240 images (the original's when no thumbnail could be made).
  resolved: LimitedCache<string>;
  // True while the list scrolls; thumbnail generation waits for it to settle.
  isBusy: () => boolean;
}

export const ThumbnailContext = createContext<ThumbnailService | null>(null);

export function makeThumbnailService(
  invoke: ThumbnailService["invoke"],
  quality: number,
  isBusy: () => boolean,
): ThumbnailService {
  return { invoke, quality, resolved: new LimitedCache<string>(240), isBusy };
}

const ThumbnailDelayMs = 150;

interface ThumbProps {
  path: string;
  kind: "videoFirstFrame" | "postCover";
  width: number;
  height: number;
  fit: "fit" | "crop";
  alt: string;
  onClick?: () => void;
  title?: string;
}

// A thumbnail that asks the back end for a small copy once it has been on screen for a moment; until
// then, and whenever that fails, the original image is shown.
export function Thumbnail({ path, kind, width, height, fit, alt, onClick, title }: ThumbProps) {
  const service = useContext(ThumbnailContext);
  const key = `${kind}|${width}x${height}|${path}`;
  const [src, setSrc] = useState(() => service?.resolved.get(key) ?? imageSrc(path));
  const [failed, setFailed] = useState(false);
  // A list row refilled with another record shows that record's image from its first frame on.
  const [shownKey, setShownKey] = useState(key);
  if (shownKey !== key) {
    setShownKey(key);
    setSrc(service?.resolved.get(key) ?? imageSrc(path));
    setFailed(false);
  }

  useEffect(() => {
    setFailed(false);
    const known = service?.resolved.get(key);
    setSrc(known ?? imageSrc(path));
    if (!service || known || /^https?:/i.test(path)) return;
    let cancelled = false;
    let timer: ReturnType<typeof setTimeout>;
    const attempt = () => {
      if (cancelled) return;
      if (service.isBusy()) {
        timer = setTimeout(attempt, ThumbnailDelayMs);
        return;
      }
      service
        .invoke("prepare_thumbnail", { imagePath: path, quality: service.quality, imageKind: kind, pixelWidth: width, pixelHeight: height })
        .then((answer) => {
          if (cancelled || typeof answer !== "string" || answer.trim() === "") return;
          const url = imageSrc(answer);
          if (url === "") return;
          service.resolved.set(key, url);
          setSrc(url);
        })
        // The original image stays, and is remembered so that scrolling back does not ask again.
        .catch(() => service.resolved.set(key, imageSrc(path)));
    };
    timer = setTimeout(attempt, ThumbnailDelayMs);
    return () => {
      cancelled = true;
      clearTimeout(timer);
    };
  }, [service, key, path, kind, width, height]);

  if (failed || src === "") return <span className="records-thumb records-thumb--empty">-</span>;
  return (
    <img
      className={`records-thumb records-thumb--${fit}${onClick ? " records-thumb--action" : ""}`}
      src={src}
      alt={alt}
      title={title}
      loading="lazy"
      draggable={false}
      onClick={onClick}
      onError={() => {
        // A failed thumbnail falls back to the original once; a failed original shows "-".
        const original = imageSrc(path);
        if (src !== original) setSrc(original);
        else setFailed(true);
      }}
    />
  );
}
