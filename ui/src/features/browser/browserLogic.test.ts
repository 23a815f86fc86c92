// @vitest-environment node
import { describe, expect, it } from "vitest";
import { attachmentsFolder, type BrowserStatus, toolbarReaction } from "./browserLogic";

const status = (over: Partial<BrowserStatus>): BrowserStatus => ({
  isOpen: true,
  isLoading: false,
  currentUrl: "https://www.douyin.com/",
  isCreatorHomepage: false,
  statusText: "",
  capturedResources: [],
  tabs: [],
  bookmarks: [],
  history: [],
  lastUrl: "",
  ...over,
});

describe("toolbarReaction", () => {
  const rows: [string, BrowserStatus | null, boolean, ReturnType<typeof toolbarReaction>][] = [
    ["resources", null, false, { kind: "openResources" }],
    ["open-attachments", null, true, { kind: "openAttachments" }],
    ["open-attachments", null, false, { kind: "message", text: "请先打开视频库，再使用附件文件夹" }],
    ["recognize", status({ isOpen: false }), true, { kind: "message", text: "请先打开抖音内置浏览器" }],
    ["recognize", null, true, { kind: "message", text: "请先打开抖音内置浏览器" }],
    ["recognize", status({}), true, { kind: "message", text: "请先在内置浏览器中进入抖音博主主页" }],
    ["recognize", status({ isCreatorHomepage: true }), true, { kind: "recognize" }],
    ["enqueue-resource:abc-1", null, true, { kind: "enqueue", id: "abc-1" }],
    ["enqueue-all-resources", null, true, { kind: "enqueueAll" }],
    ["error:内置浏览器只允许 HTTPS 页面", null, true, { kind: "message", text: "内置浏览器操作失败：内置浏览器只允许 HTTPS 页面" }],
    ["notice:已保存附件", null, true, { kind: "message", text: "已保存附件" }],
    ["notice:", null, true, { kind: "message", text: "" }],
    ["Resources", null, true, { kind: "none" }],
  ];
  it.each(rows)("%s", (action, current, hasLibrary, expected) => {
    expect(toolbarReaction(action, current, hasLibrary)).toEqual(expected);
  });

  it("puts attachments in the library's 附件 folder", () => {
    expect(attachmentsFolder("/libs/mine/")).toBe("/libs/mine/附件");
    expect(attachmentsFolder("/libs/mine")).toBe("/libs/mine/附件");
  });
});
