import { describe, expect, it } from "vitest";
import { storageProgressText } from "./storageProgress";

describe("storage progress", () => {
  it.each([
    [{ done: 256, total: 10000 }, "正在整理文稿 256 / 10000"],
    [{ done: 10000, total: 10000 }, "正在整理文稿 10000 / 10000"],
    [{ done: 0, total: 3 }, "正在整理文稿 0 / 3"],
    [{ done: "1", total: 3 }, null],
    [{ done: 4, total: 3 }, null],
    [{ done: -1, total: 3 }, null],
    [{ done: 1.5, total: 3 }, null],
    [null, null],
    ["x", null],
  ])("%j gives %j", (payload, expected) => {
    expect(storageProgressText(payload)).toBe(expected);
  });
});
