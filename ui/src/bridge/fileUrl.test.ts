import { describe, expect, it } from "vitest";
import { fileUrl } from "./fileUrl";

describe("fileUrl", () => {
  it.each([
    ["/lib/视频首帧/a.jpg", "file:///lib/%E8%A7%86%E9%A2%91%E9%A6%96%E5%B8%A7/a.jpg"],
    ["/lib/#1 a?b%c.mp4", "file:///lib/%231%20a%3Fb%25c.mp4"],
  ])("%s", (path, expected) => {
    expect(fileUrl(path)).toBe(expected);
  });
});
