import { describe, expect, it } from "vitest";
import { checkEdit, editedRecord, updateArgs } from "./editing";
import {
  applyFilters,
  applyOrdinaryChoice,
  availableValues,
  changeCondition,
  joinValues,
  newCondition,
  type FilterCondition,
  type FilterOperator,
} from "./filters";
import { gridGeometry, gridStatusLine, toggleLimited } from "./gridLayout";
import { chooseDocumentArgs, chosenDocumentId, dragSplitRatio, LimitedCache, previewDocuments, readSplitRatio, splitSizes } from "./preview";
import type { VideoItem } from "./recordTypes";
import { makeRecord, type RecordFields } from "./testRecords";
import { clickSelection, EmptySelection, moveCurrent, pruneSelection, targetIds } from "./selection";

const rec = (id: string, fields: RecordFields = {}): VideoItem => makeRecord(id, fields);
const ids = (records: VideoItem[]) => records.map((r) => r.id);
const cond = (field: string, operator: FilterOperator, value = ""): FilterCondition => ({ id: "c", field, operator, value });

describe("filter conditions", () => {
  const records = [
    rec("a", { likeCount: 1234, platform: "抖音", remark: "重点", sequenceNumber: 1, downloadTime: "2030-01-01 10:00:00" }),
    rec("b", { likeCount: "1,234", platform: "快手", sequenceNumber: 2, downloadTime: "1709632800" }),
    rec("c", { likeCount: "12m", platform: "抖音 ", sequenceNumber: 3, fileSizeBytes: 2 * 1048576 }),
    rec("d", { likeCount: "很多", platform: "", sequenceNumber: 4, customFieldValues: { __localVideoMissing: "true" } }),
  ];
  it.each<[string, FilterCondition[], string[]]>([
    ["1,234 equals 1234", [cond("likeCount", "equals", "1,234")], ["a", "b"]],
    ["12m equals 12", [cond("likeCount", "equals", "12")], ["c"]],
    ["unreadable values never match, not even ≠", [cond("likeCount", "notEquals", "12")], ["a", "b"]],
    ["numeric inSet", [cond("likeCount", "inSet", joinValues(["12", "1234"]))], ["a", "b", "c"]],
    ["greater", [cond("sequence", "greater", "2")], ["c", "d"]],
    ["lessEqual", [cond("sequence", "lessEqual", "2")], ["a", "b"]],
    ["text equals is trimmed", [cond("platform", "equals", "抖音")], ["a", "c"]],
    ["text inSet", [cond("platform", "inSet", joinValues(["快手", "抖音"]))], ["a", "b", "c"]],
    ["contains ignores case", [cond("remark", "contains", "重")], ["a"]],
    ["notContains", [cond("remark", "notContains", "重")], ["b", "c", "d"]],
    ["isEmpty", [cond("platform", "isEmpty")], ["d"]],
    ["isNotEmpty", [cond("platform", "isNotEmpty")], ["a", "b", "c"]],
    ["file size in MB", [cond("fileSize", "equals", "2")], ["c"]],
    ["download time after a Unix time in seconds", [cond("downloadTime", "greater", "1709632800")], ["a"]],
    ["download time before a Unix time in milliseconds", [cond("downloadTime", "less", "1709632801000")], ["b"]],
    ["relink needed", [cond("relinkNeeded", "equals", "需要重链")], ["d"]],
    ["every condition must hold", [cond("platform", "equals", "抖音"), cond("sequence", "greater", "1")], ["c"]],
  ])("%s", (_name, conditions, expected) => {
    expect(ids(applyFilters(records, conditions))).toEqual(expected);
  });

  it("offers distinct values with counts, numbers in numeric order", () => {
    const many = [rec("1", { sequenceNumber: 10 }), rec("2", { sequenceNumber: 9 }), rec("3", { sequenceNumber: 10 })];
    expect(availableValues(many, "sequence")).toEqual([
      { value: "9", count: 1 },
      { value: "10", count: 2 },
    ]);
    expect(availableValues([rec("1", { platform: "抖音" }), rec("2", { platform: "哔哩哔哩" }), rec("3")], "platform")).toEqual([
      { value: "哔哩哔哩", count: 1 },
      { value: "抖音", count: 1 },
    ]);
    expect(availableValues([], "relinkNeeded").map((v) => v.value)).toEqual(["需要重链", "正常"]);
  });

  it("starts a new condition on 文件序号 with the first value", () => {
    expect(newCondition("n", records)).toEqual({ id: "n", field: "sequence", operator: "equals", value: "1" });
  });

  it.each<[string, FilterCondition, { field?: string; operator?: FilterOperator }, FilterCondition]>([
    ["a text operator on a numeric field falls back", cond("platform", "contains", "抖"), { field: "sequence" }, cond("sequence", "equals", "1")],
    ["equals keeps the first chosen value", cond("platform", "inSet", joinValues(["抖音", "快手"])), { operator: "equals" }, cond("platform", "equals", "抖音")],
    ["chosen values the field lacks are dropped", cond("platform", "inSet", joinValues(["微博", "快手"])), {}, cond("platform", "inSet", "快手")],
    ["nothing left falls back to the first value (pinyin order)", cond("platform", "equals", "微博"), {}, cond("platform", "equals", "抖音")],
    ["the operator stays when allowed", cond("sequence", "greater", "2"), { field: "likeCount" }, cond("likeCount", "greater", "")],
    ["inSet keeps the values still offered", cond("platform", "equals", "快手"), { operator: "inSet" }, cond("platform", "inSet", "快手")],
  ])("%s", (_name, start, change, expected) => {
    expect(changeCondition(start, change, records)).toEqual(expected);
  });

  it("ordinary filter: one value → equals, several → inSet, all → no condition", () => {
    const all = ["抖音", "快手"];
    expect(applyOrdinaryChoice([], "platform", ["抖音"], all, "x")).toEqual([cond("platform", "equals", "抖音")].map((c) => ({ ...c, id: "x" })));
    expect(applyOrdinaryChoice([cond("sequence", "equals", "1"), cond("platform", "equals", "抖音")], "platform", ["快手", "抖音"], [...all, "其他"], "y")).toEqual([
      cond("sequence", "equals", "1"),
      { id: "y", field: "platform", operator: "inSet", value: "快手\u001f抖音" },
    ]);
    expect(applyOrdinaryChoice([cond("platform", "equals", "抖音")], "platform", all, all, "z")).toEqual([]);
  });
});

