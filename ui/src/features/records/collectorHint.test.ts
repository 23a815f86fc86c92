import { describe, expect, it } from "vitest";
import { createCollectorHint, HintBytes, RowsPerHint } from "./collectorHint";

describe("collector hint", () => {
  it.each([
    { name: "a few rows now and then", refills: [3, 5, 2], buffers: 0 },
    { name: "rows adding up to the hint's count across frames", refills: [RowsPerHint - 1, 1], buffers: 1 },
    { name: "a long scroll, a screen a frame", refills: Array.from({ length: 300 }, () => 25), buffers: Math.floor((300 * 25) / RowsPerHint) },
    { name: "many rows in one frame count once", refills: [RowsPerHint * 5], buffers: 1 },
    { name: "nothing refilled", refills: [0, 0, 0], buffers: 0 },
  ])("makes one buffer per so many refilled rows: $name", ({ refills, buffers }) => {
    const made: number[] = [];
    const hint = createCollectorHint((bytes) => made.push(bytes));
    for (const rows of refills) hint(rows);
    expect(made).toEqual(Array.from({ length: buffers }, () => HintBytes));
  });
});
