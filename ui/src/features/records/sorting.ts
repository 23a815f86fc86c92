// The 33 sort modes. Sort keys are computed once per record object and kept until the record changes
// (a changed record arrives as a new object); one collator serves every text comparison.

import type { SortMode } from "../../state/settingsNormalizer";
import { cellText, countOf, customValue, downloadTimeText, readNumber, readTimeMs, transcriptCharCount } from "./recordFields";
import type { VideoItem } from "./recordTypes";

export type SortField =
  | "none"
  | "downloadTime"
  | "publishTime"
  | "videoDuration"
  | "likeCount"
  | "commentCount"
  | "shareCount"
  | "favoriteCount"
  | "playCount"
  | "fileName"
  | "platform"
  | "author"
  | "contentType"
  | "fileSize"
  | "resolution"
  | "transcriptCharCount"
  | "sequence";

export interface SortEntry {
  field: SortField;
  descending: boolean;
  label: string;
}

const row = (field: SortField, descending: boolean, label: string): SortEntry => ({ field, descending, label });

export const SortTable: Record<SortMode, SortEntry> = {
  none: row("none", false, "无"),
  downloadTimeNewest: row("downloadTime", true, "下载时间：新到旧"),
  downloadTimeOldest: row("downloadTime", false, "下载时间：旧到新"),
  publishTimeNewest: row("publishTime", true, "发布时间：新到旧"),
  publishTimeOldest: row("publishTime", false, "发布时间：旧到新"),
  durationShortest: row("videoDuration", false, "视频时长：短到长"),
  durationLongest: row("videoDuration", true, "视频时长：长到短"),
  likeCountHighest: row("likeCount", true, "点赞数：高到低"),
  likeCountLowest: row("likeCount", false, "点赞数：低到高"),
  commentCountHighest: row("commentCount", true, "评论数：高到低"),
  commentCountLowest: row("commentCount", false, "评论数：低到高"),
  shareCountHighest: row("shareCount", true, "分享数：高到低"),
  shareCountLowest: row("shareCount", false, "分享数：低到高"),
  favoriteCountHighest: row("favoriteCount", true, "收藏数：高到低"),
  favoriteCountLowest: row("favoriteCount", false, "收藏数：低到高"),
  playCountHighest: row("playCount", true, "播放量：高到低"),
  playCountLowest: row("playCount", false, "播放量：低到高"),
  fileNameAZ: row("fileName", false, "文件名：A-Z"),
  fileNameZA: row("fileName", true, "文件名：Z-A"),
  platformAZ: row("platform", false, "平台：A-Z"),
  platformZA: row("platform", true, "平台：Z-A"),
  authorAZ: row("author", false, "作者昵称：A-Z"),
  authorZA: row("author", true, "作者昵称：Z-A"),
  contentTypeAZ: row("contentType", false, "类型：A-Z"),
  contentTypeZA: row("contentType", true, "类型：Z-A"),
  fileSizeLargest: row("fileSize", true, "文件大小：大到小"),
  fileSizeSmallest: row("fileSize", false, "文件大小：小到大"),
  resolutionHighest: row("resolution", true, "视频分辨率：高到低"),
  resolutionLowest: row("resolution", false, "视频分辨率：低到高"),
  transcriptCharCountHighest: row("transcriptCharCount", true, "字数：多到少"),
  transcriptCharCountLowest: row("transcriptCharCount", false, "字数：少到多"),
  sequenceAscending: row("sequence", false, "视频编号：小到大"),
  sequenceDescending: row("sequence", true, "视频编号：大到小"),
};

// Pinyin order for Chinese, numbers inside texts compared by value ("视频9" before "视频10").
export const collator = new Intl.Collator("zh-Hans-CN", { numeric: true });

export function sortModeOf(value: unknown): SortMode {
  return typeof value === "string" && Object.prototype.hasOwnProperty.call(SortTable, value) ? (value as SortMode) : "none";
}

export function sortModeFor(field: SortField, descending: boolean): SortMode {
  for (const [mode, entry] of Object.entries(SortTable) as Array<[SortMode, SortEntry]>) {
    if (entry.field === field && entry.descending === descending) return mode;
  }
  return "none";
}

const FirstClickDescending = new Set<SortField>([
  "downloadTime", "publishTime", "fileSize", "resolution", "transcriptCharCount", "playCount", "likeCount",
  "commentCount", "shareCount", "favoriteCount", "sequence",
]);

export function isSortField(column: string): column is SortField {
  return column !== "none" && Object.values(SortTable).some((entry) => entry.field === column);
}

// A header click: a new column starts in its natural direction, the active column flips.
export function headerClickSort(current: SortMode, column: SortField): SortMode {
  const active = SortTable[current];
  if (active.field === column) return sortModeFor(column, !active.descending);
  return sortModeFor(column, FirstClickDescending.has(column));
}

export function headerArrow(current: SortMode, column: string): string {
  const active = SortTable[current];
  if (active.field !== column) return "↕";
  return active.descending ? "↓" : "↑";
}

const Resolution = /(\d{2,5})\s*[x×*]\s*(\d{2,5})/i;

