// The split between the record list and the preview pane: its ratio, kept in local storage, the size
// it gives each part once the box is measured, and the drag on the splitter.

import { useLayoutEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import { dragSplitRatio, readSplitRatio, SplitDefault, SplitStorageKey, splitSizes } from "./preview";

export function useListSplit(horizontal: boolean, storage: Storage | undefined) {
  const [ratio, setRatio] = useState(() => {
    try {
      return readSplitRatio(storage?.getItem(SplitStorageKey) ?? null);
    } catch {
      return SplitDefault;
    }
  });
  const splitRef = useRef<HTMLDivElement>(null);
  // null until the box is first measured, which happens before the first frame is drawn.
  const [splitTotal, setSplitTotal] = useState<number | null>(null);
  useLayoutEffect(() => {
    const element = splitRef.current;
    if (!element) return;
    const measure = () => setSplitTotal(horizontal ? element.clientWidth : element.clientHeight);
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    return () => observer.disconnect();
  }, [horizontal]);
  const saveRatio = (value: number) => {
    try {
      storage?.setItem(SplitStorageKey, String(value));
    } catch {
      // the split still applies for this session
    }
  };
  const startSplitDrag = (event: ReactPointerEvent) => {
    const element = splitRef.current;
    if (!element) return;
    event.preventDefault();
    const box = element.getBoundingClientRect();
    let latest = ratio;
    const move = (e: PointerEvent) => {
      const raw = horizontal ? (e.clientX - box.left) / box.width : (e.clientY - box.top) / box.height;
      latest = dragSplitRatio(raw);
      setRatio(latest);
    };
    const up = () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
      saveRatio(latest);
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  };
  const sizes = splitTotal !== null && splitTotal > 0 ? splitSizes(ratio, splitTotal, horizontal) : null;
  return { splitRef, ratio, setRatio, saveRatio, startSplitDrag, sizes, measured: splitTotal !== null };
}
