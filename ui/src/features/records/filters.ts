// Filter conditions: the fields they test, the operators each field offers, how a record is tested,
// the values a field offers for choosing, and how a condition changes when its field or operator does.
// Conditions live only in the page; they are never saved.

import {
  activeTranscriptText,
  countOf,
  coverPathOf,
  customValue,
  firstFramePathOf,
  firstNonBlank,
  isVideoMissing,
  lastPathComponent,
  linkOf,
  readNumber,
  readTimeMs,
  textOf,
  transcriptCharCount,
  type CountKey,
} from "./recordFields";
import type { VideoItem } from "./recordTypes";
import { collator } from "./sorting";

export type FilterOperator =
  | "equals"
  | "notEquals"
  | "greater"
  | "greaterEqual"
  | "less"
  | "lessEqual"
  | "contains"
  | "notContains"
  | "inSet"
  | "isEmpty"
  | "isNotEmpty";

export const OperatorLabels: Record<FilterOperator, string> = {
  equals: "指定值",
  notEquals: "≠",
  greater: ">",
  greaterEqual: "≥",
  less: "<",
  lessEqual: "≤",
  contains: "包含",
  notContains: "不包含",
  inSet: "多选值",
  isEmpty: "为空",
  isNotEmpty: "不为空",
};

const NumericOperators: FilterOperator[] = [
  "equals", "inSet", "notEquals", "greater", "greaterEqual", "less", "lessEqual", "isEmpty", "isNotEmpty",
];
const TextOperators: FilterOperator[] = ["equals", "inSet", "notEquals", "contains", "notContains", "isEmpty", "isNotEmpty"];

export interface FilterField {
  key: string;
  title: string;
  numeric: boolean;
  value: (record: VideoItem) => string;
}

const field = (key: string, title: string, numeric: boolean, value: (record: VideoItem) => string): FilterField => ({
  key,
  title,
  numeric,
  value,
});

const count = (key: CountKey) => (record: VideoItem) => {
  const raw = record[key];
  return typeof raw === "string" ? raw : countOf(record, key) === null ? "" : String(countOf(record, key));
};

export const FilterFields: FilterField[] = [
  field("sequence", "文件序号", true, (r) => textOf(r.sequenceNumber)),
  field("downloadTime", "下载时间", true, (r) => firstNonBlank(r.downloadTime, r.sequenceDate)),
  field("videoDuration", "视频时长", true, (r) => textOf(r.durationSeconds)),
  field("platform", "平台名称", false, (r) => textOf(r.platform)),
  field("author", "作者昵称", false, (r) => textOf(r.authorNickname)),
  field("publishTime", "发布时间", false, (r) => textOf(r.publishTime)),
  field("publishText", "发布文案", false, (r) => textOf(r.publishText)),
  field("cover", "视频首帧", false, (r) => (firstFramePathOf(r) ? "有视频首帧" : "无视频首帧")),
  field("postCover", "封面图", false, (r) => (coverPathOf(r) ? "有封面图" : "无封面图")),
  field("resolution", "视频分辨率", false, (r) => textOf(r.resolutionText)),
  field("fileSize", "文件大小", true, (r) => {
    const bytes = readNumber(r.fileSizeBytes);
    return bytes === null ? "" : String(bytes / 1048576);
  }),
  field("fileName", "文件名称", false, (r) => firstNonBlank(r.fileName) || lastPathComponent(textOf(r.downloadedVideoPath))),
  field("transcript", "视频语音识别文稿", false, (r) => activeTranscriptText(r)),
  field("transcriptCharCount", "字数", true, (r) => String(transcriptCharCount(r))),
  field("likeCount", "点赞数", true, count("likeCount")),
  field("commentCount", "评论数", true, count("commentCount")),
  field("shareCount", "分享数", true, count("shareCount")),
  field("favoriteCount", "收藏数", true, count("favoriteCount")),
  field("playCount", "播放量", true, count("playCount")),
  field("contentType", "类型", false, (r) => textOf(r.contentType)),
  field("remark", "备注", false, (r) => textOf(r.remark)),
  field("relinkNeeded", "需要重链", false, (r) => (isVideoMissing(r) ? "需要重链" : "正常")),
  field("link", "下载链接", false, (r) => linkOf(r)),
  ...Array.from({ length: 8 }, (_, i) => field(`custom${i + 1}`, `备注${i + 2}`, false, (r) => customValue(r, `custom${i + 1}`))),
];

const fieldsByKey = new Map(FilterFields.map((f) => [f.key, f]));

export function filterField(key: string): FilterField | undefined {
  return fieldsByKey.get(key);
}

export function operatorsFor(key: string): FilterOperator[] {
  return filterField(key)?.numeric ? NumericOperators : TextOperators;
}

export interface FilterCondition {
  id: string;
  field: string;
  operator: FilterOperator;
  // Several chosen values are joined by U+001F.
  value: string;
}

export const ValueSeparator = "\u001f";

export function joinValues(values: readonly string[]): string {
  const out: string[] = [];
  for (const value of values) {
    const trimmed = value.trim();
    if (trimmed !== "" && !out.includes(trimmed)) out.push(trimmed);
  }
  return out.join(ValueSeparator);
}

export function splitValues(value: string): string[] {
  return value.split(ValueSeparator).filter((part) => part.trim() !== "");
}

// A numeric field's value as a number. Download times are read as Unix seconds.
export function filterNumber(fieldKey: string, text: string): number | null {
  if (fieldKey === "downloadTime") {
    const trimmed = text.trim();
    if (/^\d{9,}$/.test(trimmed)) {
      const n = Number(trimmed);
      return n > 1e10 ? n / 1000 : n;
    }
    const ms = readTimeMs(trimmed);
    return ms === null ? null : ms / 1000;
  }
  return readNumber(text);
}