describe("inline edit checks", () => {
  const record = rec("r", { likeCount: 5, publishTime: "2024-03-05 08:09:10", remark: "旧", customFieldValues: { custom1: "a" } });
  it.each([
    ["likeCount", "12", { kind: "save", value: "12" }],
    ["likeCount", " 5 ", { kind: "unchanged" }],
    ["likeCount", "", { kind: "save", value: "" }],
    ["likeCount", "-1", { kind: "refused", error: "数值字段只接受非负整数或空值" }],
    ["likeCount", "1.5", { kind: "refused", error: "数值字段只接受非负整数或空值" }],
    ["likeCount", "9007199254740991", { kind: "save", value: "9007199254740991" }],
    ["likeCount", "9007199254740992", { kind: "refused", error: "数值过大，请输入有效的非负整数" }],
    ["likeCount", "0007", { kind: "save", value: "7" }],
    ["publishTime", "2024-03-05", { kind: "save", value: "2024-03-05 00:00:00" }],
    ["publishTime", "2024-03-05 08:09", { kind: "save", value: "2024-03-05 08:09:00" }],
    ["publishTime", "2024-03-05T08:09:10", { kind: "unchanged" }],
    ["publishTime", "2024/03/05", { kind: "refused", error: "发布时间格式无效，请使用有效的日期和时间" }],
    ["publishTime", "2023-02-29 10:00", { kind: "refused", error: "发布时间无效，请检查年月日和时间" }],
    ["publishTime", "2024-03-05 24:00", { kind: "refused", error: "发布时间无效，请检查年月日和时间" }],
    ["remark", "  新  ", { kind: "save", value: "新" }],
    ["remark", " 旧 ", { kind: "unchanged" }],
    ["custom1", " a ", { kind: "save", value: " a " }],
  ])("%s ← %j", (column, typed, expected) => {
    expect(checkEdit(record, column, typed)).toEqual(expected);
  });

  it("builds the command arguments and the shown record", () => {
    expect(updateArgs(record, "author", "甲")).toEqual({ id: "r", authorNickname: "甲" });
    expect(updateArgs(record, "custom2", "x")).toEqual({ id: "r", customFieldPatch: { custom2: "x" } });
    expect(editedRecord(record, "likeCount", "7").likeCount).toBe(7);
    expect(editedRecord(record, "custom2", "x").customFieldValues).toEqual({ custom1: "a", custom2: "x" });
  });
});

