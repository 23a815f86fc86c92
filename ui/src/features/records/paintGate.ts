// Work the list's first frame does not draw (the records' search and sort caches, the thumbnails'
// asks and their answers) waits until that frame is on screen, so the first rows are drawn with
// nothing but what they show. The gate opens once and stays open.

export interface PaintGate {
  readonly opened: boolean;
  open(): void;
  // Runs `work` once the gate is open (at once when it is); the returned function drops it.
  whenOpen(work: () => void): () => void;
}

export function createPaintGate(): PaintGate {
  let opened = false;
  const waiting = new Set<() => void>();
  return {
    get opened() {
      return opened;
    },
    open() {
      if (opened) return;
      opened = true;
      const work = [...waiting];
      waiting.clear();
      for (const run of work) run();
    },
    whenOpen(work) {
      if (opened) {
        work();
        return () => undefined;
      }
      waiting.add(work);
      return () => waiting.delete(work);
    },
  };
}

// A gate that is open from the start, for lists and tests that draw without waiting.
export const OpenGate: PaintGate = (() => {
  const gate = createPaintGate();
  gate.open();
  return gate;
})();
