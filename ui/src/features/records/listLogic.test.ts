// @vitest-environment node
import { describe, expect, it } from "vitest";
import { CompletedColumnKeys, SortModes, type SortMode } from "../../state/settingsNormalizer";
import { columnWidth, fittedWidth, insertColumnAfter, moveColumn, visibleColumns } from "./columns";
import { durationBucket, groupRecords, secondsLabel } from "./grouping";
import type { VideoItem } from "./recordTypes";
import { makeRecord, type RecordFields } from "./testRecords";
import { matchesSearch, searchRecords } from "./search";
import { headerArrow, headerClickSort, sortKey, sortRecords, SortTable, TextSortFields, textRanks } from "./sorting";

const rec = (id: string, fields: RecordFields = {}): VideoItem => makeRecord(id, fields);
const ids = (records: VideoItem[]) => records.map((r) => r.id);

describe("search", () => {
  const records = [
    rec("bili-platform", { platform: "哔哩哔哩", title: "甲" }),
    rec("bili-short", { platform: "未知", shareLink: "https://b23.tv/AbC" }),
    rec("douyin", { platform: "抖音", title: "做饭 bilibili 教程", transcriptText: "大家好" }),
    rec("ocr", { platform: "抖音", ocrText: "画面字幕内容", transcriptSource: "ocr", transcriptText: "语音内容" }),
    rec("custom", { customFieldValues: { custom1: "客户甲", __transcriptRichHTML: "<p>隐藏</p>", __ocrSubtitleText: "藏" } }),
    rec("tags", { tags: ["美食", "Vlog"], remark: "重点" }),
  ];
  it.each([
    ["", ["bili-platform", "bili-short", "douyin", "ocr", "custom", "tags"]],
    ["b站", ["bili-platform", "bili-short"]],
    [" B 站 ", ["bili-platform", "bili-short"]],
    ["bilibili", ["bili-platform", "bili-short"]],
    ["哔哩哔哩", ["bili-platform", "bili-short"]],
    ["b", ["bili-platform", "bili-short"]],
    ["大家", ["douyin"]],
    ["画面字幕", ["ocr"]],
    ["语音内容", []],
    ["客户", ["custom"]],
    ["隐藏", []],
    ["vlog", ["tags"]],
    ["重点", ["tags"]],
    ["b23.tv", ["bili-short"]],
  ])("%j", (query, expected) => {
    expect(ids(searchRecords(records, query))).toEqual(expected);
  });

  it("does not match across the end of one field and the start of the next", () => {
    expect(matchesSearch(rec("x", { title: "ab", fileName: "cd" }), "bc")).toBe(false);
    expect(matchesSearch(rec("x", { publishText: "ab", transcriptText: "cd", remark: "ef" }), "bc")).toBe(false);
    expect(matchesSearch(rec("x", { publishText: "ab", transcriptText: "cd", remark: "ef" }), "de")).toBe(false);
  });

  it.each([
    ["an upper-case transcript, a lower-case query", "今天的 VLOG 教程", "vlog", true],
    ["an upper-case query", "今天的 vlog 教程", "VLOG", true],
    ["a letter that lower-cases to two", "İstanbul 游记", "i̇stanbul", true],
    ["a Chinese transcript", "大家好欢迎来到我的频道", "欢迎来到", true],
    ["text that is not there", "大家好", "再见", false],
  ])("finds the transcript: %s", (_name, transcriptText, query, found) => {
    expect(matchesSearch(rec("x", { transcriptText }), query)).toBe(found);
  });

  it("reads a changed record afresh (a new object), not the cached text", () => {
    const before = rec("x", { remark: "旧" });
    expect(matchesSearch(before, "新")).toBe(false);
    const after = { ...before, remark: "新" };
    expect(matchesSearch(after, "新")).toBe(true);
  });
});

