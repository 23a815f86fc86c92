// The ten group modes: which group each record falls in, the groups' order and titles. Records keep
// the sort order inside their group.

import type { GroupMode } from "../../state/settingsNormalizer";
import { countOf, downloadTimeText, firstNonBlank, readNumber, readTimeMs, type CountKey } from "./recordFields";
import type { AppSettings, VideoItem } from "./recordTypes";
import { collator } from "./sorting";

export const GroupLabels: Record<GroupMode, string> = {
  none: "无",
  author: "按作者分组",
  duration: "按视频时长分组",
  likeCount: "按点赞数分组",
  playCount: "按播放量分组",
  platform: "按平台分组",
  contentType: "按类型分组",
  remark: "按备注分组",
  downloadDate: "按下载日期分组",
  publishDate: "按发布日期分组",
};

export function groupModeOf(value: unknown): GroupMode {
  return typeof value === "string" && Object.prototype.hasOwnProperty.call(GroupLabels, value) ? (value as GroupMode) : "none";
}

export interface RecordGroup {
  title: string;
  records: VideoItem[];
}

function setting(settings: AppSettings, key: string, fallback: number): number {
  const n = readNumber(settings[key]);
  return n === null ? fallback : n;
}

// Seconds as the bucket titles write them.
export function secondsLabel(seconds: number): string {
  if (seconds < 60) return `${seconds}秒`;
  if (seconds % 60 === 0) return `${seconds / 60}分钟`;
  return `${Math.floor(seconds / 60)}分${seconds % 60}秒`;
}

// The four bounds made non-decreasing, the first at least one second.
export function durationBounds(settings: AppSettings): [number, number, number, number] {
  const b1 = Math.max(1, setting(settings, "completedDurationGroupShortUpperBound", 60));
  const b2 = Math.max(b1, setting(settings, "completedDurationGroupMediumShortUpperBound", 180));
  const b3 = Math.max(b2, setting(settings, "completedDurationGroupMediumUpperBound", 300));
  const b4 = Math.max(b3, setting(settings, "completedDurationGroupLongUpperBound", 600));
  return [b1, b2, b3, b4];
}

export function durationBuckets(settings: AppSettings): string[] {
  const [b1, b2, b3, b4] = durationBounds(settings).map(secondsLabel);
  return [
    `短视频（${b1}以内）`,
    `中短视频（${b1}-${b2}）`,
    `中视频（${b2}-${b3}）`,
    `长视频（${b3}-${b4}）`,
    `超长视频（${b4}以上）`,
    "无时长",
  ];
}

export function durationBucket(record: VideoItem, settings: AppSettings): string {
  const seconds = readNumber(record.durationSeconds);
  const titles = durationBuckets(settings);
  if (seconds === null || seconds <= 0) return titles[5];
  const bounds = durationBounds(settings);
  const index = bounds.findIndex((bound) => seconds < bound);
  return titles[index === -1 ? 4 : index];
}

export function countBucket(value: number | null, settings: AppSettings): string {
  if (value === null) return "无数据";
  const low = setting(settings, "completedMetricGroupLowUpperBound", 100);
  const medium = setting(settings, "completedMetricGroupMediumUpperBound", 1000);
  const high = setting(settings, "completedMetricGroupHighUpperBound", 10000);
  if (value < low) return `0-${low - 1}`;
  if (value < medium) return `${low}-${Math.max(low, medium - 1)}`;
  if (value < high) return `${medium}-${Math.max(medium, high - 1)}`;
  return `${high}以上`;
}

export const DateBuckets = ["今天", "昨天", "最近7天", "最近30天", "更早", "无日期"];

function startOfDay(ms: number): number {
  const d = new Date(ms);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
}

export function dateBucket(text: unknown, now: number): string {
  const ms = readTimeMs(text);
  if (ms === null) return "无日期";
  // Rounded: a day across a daylight-saving change is not 24 hours long.
  const days = Math.round((startOfDay(now) - startOfDay(ms)) / 86400000);
  if (days <= 0) return "今天";
  if (days === 1) return "昨天";
  if (days < 7) return "最近7天";
  if (days < 30) return "最近30天";
  return "更早";
}

export function groupKey(record: VideoItem, mode: GroupMode, settings: AppSettings, now: number): string {
  switch (mode) {
    case "none":
      return "全部视频";
    case "author":
      return firstNonBlank(record.authorNickname) || "-";
    case "platform":
      return firstNonBlank(record.platform) || "-";
    case "contentType":
      return firstNonBlank(record.contentType) || "未分类";
    case "remark":
      return firstNonBlank(record.remark) || "无备注";
    case "duration":
      return durationBucket(record, settings);
    case "likeCount":
    case "playCount":
      return countBucket(countOf(record, mode as CountKey), settings);
    case "downloadDate":
      return dateBucket(downloadTimeText(record), now);
    case "publishDate":
      return dateBucket(record.publishTime, now);
  }
}

// Groups in display order; `records` must already be sorted.
export function groupRecords(records: readonly VideoItem[], mode: GroupMode, settings: AppSettings, now: number): RecordGroup[] {
  const groups = new Map<string, VideoItem[]>();
  for (const record of records) {
    const key = groupKey(record, mode, settings, now);
    let list = groups.get(key);
    if (!list) {
      list = [];
      groups.set(key, list);
    }
    list.push(record);
  }
  const fixedOrder = mode === "duration" ? durationBuckets(settings) : mode === "downloadDate" || mode === "publishDate" ? DateBuckets : null;
  const titles = [...groups.keys()];
  if (fixedOrder) titles.sort((a, b) => fixedOrder.indexOf(a) - fixedOrder.indexOf(b));
  else titles.sort((a, b) => collator.compare(a, b));
  return titles.map((title) => ({ title, records: groups.get(title)! }));
}
