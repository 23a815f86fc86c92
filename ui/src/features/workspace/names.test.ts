import { describe, expect, it } from "vitest";
import { makeLibraryState, makeState } from "../../testing/fakeBridge";
import {
  copyFileName,
  libraryDisplayName,
  namingMode,
  parseMaterialMode,
  samePath,
  tableExportFileName,
  windowTitle,
} from "./names";

describe("material-mode answers", () => {
  const rows: Array<[string | null, string | null]> = [
    [" COPY ", "copy"],
    ["link", "link"],
    ["Move\n", "move"],
    ["", null],
    ["复制", null],
    ["copy it", null],
    [null, null],
  ];
  for (const [answer, expected] of rows) {
    it(`${JSON.stringify(answer)} → ${String(expected)}`, () => {
      expect(parseMaterialMode(answer)).toBe(expected);
    });
  }
});

describe("file names", () => {
  // 2025-03-04 23:05:06 UTC is already the 5th at UTC+8.
  const moment = new Date(Date.UTC(2025, 2, 4, 23, 5, 6));

  const copies: Array<[string, string]> = [
    ["/data/甲库/甲库-12条.mvlb", "甲库-12条-副本-20250304230506.mvlb"],
    ["/data/旧库/旧库.MOVUNADB", "旧库-副本-20250304230506.mvlb"],
    ["", "Movuna视频库-副本-20250304230506.mvlb"],
  ];
  for (const [path, expected] of copies) {
    it(`a copy of ${JSON.stringify(path)} is named in UTC`, () => {
      expect(copyFileName(path, moment)).toBe(expected);
    });
  }

  it("a table export is named in local time", () => {
    const local = new Date(2025, 0, 2, 3, 4, 5);
    expect(tableExportFileName(local)).toBe("Movuna-导出表格-20250102-030405.xls");
  });
});

describe("window title and names", () => {
  it("names the open library and its file", () => {
    expect(windowTitle(makeLibraryState())).toBe("Movuna - 甲库 - 甲库.mvlb");
    expect(windowTitle(makeState())).toBe("Movuna - 未打开视频库");
    expect(windowTitle(null)).toBe("Movuna - 未打开视频库");
  });

  it("titles the window with the library's display name, else its folder's", () => {
    const library = { rootPath: "/data/folder-name", databasePath: "/data/folder-name/f.mvlb", statusText: "", readOnly: false };
    const rows: Array<[string, string]> = [
      ["我的素材库", "Movuna - 我的素材库 - f.mvlb"],
      ["  ", "Movuna - folder-name - f.mvlb"],
    ];
    for (const [displayName, title] of rows) {
      expect([displayName, windowTitle(makeState({ activeLibrary: { ...library, displayName } }))]).toEqual([displayName, title]);
    }
  });

  it("takes the library name from the root's last component", () => {
    const state = (rootPath: string) => makeLibraryState({ activeLibrary: { rootPath, databasePath: "", displayName: "", statusText: "", readOnly: false } });
    expect(libraryDisplayName(state("/data/乙库///"))).toBe("乙库");
    expect(libraryDisplayName(state(""))).toBe("Movuna视频库");
  });

  it("shows the naming mode", () => {
    const withSettings = (manual: boolean, auto: boolean) =>
      makeLibraryState({ settings: { activeMovunaFileManualName: manual, activeMovunaFileAutoNameEnabled: auto } });
    expect([withSettings(true, true), withSettings(false, true), withSettings(false, false)].map(namingMode)).toEqual([
      "手动命名",
      "自动命名",
      "固定命名",
    ]);
  });

  it("compares paths with either separator, trimmed and in any case", () => {
    expect(samePath(" C:/Lib/A.mvlb ", "c:\\lib\\a.mvlb")).toBe(true);
    expect(samePath("/a/b.mvlb", "/a/c.mvlb")).toBe(false);
  });
});
