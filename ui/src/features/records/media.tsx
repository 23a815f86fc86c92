// Images of records: thumbnails through `prepare_thumbnail`, the original file only when no thumbnail can
// be made, and "-" when nothing can be shown. Local files load through file:// addresses.

import { createContext, useContext, useEffect, useState } from "react";
import type { Bridge } from "../../bridge/bridge";
import { fileUrl } from "../../bridge/fileUrl";
import { OpenGate, type PaintGate } from "./paintGate";
import { LimitedCache } from "./preview";

// The address an <img> loads; "" when the path names no file (a relative path).
export function imageSrc(path: string): string {
  return /^(https?:|data:|blob:|file:)/i.test(path) ? path : fileUrl(path);
}

export interface ThumbnailService {
  invoke: Bridge["invoke"];
  quality: number;
  // Resolved addresses of the images met last (the original's when no thumbnail could be made).
  resolved: LimitedCache<string>;
  // True while the list scrolls; thumbnail generation waits for it to settle.
  isBusy: () => boolean;
  // Opens once the list's first frame is drawn: no picture is asked for before it.
  firstPaint: PaintGate;
}

export const ThumbnailContext = createContext<ThumbnailService | null>(null);

export function makeThumbnailService(
  invoke: ThumbnailService["invoke"],
  quality: number,
  isBusy: () => boolean,
  firstPaint: PaintGate = OpenGate,
): ThumbnailService {
  return { invoke, quality, resolved: new LimitedCache<string>(ResolvedLimit), isBusy, firstPaint };
}

// The addresses of the last 240 pictures: what a scroll back over the last screens shows at once.
const ResolvedLimit = 240;

const ThumbnailDelayMs = 150;
const CacheAskDelayMs = 60;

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

// A thumbnail: the small copy the back end keeps or makes, never the full-size original for a small box
// (a scroll would decode and upload every original it passes). Until the copy is known the box shows its
// empty background; the cache is asked at once, a new copy is made once the image has stayed a moment
// and the list is no longer scrolling. Only when no copy can be made is the original shown.
export function Thumbnail({ path, kind, width, height, fit, alt, onClick, title }: ThumbProps) {
  const service = useContext(ThumbnailContext);
  const key = `${kind}|${width}x${height}|${path}`;
  // Remote pictures, and images outside a list that makes thumbnails, are shown as they are.
  const direct = !service || /^https?:/i.test(path);
  // The address to show; null while the thumbnail is not known yet.
  const known = (): string | null => (direct ? imageSrc(path) : (service.resolved.get(key) ?? null));
  const [src, setSrc] = useState<string | null>(known);
  const [failed, setFailed] = useState(false);
  // A list row refilled with another record shows that record's image (or the empty box) from its
  // first frame on, never the previous record's.
  const [shownKey, setShownKey] = useState(key);
  if (shownKey !== key) {
    setShownKey(key);
    setSrc(known());
    setFailed(false);
  }

  useEffect(() => {
    setFailed(false);
    if (!service || direct) {
      setSrc(imageSrc(path));
      return;
    }
    const remembered = service.resolved.get(key);
    setSrc(remembered ?? null);
    if (remembered !== undefined) return;
    let cancelled = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const request = { imagePath: path, quality: service.quality, imageKind: kind, pixelWidth: width, pixelHeight: height };
    const accept = (answer: unknown): boolean => {
      const url = typeof answer === "string" && answer.trim() !== "" ? imageSrc(answer) : "";
      if (url === "") return false;
      service.resolved.set(key, url);
      if (!cancelled) setSrc(url);
      return true;
    };
    // No thumbnail can be made: the original, remembered so that scrolling back does not ask again.
    const fallBack = () => {
      const original = imageSrc(path);
      service.resolved.set(key, original);
      if (!cancelled) setSrc(original);
    };
    const generate = () => {
      if (cancelled) return;
      if (service.isBusy()) {
        timer = setTimeout(generate, ThumbnailDelayMs);
        return;
      }
      service.invoke("prepare_thumbnail", request).then(
        (answer) => {
          if (!accept(answer)) fallBack();
        },
        fallBack,
      );
    };
    // A miss (or any refusal) in the cache leads to making one after the pause.
    const later = () => {
      if (!cancelled) timer = setTimeout(generate, ThumbnailDelayMs);
    };
    const ask = () => {
      if (cancelled) return;
      service.invoke("prepare_thumbnail", { ...request, cacheOnly: true }).then((answer) => {
        if (!accept(answer)) later();
      }, later);
    };
    // While the list scrolls the cache is asked once the picture has stayed a moment: a fast scroll
    // refills each row for a frame or two, and every ask (a message, its answer, its promises) would
    // be garbage the page keeps until the collector next runs.
    const askNow = () => {
      if (service.isBusy()) timer = setTimeout(ask, CacheAskDelayMs);
      else ask();
    };
    const waiting = service.firstPaint.whenOpen(askNow);
    return () => {
      cancelled = true;
      waiting();
      clearTimeout(timer);
    };
  }, [service, direct, key, path, kind, width, height]);

  if (failed || src === "") return <span className="records-thumb records-thumb--empty">-</span>;
  const className = `records-thumb records-thumb--${fit}${onClick ? " records-thumb--action" : ""}`;
  if (src === null) return <span className={`${className} records-thumb--pending`} title={title} onClick={onClick} />;
  return (
    <img
      className={className}
      src={src}
      alt={alt}
      title={title}
      loading="lazy"
      draggable={false}
      onClick={onClick}
      onError={() => {
        // A thumbnail that does not load falls back to the original once; a failed original shows "-".
        const original = imageSrc(path);
        if (src !== original) setSrc(original);
        else setFailed(true);
      }}
    />
  );
}
