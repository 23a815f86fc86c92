// @vitest-environment node
import { describe, expect, it } from "vitest";
import { fileUrl } from "./fileUrl";

describe("fileUrl", () => {
  const cases: Array<[string, string, string]> = [
    ["plain path", "/home/user/v.mp4", "file:///home/user/v.mp4"],
    ["space", "/home/user/my clip.mp4", "file:///home/user/my%20clip.mp4"],
    ["hash would start a fragment", "/lib/a#1.jpg", "file:///lib/a%231.jpg"],
    ["question mark would start a query", "/lib/why?.jpg", "file:///lib/why%3F.jpg"],
    ["percent stays literal", "/lib/100%25.jpg", "file:///lib/100%2525.jpg"],
    ["Chinese", "/视频库/封面图/甲 乙.png", "file:///%E8%A7%86%E9%A2%91%E5%BA%93/%E5%B0%81%E9%9D%A2%E5%9B%BE/%E7%94%B2%20%E4%B9%99.png"],
    ["folder name with hash", "/a#b/c.png", "file:///a%23b/c.png"],
    ["backslash is part of a Linux name", "/lib/a\\b.png", "file:///lib/a%5Cb.png"],
    ["relative path has no address", "lib/a.png", ""],
    ["empty path has no address", "", ""],
  ];
  for (const [name, path, url] of cases) {
    it(name, () => {
      expect(fileUrl(path)).toBe(url);
      if (url) {
        // The address leads back to exactly the same path.
        expect(decodeURIComponent(new URL(url).pathname)).toBe(path);
      }
    });
  }
});