describe("selection", () => {
  const order = ["a", "b", "c", "d", "e"];
  const run = (steps: Array<[string, { shift?: boolean; toggle?: boolean }]>) =>
    steps.reduce((sel, [id, mods]) => clickSelection(sel, id, mods, order), EmptySelection);
  it.each<[string, Array<[string, { shift?: boolean; toggle?: boolean }]>, string[], boolean]>([
    ["a click selects one", [["b", {}]], ["b"], false],
    ["Shift selects the range from the anchor", [["b", {}], ["d", { shift: true }]], ["b", "c", "d"], true],
    ["Shift backwards", [["d", {}], ["b", { shift: true }]], ["b", "c", "d"], true],
    ["Ctrl toggles one", [["a", {}], ["c", { toggle: true }], ["e", { toggle: true }]], ["a", "c", "e"], true],
    ["Ctrl toggles off", [["a", {}], ["c", { toggle: true }], ["a", { toggle: true }]], ["c"], true],
    ["Ctrl+Shift adds a range", [["a", {}], ["c", { toggle: true }], ["e", { shift: true, toggle: true }]], ["a", "c", "d", "e"], true],
    ["a first Ctrl click selects its record", [["c", { toggle: true }]], ["c"], true],
    ["Ctrl on the one selected record keeps it while entering multi-select", [["b", {}], ["b", { toggle: true }]], ["b"], true],
  ])("%s", (_name, steps, expected, multi) => {
    const sel = run(steps);
    expect([...sel.ids].sort()).toEqual(expected);
    expect(sel.multi).toBe(multi);
  });

  type Key = { step: number; shift?: boolean };
  it.each<[string, Array<[string, { shift?: boolean; toggle?: boolean }]>, Key[], string[], string | null, boolean]>([
    ["Down from nothing selects the first record", [], [{ step: 1 }], ["a"], "a", false],
    ["Up from nothing selects the last record", [], [{ step: -1 }], ["e"], "e", false],
    ["Down moves the one selected record", [["b", {}]], [{ step: 1 }, { step: 1 }], ["d"], "d", false],
    ["Up stops at the first record", [["b", {}]], [{ step: -1 }, { step: -1 }], ["a"], "a", false],
    ["Down stops at the last record", [["e", {}]], [{ step: 1 }], ["e"], "e", false],
    ["Home and End", [["c", {}]], [{ step: Infinity }], ["e"], "e", false],
    ["Shift+Down extends from the anchor", [["b", {}]], [{ step: 1, shift: true }, { step: 1, shift: true }], ["b", "c", "d"], "d", true],
    ["Shift+Up after Shift+Down shrinks the range", [["b", {}]], [{ step: 1, shift: true }, { step: 1, shift: true }, { step: -1, shift: true }], ["b", "c"], "c", true],
    ["in multi-select a plain arrow moves only the current record", [["a", {}], ["c", { toggle: true }]], [{ step: 1 }], ["a", "c"], "d", true],
  ])("%s", (_name, clicks, keys, expected, current, multi) => {
    const clicked = run(clicks);
    const sel = keys.reduce((each, key) => moveCurrent(each, order, key.step, key.shift === true), clicked);
    expect({ ids: [...sel.ids].sort(), current: sel.current, multi: sel.multi }).toEqual({ ids: expected, current, multi });
  });

  it("arrows leave an empty list alone", () => {
    expect(moveCurrent(EmptySelection, [], 1, false)).toBe(EmptySelection);
  });

  it("drops records that leave the list after a filter change", () => {
    const sel = run([["a", {}], ["c", { shift: true }]]);
    const pruned = pruneSelection(sel, new Set(["a", "b", "d"]));
    expect([...pruned.ids]).toEqual(["a", "b"]);
    expect(pruned.current).toBeNull();
    expect(pruneSelection(pruned, new Set(order))).toBe(pruned);
  });

  it("menus act on the selection when the record is in it", () => {
    const sel = run([["a", {}], ["c", { toggle: true }]]);
    expect(targetIds(sel, "c", order)).toEqual(["a", "c"]);
    expect(targetIds(sel, "e", order)).toEqual(["e"]);
  });
});