const near = (a: number, b: number) => Math.abs(a - b) < 0.0001;

export function conditionMatches(record: VideoItem, condition: FilterCondition): boolean {
  const fieldInfo = filterField(condition.field);
  if (!fieldInfo) return true;
  const raw = fieldInfo.value(record).trim();
  const { operator } = condition;
  if (operator === "isEmpty") return raw === "";
  if (operator === "isNotEmpty") return raw !== "";
  if (fieldInfo.numeric) {
    const n = filterNumber(fieldInfo.key, raw);
    if (n === null) return false;
    if (operator === "inSet") {
      return splitValues(condition.value).some((part) => {
        const wanted = filterNumber(fieldInfo.key, part);
        return wanted !== null && near(n, wanted);
      });
    }
    const wanted = filterNumber(fieldInfo.key, condition.value);
    if (wanted === null) return false;
    switch (operator) {
      case "equals":
        return near(n, wanted);
      case "notEquals":
        return !near(n, wanted);
      case "greater":
        return n > wanted;
      case "greaterEqual":
        return n >= wanted;
      case "less":
        return n < wanted;
      case "lessEqual":
        return n <= wanted;
      default:
        return false;
    }
  }
  const wanted = condition.value.trim();
  switch (operator) {
    case "equals":
      return raw === wanted;
    case "notEquals":
      return raw !== wanted;
    case "contains":
      return raw.toLowerCase().includes(wanted.toLowerCase());
    case "notContains":
      return !raw.toLowerCase().includes(wanted.toLowerCase());
    case "inSet":
      return splitValues(condition.value).some((part) => part.trim() === raw);
    default:
      return false;
  }
}

export function applyFilters(records: readonly VideoItem[], conditions: readonly FilterCondition[]): VideoItem[] {
  if (conditions.length === 0) return [...records];
  return records.filter((record) => conditions.every((condition) => conditionMatches(record, condition)));
}

export interface ValueCount {
  value: string;
  count: number;
}

// A field's distinct non-blank values with their counts; numbers in numeric order, texts by collation.
export function availableValues(records: readonly VideoItem[], fieldKey: string): ValueCount[] {
  const fieldInfo = filterField(fieldKey);
  if (!fieldInfo) return [];
  const counts = new Map<string, number>();
  if (fieldKey === "relinkNeeded") {
    counts.set("需要重链", 0);
    counts.set("正常", 0);
  }
  for (const record of records) {
    const value = fieldInfo.value(record).trim();
    if (value !== "") counts.set(value, (counts.get(value) ?? 0) + 1);
  }
  const list = [...counts].map(([value, n]) => ({ value, count: n }));
  if (fieldKey === "relinkNeeded") return list;
  if (fieldInfo.numeric) {
    const num = (text: string) => filterNumber(fieldKey, text) ?? Number.POSITIVE_INFINITY;
    list.sort((a, b) => num(a.value) - num(b.value) || collator.compare(a.value, b.value));
  } else {
    list.sort((a, b) => collator.compare(a.value, b.value));
  }
  return list;
}

const valueOperators = (operator: FilterOperator) => operator === "equals" || operator === "inSet";

// A fresh condition: 文件序号, 指定值, the first value the list offers.
export function newCondition(id: string, records: readonly VideoItem[]): FilterCondition {
  return { id, field: "sequence", operator: "equals", value: availableValues(records, "sequence")[0]?.value ?? "" };
}

// The condition after its field or operator changed: the operator stays when the field allows it, chosen
// values the field no longer has are dropped, and an empty choice falls back to the first value.
export function changeCondition(
  condition: FilterCondition,
  change: { field?: string; operator?: FilterOperator },
  records: readonly VideoItem[],
): FilterCondition {
  const fieldKey = change.field ?? condition.field;
  const allowed = operatorsFor(fieldKey);
  const wanted = change.operator ?? condition.operator;
  const operator = allowed.includes(wanted) ? wanted : allowed[0];
  if (!valueOperators(operator)) {
    return { ...condition, field: fieldKey, operator, value: fieldKey === condition.field ? condition.value : "" };
  }
  const values = availableValues(records, fieldKey).map((entry) => entry.value);
  let kept = splitValues(condition.value).filter((value) => values.includes(value.trim()));
  if (operator === "equals") kept = kept.slice(0, 1);
  const value = kept.length > 0 ? joinValues(kept) : values[0] ?? "";
  return { ...condition, field: fieldKey, operator, value };
}

// The ordinary filter's "确定": one value → equals, several → inSet, all of them → no condition.
export function applyOrdinaryChoice(
  conditions: readonly FilterCondition[],
  fieldKey: string,
  chosen: readonly string[],
  allValues: readonly string[],
  newId: string,
): FilterCondition[] {
  const others = conditions.filter((condition) => condition.field !== fieldKey);
  const all = allValues.every((value) => chosen.includes(value));
  if (all) return others;
  const condition: FilterCondition =
    chosen.length === 1
      ? { id: newId, field: fieldKey, operator: "equals", value: chosen[0] }
      : { id: newId, field: fieldKey, operator: "inSet", value: joinValues(chosen) };
  const index = conditions.findIndex((entry) => entry.field === fieldKey);
  if (index === -1) return [...others, condition];
  const next = [...conditions.filter((entry, i) => entry.field !== fieldKey || i === index)];
  next[next.findIndex((entry) => entry.field === fieldKey)] = condition;
  return next;
}

// Filter fields a table column stands for (its header offers "筛选此字段").
export function filterFieldForColumn(column: string): string | undefined {
  return filterField(column) ? column : undefined;
}
