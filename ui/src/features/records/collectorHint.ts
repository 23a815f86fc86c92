import { useEffect, useRef } from "react";

// A scroll by a screen a frame refills every built row on every frame, and each refilled row leaves its
// elements, props, closures and texts for the script engine's collector. That collector runs once the
// heap has grown by about its own live size, which with 10,000 records held is well over 100 MB, and
// the rows' garbage counts for less there than the memory it holds: a long scroll grew the web process
// by 250–300 MB before one collection came. A large buffer made and dropped at once counts its whole
// size toward that growth while its untouched pages take no memory, so one every few screens of
// refilled rows has the collector take the rows' garbage back while the scroll goes on.

// About two and a half screens of the table's rows: every 128 left 40–50 MB more at the peak.
export const RowsPerHint = 64;
export const HintBytes = 32 * 1024 * 1024;

export type CollectorHint = (refilledRows: number) => void;

export function createCollectorHint(allocate: (bytes: number) => unknown = (bytes) => new ArrayBuffer(bytes)): CollectorHint {
  let rows = 0;
  return (refilledRows) => {
    rows += refilledRows;
    if (rows < RowsPerHint) return;
    // One buffer prompts one collection, however many rows a frame refilled.
    rows %= RowsPerHint;
    allocate(HintBytes);
  };
}

// One for every list of the window: the heap they fill is the same.
export const listCollectorHint = createCollectorHint();

// The rows or cards the renders not yet drawn built for other records; the hint hears of them once a
// frame is drawn.
export function useBuiltForOthersCount(hint: CollectorHint = listCollectorHint) {
  const count = useRef(0);
  useEffect(() => {
    if (count.current === 0) return;
    hint(count.current);
    count.current = 0;
  });
  return count;
}