describe("sorting", () => {
  it("has a table entry for every stored sort mode", () => {
    expect(Object.keys(SortTable).sort()).toEqual([...SortModes].sort());
  });

  const names = [rec("a", { fileName: "视频10" }), rec("b", { fileName: "视频9" }), rec("c", { fileName: "阿" }), rec("d", { fileName: "Zed" })];
  it.each<[SortMode, string[]]>([
    // Pinyin order puts 阿 (a) and 视频 (shi) before Zed; 视频9 before 视频10.
    ["fileNameAZ", ["c", "b", "a", "d"]],
    ["fileNameZA", ["d", "a", "b", "c"]],
    ["none", ["a", "b", "c", "d"]],
  ])("%s on file names", (mode, expected) => {
    expect(ids(sortRecords(names, mode))).toEqual(expected);
  });

  const resolutions = [
    rec("hd", { resolutionText: "1280x720" }),
    rec("none", { resolutionText: "未知" }),
    rec("fhd", { resolutionText: "1920×1080" }),
    rec("custom", { customFieldValues: { resolution: "720*1280" } }),
    rec("blank", {}),
    rec("4k", { resolutionText: "3840 x 2160" }),
  ];
  it.each<[SortMode, string[]]>([
    ["resolutionLowest", ["none", "blank", "hd", "custom", "fhd", "4k"]],
    ["resolutionHighest", ["4k", "fhd", "hd", "custom", "none", "blank"]],
  ])("%s puts records without a size first when ascending, ties in library order", (mode, expected) => {
    expect(ids(sortRecords(resolutions, mode))).toEqual(expected);
  });

  const ties = [rec("1", { likeCount: 5 }), rec("2", { likeCount: 9 }), rec("3", { likeCount: 5 }), rec("4", { likeCount: "5" }), rec("5", {})];
  it.each<[SortMode, string[]]>([
    ["likeCountHighest", ["2", "1", "3", "4", "5"]],
    ["likeCountLowest", ["5", "1", "3", "4", "2"]],
  ])("%s keeps equal values in library order", (mode, expected) => {
    expect(ids(sortRecords(ties, mode))).toEqual(expected);
  });

  it.each<[SortMode, VideoItem[], string[]]>([
    ["downloadTimeNewest", [rec("old", { downloadTime: "2023-01-01" }), rec("new", { sequenceDate: "2024-05-01" }), rec("none")], ["new", "old", "none"]],
    ["publishTimeOldest", [rec("b", { publishTime: "2024年5月1日" }), rec("a", { publishTime: "1700000000" })], ["a", "b"]],
    ["durationLongest", [rec("s", { durationSeconds: 3 }), rec("l", { durationSeconds: 300 })], ["l", "s"]],
    ["fileSizeSmallest", [rec("big", { fileSizeBytes: 9e9 }), rec("small", { fileSizeBytes: 10 })], ["small", "big"]],
    ["transcriptCharCountHighest", [rec("few", { transcriptText: "一" }), rec("many", { ocrText: "一二三" })], ["many", "few"]],
    ["sequenceDescending", [rec("1", { sequenceNumber: 1 }), rec("none"), rec("3", { sequenceNumber: 3 })], ["3", "1", "none"]],
    ["platformAZ", [rec("y", { platform: "抖音" }), rec("b", { platform: "哔哩哔哩" })], ["b", "y"]],
    ["contentTypeAZ", [rec("t", { contentType: "图文" }), rec("u", {})], ["t", "u"]],
    ["authorZA", [rec("a", { authorNickname: "阿" }), rec("z", { authorNickname: "张" })], ["z", "a"]],
  ])("%s", (mode, records, expected) => {
    expect(ids(sortRecords(records, mode))).toEqual(expected);
  });

  // The whole list's collation ranks give the collator's own order, ties included, for any part of it.
  const mixed = [
    rec("1", { fileName: "视频10", platform: "抖音", authorNickname: "Echo", contentType: "图文" }),
    rec("2", { fileName: "视频9", platform: "B站", authorNickname: "阿青" }),
    rec("3", { fileName: "同名", platform: "抖音", authorNickname: "echo", contentType: "口播" }),
    rec("4", { fileName: "Zed", platform: "小红书", authorNickname: "张三", contentType: "图文" }),
    rec("5", { fileName: "同名", platform: "快手" }),
    rec("6", { fileName: "阿", platform: "b站", authorNickname: "老周", contentType: "口播" }),
  ];
  const textModes = (Object.keys(SortTable) as SortMode[]).filter((mode) => TextSortFields.includes(SortTable[mode].field));
  it.each(textModes)("%s through the list's ranks matches the collator, on the list and a part of it", (mode) => {
    const part = [mixed[4], mixed[0], mixed[2], mixed[5]];
    expect(ids(sortRecords(mixed, mode, mixed))).toEqual(ids(sortRecords(mixed, mode)));
    expect(ids(sortRecords(part, mode, mixed))).toEqual(ids(sortRecords(part, mode)));
    // A record the ranks do not know sends the whole sort back to the collator.
    const stranger = rec("7", { fileName: "视频1", platform: "视频号", authorNickname: "木子", contentType: "教程" });
    expect(ids(sortRecords([...part, stranger], mode, mixed))).toEqual(ids(sortRecords([...part, stranger], mode)));
  });

  it("ranks keys the collator finds equal alike, and makes them once per list", () => {
    const ranks = textRanks(mixed, "fileName");
    expect(ranks.get("同名")).toBeDefined();
    expect(ranks.get("视频9")).toBeLessThan(ranks.get("视频10")!);
    expect(textRanks(mixed, "fileName")).toBe(ranks);
    expect(textRanks([...mixed], "fileName")).not.toBe(ranks);
    expect(textRanks(mixed, "author").get("echo")).toBeDefined(); // "Echo" and "echo" are one key
    expect(ids(sortRecords(mixed, "fileNameZA", mixed)).filter((id) => id === "3" || id === "5")).toEqual(["3", "5"]);
  });

  it("computes a record's sort key once per record object", () => {
    const record = rec("x", { likeCount: 1 });
    expect(sortKey(record, "likeCount")).toBe(1);
    (record as { likeCount: number }).likeCount = 99; // a mutated object is not a new version
    expect(sortKey(record, "likeCount")).toBe(1);
    expect(sortKey({ ...record }, "likeCount")).toBe(99);
  });

  it("keeps each field's key apart: every field asked in turn gives what a fresh record gives", () => {
    const fields = [...new Set(Object.values(SortTable).map((entry) => entry.field))];
    const record = rec("k", {
      likeCount: 1, commentCount: 2, shareCount: 3, favoriteCount: 4, playCount: 5, durationSeconds: 6,
      fileSizeBytes: 7, sequenceNumber: 8, fileName: "文件", platform: "抖音", authorNickname: "作者",
      contentType: "类型", resolutionText: "1080x1920", transcriptText: "十个字的文稿内容在此",
      publishTime: "2024-01-02 03:04:05", downloadTime: "2024-02-03 04:05:06",
    });
    const kept = fields.map((field) => sortKey(record, field));
    expect(fields.map((field) => sortKey(record, field))).toEqual(kept);
    expect(fields.map((field) => sortKey({ ...record }, field))).toEqual(kept);
    expect(new Set(kept.filter((key) => key !== 0 && key !== "")).size).toBe(fields.length - 1); // "none" aside
  });

  it.each<[SortMode, string, SortMode, string]>([
    ["none", "likeCount", "likeCountHighest", "↓"],
    ["likeCountHighest", "likeCount", "likeCountLowest", "↑"],
    ["none", "fileName", "fileNameAZ", "↑"],
    ["fileNameAZ", "fileName", "fileNameZA", "↓"],
    ["fileNameAZ", "sequence", "sequenceDescending", "↓"],
    ["none", "videoDuration", "durationShortest", "↑"],
  ])("from %s a click on %s gives %s", (current, column, next, arrow) => {
    const mode = headerClickSort(current, column as never);
    expect(mode).toBe(next);
    expect(headerArrow(mode, column)).toBe(arrow);
    expect(headerArrow(mode, "platform")).toBe("↕");
  });
});