export function resolutionPixels(record: VideoItem): number {
  for (const text of [record.resolutionText, customValue(record, "resolution"), customValue(record, "resolutionText")]) {
    const match = typeof text === "string" ? Resolution.exec(text) : null;
    if (match) return Number(match[1]) * Number(match[2]);
  }
  return 0;
}

function computeSortKey(record: VideoItem, field: SortField): number | string {
  switch (field) {
    case "sequence":
      return readNumber(record.sequenceNumber) ?? 0;
    case "downloadTime":
      return readTimeMs(downloadTimeText(record)) ?? 0;
    case "publishTime":
      return readTimeMs(record.publishTime) ?? 0;
    case "videoDuration":
      return readNumber(record.durationSeconds) ?? 0;
    case "fileSize":
      return readNumber(record.fileSizeBytes) ?? 0;
    case "resolution":
      return resolutionPixels(record);
    case "transcriptCharCount":
      return transcriptCharCount(record);
    case "likeCount":
    case "commentCount":
    case "shareCount":
    case "favoriteCount":
    case "playCount":
      return countOf(record, field) ?? 0;
    default:
      return cellText(record, field).toLowerCase();
  }
}

// Each field's place in a record's kept keys (every field has one: the type asks for all): a short
// array per record costs a fraction of a map per record, and ten thousand records keep every key once
// the page has been idle.
const FieldSlots: Readonly<Record<SortField, number>> = {
  none: 0,
  downloadTime: 1,
  publishTime: 2,
  videoDuration: 3,
  likeCount: 4,
  commentCount: 5,
  shareCount: 6,
  favoriteCount: 7,
  playCount: 8,
  fileName: 9,
  platform: 10,
  author: 11,
  contentType: 12,
  fileSize: 13,
  resolution: 14,
  transcriptCharCount: 15,
  sequence: 16,
};
const SlotCount = Object.keys(FieldSlots).length;

const keyCache = new WeakMap<VideoItem, (number | string | undefined)[]>();

export function sortKey(record: VideoItem, field: SortField): number | string {
  const slot = FieldSlots[field];
  let keys = keyCache.get(record);
  if (!keys) {
    keys = new Array<number | string | undefined>(SlotCount).fill(undefined);
    keyCache.set(record, keys);
  }
  let key = keys[slot];
  if (key === undefined) {
    key = computeSortKey(record, field);
    keys[slot] = key;
  }
  return key;
}

const AllSortFields = [...new Set(Object.values(SortTable).map((entry) => entry.field))].filter(
  (field): field is Exclude<SortField, "none"> => field !== "none",
);

// Makes every sort key of the record ahead of the first header click.
export function prepareSortKeys(record: VideoItem): void {
  for (const field of AllSortFields) sortKey(record, field);
}

export function compareKeys(a: number | string, b: number | string): number {
  if (typeof a === "number" && typeof b === "number") return a < b ? -1 : a > b ? 1 : 0;
  return collator.compare(String(a), String(b));
}

// Fields whose keys are texts in collation order.
export const TextSortFields: readonly SortField[] = ["fileName", "platform", "author", "contentType"];

const rankCache = new WeakMap<readonly VideoItem[], Map<SortField, Map<string, number>>>();

// Every text key of the list's records mapped to its place in collation order (keys the collator finds
// equal share one). Made once per list and field: sorting by numbers then costs a fraction of calling
// the collator on every comparison, and a header click reuses it until the list changes.
export function textRanks(all: readonly VideoItem[], field: SortField): Map<string, number> {
  let byField = rankCache.get(all);
  if (!byField) {
    byField = new Map();
    rankCache.set(all, byField);
  }
  let ranks = byField.get(field);
  if (!ranks) {
    const keys = [...new Set(all.map((record) => String(sortKey(record, field))))].sort(collator.compare);
    ranks = new Map();
    let rank = 0;
    keys.forEach((key, i) => {
      if (i > 0 && collator.compare(keys[i - 1], key) !== 0) rank += 1;
      ranks!.set(key, rank);
    });
    byField.set(field, ranks);
  }
  return ranks;
}

// A sorted copy. Equal values keep their order in `records` whichever the direction. `all`, the whole
// list `records` was taken from, lets text sorts reuse its collation ranks.
export function sortRecords(records: readonly VideoItem[], mode: SortMode, all?: readonly VideoItem[]): VideoItem[] {
  const entry = SortTable[mode];
  if (entry.field === "none") return [...records];
  let keyOf = (record: VideoItem): number | string => sortKey(record, entry.field);
  if (all && TextSortFields.includes(entry.field)) {
    const ranks = textRanks(all, entry.field);
    // A record outside `all` has no rank: the collator then decides for every record.
    if (records.every((record) => ranks.has(String(sortKey(record, entry.field))))) {
      keyOf = (record) => ranks.get(String(sortKey(record, entry.field)))!;
    }
  }
  const keyed = records.map((record, index) => ({ record, index, key: keyOf(record) }));
  const sign = entry.descending ? -1 : 1;
  keyed.sort((a, b) => sign * compareKeys(a.key, b.key) || a.index - b.index);
  return keyed.map((item) => item.record);
}
