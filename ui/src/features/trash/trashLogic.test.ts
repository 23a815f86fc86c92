// @vitest-environment node
import { describe, expect, it } from "vitest";
import type { DownloadTaskSnapshot } from "../../bridge/generated/commands";
import {
  checkRow,
  clickRow,
  contextSelect,
  DefaultTrashSort,
  durationText,
  EmptySelection,
  fileNameOf,
  headerSort,
  keepVisible,
  matchesTrashSearch,
  selectAll,
  sortTrash,
  toggleMulti,
  trashTimeText,
  visibleTrash,
} from "./trashLogic";

function entry(id: string, fields: Partial<DownloadTaskSnapshot> = {}): DownloadTaskSnapshot {
  return {
    id,
    folderId: "",
    link: "",
    sourcePlatform: null,
    resolutionText: null,
    sequenceDate: "20250101",
    sequenceNumber: 1,
    createdAt: "",
    stateRaw: "deleted",
    progress: 1,
    downloadedBytes: null,
    totalBytes: null,
    speedBytesPerSecond: null,
    message: "已移入回收站",
    downloadedVideoPath: null,
    videoFirstFramePath: null,
    postCoverPath: null,
    transcriptText: null,
    likeCount: null,
    commentCount: null,
    shareCount: null,
    favoriteCount: null,
    playCount: null,
    authorNickname: null,
    publishTimestamp: null,
    publishText: null,
    postCoverUrl: null,
    contentType: null,
    remark: null,
    customFieldValues: {},
    videoDurationSeconds: null,
    completedAt: null,
    failedAt: null,
    deletedAt: null,
    ...fields,
  };
}

describe("trash search", () => {
  const e = entry("a", {
    link: "https://www.douyin.com/video/1",
    authorNickname: "旅行的猫",
    sourcePlatform: "抖音",
    publishText: "Sunset Walk",
    customFieldValues: { 备注: "重要素材" },
  });
  it.each([
    ["", true],
    ["  旅行  ", true],
    ["douyin", true],
    ["抖音", true],
    ["sunset", true],
    ["重要", true],
    ["回收站", true], // the message
    ["快手", false],
  ])("query %j matches: %s", (query, expected) => {
    expect(matchesTrashSearch(e, query)).toBe(expected);
  });
});

describe("trash sort", () => {
  const list = [
    entry("old", { deletedAt: "1700000000", sequenceNumber: 3, authorNickname: "b", sourcePlatform: "抖音" }),
    entry("new", { deletedAt: "1700000100", sequenceNumber: 1, authorNickname: "A", sourcePlatform: "B站" }),
    entry("fallback", { failedAt: "", completedAt: "2020-01-01 00:00:00", sequenceNumber: 2, authorNickname: "a" }),
  ];
  it.each([
    [DefaultTrashSort, ["new", "old", "fallback"]],
    [{ field: "sequence", descending: true } as const, ["old", "fallback", "new"]],
    // Equal lower-cased authors keep the trash order.
    [{ field: "author", descending: false } as const, ["new", "fallback", "old"]],
    [{ field: "platform", descending: false } as const, ["fallback", "new", "old"]],
  ])("%j", (sort, expected) => {
    expect(sortTrash(list, sort).map((x) => x.id)).toEqual(expected);
  });

  it("header buttons start in their own direction and reverse when active", () => {
    expect(headerSort(DefaultTrashSort, "sequence")).toEqual({ field: "sequence", descending: true });
    expect(headerSort(DefaultTrashSort, "platform")).toEqual({ field: "platform", descending: false });
    expect(headerSort(DefaultTrashSort, "deletedAt")).toEqual({ field: "deletedAt", descending: false });
    expect(headerSort({ field: "platform", descending: false }, "platform")).toEqual({ field: "platform", descending: true });
  });

  it("filters before sorting", () => {
    expect(visibleTrash(list, "a", { field: "sequence", descending: false }).map((x) => x.id)).toEqual(["new", "fallback"]);
  });
});

describe("trash selection", () => {
  const shown = [entry("a"), entry("b"), entry("c")];
  it("row clicks select one, or toggle in multi-select", () => {
    let s = clickRow(EmptySelection, "a");
    expect(s).toEqual({ ids: ["a"], multi: false });
    s = clickRow(s, "b");
    expect(s.ids).toEqual(["b"]);
    s = checkRow(s, "c");
    expect(s).toEqual({ ids: ["b", "c"], multi: true });
    s = clickRow(s, "b");
    expect(s.ids).toEqual(["c"]);
  });
  it("select all, multi toggle off clears, right click keeps a selection it belongs to", () => {
    const all = selectAll(shown);
    expect(all).toEqual({ ids: ["a", "b", "c"], multi: true });
    expect(contextSelect(all, "b")).toBe(all);
    expect(contextSelect({ ids: ["a"], multi: false }, "c")).toEqual({ ids: ["c"], multi: false });
    expect(toggleMulti(all)).toEqual({ ids: [], multi: false });
    expect(toggleMulti(EmptySelection)).toEqual({ ids: [], multi: true });
  });
  it("entries that leave the filtered list leave the selection", () => {
    expect(keepVisible({ ids: ["a", "c"], multi: true }, [shown[0]])).toEqual({ ids: ["a"], multi: true });
  });
});

describe("trash row texts", () => {
  it.each([
    [null, "-"],
    [0, "-"],
    [59, "00:00:59"],
    [3725.4, "01:02:05"],
  ])("duration %j", (seconds, expected) => {
    expect(durationText(seconds)).toBe(expected);
  });
  it.each([
    ["", "--"],
    ["not a date", "not a date"],
    ["2024-05-06 07:08:09", "2024-05-06 07:08:09"],
  ])("time %j", (value, expected) => {
    expect(trashTimeText(value)).toBe(expected);
  });
  it.each([
    [{ downloadedVideoPath: "/lib/视频下载与文稿/猫.mp4" }, "猫.mp4"],
    [{ publishText: "看 https://www.douyin.com/video/1 这里" }, "看 www.douyin.com 这里"],
    [{ publishText: "https://www.douyin.com/video/1" }, "-"],
    [{}, "-"],
  ])("file name %j", (fields, expected) => {
    expect(fileNameOf(entry("x", fields))).toBe(expected);
  });
});