describe("grouping", () => {
  const bounds = (b1: number, b2: number, b3: number, b4: number) => ({
    completedDurationGroupShortUpperBound: b1,
    completedDurationGroupMediumShortUpperBound: b2,
    completedDurationGroupMediumUpperBound: b3,
    completedDurationGroupLongUpperBound: b4,
  });
  it.each([
    [bounds(60, 180, 300, 600), 30, "短视频（1分钟以内）"],
    [bounds(60, 180, 300, 600), 60, "中短视频（1分钟-3分钟）"],
    [bounds(60, 180, 300, 600), 299, "中视频（3分钟-5分钟）"],
    [bounds(60, 180, 300, 600), 599, "长视频（5分钟-10分钟）"],
    [bounds(60, 180, 300, 600), 600, "超长视频（10分钟以上）"],
    [bounds(60, 180, 300, 600), 0, "无时长"],
    [bounds(0, 0, 0, 0), 0.5, "短视频（1秒以内）"],
    [bounds(0, 0, 0, 0), 5, "超长视频（1秒以上）"],
    [bounds(90, 30, 200, 100), 95, "中视频（1分30秒-3分20秒）"],
  ])("bounds %j, %s s → %s", (settings, seconds, expected) => {
    expect(durationBucket(rec("x", { durationSeconds: seconds }), settings)).toBe(expected);
  });

  it.each([
    [59, "59秒"],
    [120, "2分钟"],
    [125, "2分5秒"],
  ])("%s seconds read %s", (seconds, label) => {
    expect(secondsLabel(seconds)).toBe(label);
  });

  const now = new Date(2024, 5, 15, 10).getTime();
  const day = (offset: number) => {
    const d = new Date(2024, 5, 15 - offset, 23, 0);
    return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")} 23:00:00`;
  };
  it("orders date buckets by age and keeps the sort order inside each", () => {
    const records = [
      rec("old", { downloadTime: day(40) }),
      rec("today1", { downloadTime: day(0) }),
      rec("week", { downloadTime: day(3) }),
      rec("none", {}),
      rec("yesterday", { sequenceDate: day(1) }),
      rec("today2", { downloadTime: day(0) }),
      rec("month", { downloadTime: day(12) }),
    ];
    const groups = groupRecords(records, "downloadDate", {}, now);
    expect(groups.map((g) => [g.title, ids(g.records)])).toEqual([
      ["今天", ["today1", "today2"]],
      ["昨天", ["yesterday"]],
      ["最近7天", ["week"]],
      ["最近30天", ["month"]],
      ["更早", ["old"]],
      ["无日期", ["none"]],
    ]);
  });

  it.each([
    ["likeCount", [rec("a", { likeCount: 5 }), rec("b", { likeCount: 150 }), rec("c"), rec("d", { likeCount: 20000 }), rec("e", { likeCount: 5000 })], [["0-99", ["a"]], ["100-999", ["b"]], ["1000-9999", ["e"]], ["10000以上", ["d"]], ["无数据", ["c"]]]],
    ["contentType", [rec("a", { contentType: " 图文 " }), rec("b")], [["图文", ["a"]], ["未分类", ["b"]]]],
    ["remark", [rec("a"), rec("b", { remark: "看" })], [["看", ["b"]], ["无备注", ["a"]]]],
    ["author", [rec("a", { authorNickname: "张三" }), rec("b", { authorNickname: "阿九" }), rec("c")], [["-", ["c"]], ["阿九", ["b"]], ["张三", ["a"]]]],
    ["none", [rec("a"), rec("b")], [["全部视频", ["a", "b"]]]],
  ] as const)("%s", (mode, records, expected) => {
    const settings = { completedMetricGroupLowUpperBound: 100, completedMetricGroupMediumUpperBound: 1000, completedMetricGroupHighUpperBound: 10000 };
    expect(groupRecords([...records], mode, settings, now).map((g) => [g.title, ids(g.records)])).toEqual(expected);
  });
});