describe("icon grid", () => {
  it.each([
    [{ completedIconGridCardSize: "medium", completedIconGridSpacing: 12, completedIconGridCoverAspectRatio: "portraitThreeFour" }, 800, { cardWidth: 144, imageHeight: 192, columns: 5, rowHeight: 324, spacing: 12 }],
    [{ completedIconGridCardSize: "extraLarge", completedIconGridSpacing: 8, completedIconGridCoverAspectRatio: "landscapeSixteenNine" }, 100, { cardWidth: 184, imageHeight: 104, columns: 1, rowHeight: 232, spacing: 8 }],
    [{ completedIconGridCardSize: "small", completedIconGridSpacing: 40, completedIconGridCoverAspectRatio: "portraitNineSixteen" }, 600, { cardWidth: 128, imageHeight: 228, columns: 4, rowHeight: 372, spacing: 24 }],
  ])("%j in %s px", (settings, width, expected) => {
    expect(gridGeometry(settings, width)).toEqual(expected);
  });

  it("writes the status line", () => {
    expect(
      gridStatusLine({
        completedIconGridImageSourceMode: "videoFirstFrame",
        completedIconGridCoverAspectRatio: "landscapeFourThree",
        completedIconGridImageMode: "fit",
        completedGroupMode: "duration",
        completedSortMode: "likeCountHighest",
        completedIconGridPrimaryField: "author",
        completedIconGridMetricFields: ["likeCount", "playCount"],
        completedIconGridVideoParameterFields: [],
        completedIconGridField4: "publishText",
        completedIconGridField5: "none",
        completedIconGridField6: "remark",
      }),
    ).toBe("显示：视频首帧模式  比例：4:3  图片：适应  分组：按视频时长分组  排序：点赞数：高到低  字段：作者昵称+平台 / 点赞+播放量 / 视频参数(无) / 发布文案 / 备注");
  });

  it("refuses a fourth metric", () => {
    expect(toggleLimited(["likeCount", "playCount", "shareCount"], "commentCount")).toBe("最多选择 3 个字段");
    expect(toggleLimited(["likeCount", "playCount", "shareCount"], "playCount")).toEqual(["likeCount", "shareCount"]);
  });
});

describe("preview documents", () => {
  it.each<[string, VideoItem, string, string[], string | null]>([
    ["OCR-only record opens on OCR", rec("r", { ocrText: "字幕" }), "", ["ocrSubtitle"], "ocrSubtitle"],
    ["empty subtitle file: no SRT button", rec("r", { transcriptText: "说", transcriptSource: "srtSubtitle" }), "  ", ["speech"], "speech"],
    ["SRT chosen through the hidden key", rec("r", { transcriptText: "说", customFieldValues: { __transcriptSource: "srt" } }), "字幕", ["speech", "srtSubtitle"], "srtSubtitle"],
    [
      "creative document chosen",
      rec("r", { transcriptText: "说", customFieldValues: { __transcriptSource: "creative", __selectedCreativeTranscriptIndex: "2", __creativeTranscriptMarkdown: "一", "__creativeTranscriptMarkdown.2": "二", "__creativeTranscriptName.2": "改写" } }),
      "",
      ["speech", "creative.1", "creative.2"],
      "creative.2",
    ],
    ["nothing at all", rec("r"), "", [], null],
    ["an empty creative slot counted by the workspace", rec("r", { customFieldValues: { __creativeTranscriptCount: "1" } }), "", ["creative.1"], null],
  ])("%s", (_name, record, srt, expectedIds, chosen) => {
    const docs = previewDocuments(record, srt);
    expect(docs.map((d) => d.id)).toEqual(expectedIds);
    expect(chosenDocumentId(record, docs)).toBe(chosen);
  });

  it("names creative documents by default", () => {
    const docs = previewDocuments(rec("r", { customFieldValues: { "__creativeTranscriptMarkdown.3": "三", __creativeTranscriptCount: "3" } }), "");
    expect(docs.map((d) => d.title)).toEqual(["文稿一", "文稿二", "文稿三"]);
  });

  it("saves a choice with its hidden keys", () => {
    expect(chooseDocumentArgs("r", "creative.3")).toEqual({
      id: "r",
      transcriptSource: "creative",
      customFieldPatch: { __transcriptSource: "creative", __selectedCreativeTranscriptIndex: "3", __transcriptStorageSchema: "markdownTripleV2" },
    });
  });

  it.each([
    [null, 0.5],
    ["abc", 0.5],
    ["0.1", 0.22],
    ["0.9", 0.72],
    ["0.6", 0.6],
  ])("split ratio %j reads %s", (stored, expected) => {
    expect(readSplitRatio(stored)).toBe(expected);
  });

  it("clamps dragging and keeps both parts at their minimum", () => {
    expect(dragSplitRatio(Number.NaN)).toBe(0.42);
    expect(dragSplitRatio(0.95)).toBe(0.72);
    expect(splitSizes(0.22, 500, false)).toEqual({ list: 160, pane: 340 });
    expect(splitSizes(0.72, 1000, true)).toEqual({ list: 680, pane: 320 });
  });

  it("forgets the oldest of 64 cached records", () => {
    const cache = new LimitedCache<number>(64);
    for (let i = 0; i < 65; i += 1) cache.set(`k${i}`, i);
    expect(cache.size).toBe(64);
    expect(cache.get("k0")).toBeUndefined();
    expect(cache.get("k64")).toBe(64);
  });
});