describe("columns", () => {
  it.each([
    ["defaults show the built-in columns", {}, CompletedColumnKeys.filter((k) => !k.startsWith("custom"))],
    [
      "a titled custom column appears, a cleared one does not",
      { completedColumnTitleOverrides: { custom2: "客户", custom3: "  " }, completedListFieldPresets: [{ id: "preset1", columnOrder: ["custom2", "custom3", "remark"], hiddenColumns: [] }] },
      ["custom2", "remark", ...CompletedColumnKeys.filter((k) => !k.startsWith("custom") && k !== "remark")],
    ],
    [
      "the publish-text switch hides its column",
      { completedListHidePublishText: true, completedListActiveFieldPresetID: "preset2" },
      ["downloadTime", "videoDuration", "cover", "postCover", "platform", "author", "likeCount", "commentCount", "shareCount", "favoriteCount", "playCount", "publishTime"],
    ],
    ["an unknown preset id means the first preset", { completedListActiveFieldPresetID: "preset9" }, CompletedColumnKeys.filter((k) => !k.startsWith("custom"))],
  ])("%s", (_name, settings, expected) => {
    expect(visibleColumns(settings)).toEqual(expected);
  });

  it.each([
    [{ fileName: 300 }, "fileName", 300],
    [{ fileName: 10 }, "fileName", 56],
    [{ fileName: 9000 }, "fileName", 720],
    [{ fileName: "250" }, "fileName", 250],
    [{ fileName: "宽" }, "fileName", 210],
    [{}, "playCount", 78],
    [{}, "nonsense", 120],
  ])("widths %j: %s is %s px", (widths, key, expected) => {
    expect(columnWidth({ completedListColumnWidths: widths }, key)).toBe(expected);
  });

  it("fits a column to its widest text plus the sort arrow's room", () => {
    const measure = (text: string) => text.length * 12;
    expect(fittedWidth("likeCount", "点赞", ["1", "123456"], measure)).toBe(72 + 42);
    expect(fittedWidth("remark", "备注", ["短"], measure)).toBe(56);
    expect(fittedWidth("remark", "备注", ["x".repeat(100)], measure)).toBe(720);
    expect(fittedWidth("cover", "视频首帧", ["/a/very/long/path.jpg"], measure)).toBe(56);
  });
});

describe("column order", () => {
  it.each([
    [["a", "b", "c", "d"], "a", "c", ["b", "c", "a", "d"]],
    [["a", "b", "c", "d"], "d", "b", ["a", "d", "b", "c"]],
    [["a", "b", "c", "d"], "b", "b", ["a", "b", "c", "d"]],
    [["a", "b", "c", "d"], "x", "b", ["a", "b", "c", "d"]],
  ])("moving in %j: %s onto %s", (order, active, over, expected) => {
    expect(moveColumn(order, active, over)).toEqual(expected);
  });

  it("inserts a hidden column right after the clicked one and shows it", () => {
    const preset = { id: "preset1", name: "n", note: "", columnOrder: ["fileName", "remark", "platform", "author"], hiddenColumns: ["remark", "author"] };
    expect(insertColumnAfter(preset, "platform", "remark")).toEqual({
      ...preset,
      columnOrder: ["fileName", "platform", "remark", "author"],
      hiddenColumns: ["author"],
    });
  });
});
