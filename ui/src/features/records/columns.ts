// The table's column catalogue and what the settings make of it: titles, the active preset's visible
// columns and the widths. Column keys and presets are the settings normaliser's.

import {
  normalizePresets,
  type CompletedColumnKey,
  type FieldPreset,
} from "../../state/settingsNormalizer";
import type { AppSettings } from "./recordTypes";

export type ColumnEditor = "filename" | "text" | "datetime" | "select" | "number";

export interface ColumnInfo {
  key: CompletedColumnKey;
  title: string;
  custom: boolean;
  sortable: boolean;
  editor?: ColumnEditor;
  width: number;
  area: "meta" | "title" | "long" | "metric";
  image?: boolean;
}

const info = (
  key: CompletedColumnKey,
  title: string,
  width: number,
  sortable: boolean,
  editor?: ColumnEditor,
  area: ColumnInfo["area"] = "meta",
): ColumnInfo => ({ key, title, custom: key.startsWith("custom"), sortable, editor, width, area });

const catalogue: Record<CompletedColumnKey, ColumnInfo> = {
  sequence: info("sequence", "视频编号", 58, true),
  fileName: info("fileName", "文件名称", 210, true, "filename", "title"),
  downloadTime: info("downloadTime", "下载时间", 140, true),
  videoDuration: info("videoDuration", "视频时长", 96, true),
  cover: { ...info("cover", "视频首帧", 56, false), image: true },
  postCover: { ...info("postCover", "封面图", 72, false), image: true },
  platform: info("platform", "平台", 64, true, "text"),
  author: info("author", "作者昵称", 100, true, "text"),
  publishTime: info("publishTime", "发布时间", 140, true, "datetime"),
  publishText: info("publishText", "发布文案", 240, false, "text", "long"),
  contentType: info("contentType", "类型", 120, true, "select"),
  remark: info("remark", "备注", 120, false, "text"),
  custom1: info("custom1", "自定义字段 1", 120, false, "text"),
  custom2: info("custom2", "自定义字段 2", 120, false, "text"),
  custom3: info("custom3", "自定义字段 3", 120, false, "text"),
  custom4: info("custom4", "自定义字段 4", 120, false, "text"),
  custom5: info("custom5", "自定义字段 5", 120, false, "text"),
  custom6: info("custom6", "自定义字段 6", 120, false, "text"),
  custom7: info("custom7", "自定义字段 7", 120, false, "text"),
  custom8: info("custom8", "自定义字段 8", 120, false, "text"),
  fileSize: info("fileSize", "文件大小", 78, true),
  resolution: info("resolution", "视频分辨率", 96, true),
  transcriptCharCount: info("transcriptCharCount", "字数", 66, true, undefined, "metric"),
  likeCount: info("likeCount", "点赞", 62, true, "number", "metric"),
  shareCount: info("shareCount", "分享", 62, true, "number", "metric"),
  commentCount: info("commentCount", "评论", 62, true, "number", "metric"),
  favoriteCount: info("favoriteCount", "收藏", 62, true, "number", "metric"),
  playCount: info("playCount", "播放量", 78, true, "number", "metric"),
  operations: info("operations", "操作", 280, false),
};

export const ColumnMinWidth = 56;
export const ColumnMaxWidth = 720;
export const IndexColumnWidth = 48;
export const CheckColumnWidth = 44;

export function columnInfo(key: string): ColumnInfo | undefined {
  return Object.prototype.hasOwnProperty.call(catalogue, key) ? catalogue[key as CompletedColumnKey] : undefined;
}

function overrides(settings: AppSettings): Record<string, unknown> {
  const map = settings.completedColumnTitleOverrides;
  return map !== null && typeof map === "object" ? (map as Record<string, unknown>) : {};
}

function overrideOf(settings: AppSettings, key: string): string {
  const value = overrides(settings)[key];
  return typeof value === "string" ? value.trim() : "";
}

export function columnTitle(settings: AppSettings, key: string): string {
  return overrideOf(settings, key) || columnInfo(key)?.title || key;
}

// A custom column exists only while the user has given it a title.
export function columnExists(settings: AppSettings, key: string): boolean {
  const column = columnInfo(key);
  if (!column) return false;
  return !column.custom || overrideOf(settings, key) !== "";
}

export function fieldPresets(settings: AppSettings): FieldPreset[] {
  return normalizePresets(settings.completedListFieldPresets);
}

export function activePreset(settings: AppSettings): FieldPreset {
  const presets = fieldPresets(settings);
  const id = typeof settings.completedListActiveFieldPresetID === "string"
    ? settings.completedListActiveFieldPresetID.trim()
    : typeof settings.completedListActiveFieldPresetId === "string"
      ? settings.completedListActiveFieldPresetId.trim()
      : "";
  return presets.find((preset) => preset.id === id) ?? presets[0];
}

export function visibleColumns(settings: AppSettings): CompletedColumnKey[] {
  const preset = activePreset(settings);
  const hidePublishText = settings.completedListHidePublishText === true;
  return preset.columnOrder.filter(
    (key): key is CompletedColumnKey =>
      !preset.hiddenColumns.includes(key) &&
      !(hidePublishText && key === "publishText") &&
      columnExists(settings, key),
  );
}

// Columns the settings menu offers (custom ones only once titled), in the preset's order.
export function presetColumns(settings: AppSettings): CompletedColumnKey[] {
  return activePreset(settings).columnOrder.filter((key): key is CompletedColumnKey => columnExists(settings, key));
}

export function clampWidth(width: number): number {
  return Math.min(ColumnMaxWidth, Math.max(ColumnMinWidth, Math.round(width)));
}

export function columnWidth(settings: AppSettings, key: string): number {
  const map = settings.completedListColumnWidths;
  const stored = map !== null && typeof map === "object" ? (map as Record<string, unknown>)[key] : undefined;
  const n = typeof stored === "number" ? stored : typeof stored === "string" && stored.trim() !== "" ? Number(stored) : NaN;
  if (Number.isFinite(n)) return clampWidth(n);
  return columnInfo(key)?.width ?? 120;
}

// A fitted width: the widest of the title and every cell text measured at 12 px, plus room for the sort
// arrow on sortable columns. Image and operation columns go back to their default width.
export function fittedWidth(key: string, title: string, texts: readonly string[], measure: (text: string) => number): number {
  const column = columnInfo(key);
  if (!column || column.image || key === "operations") return column?.width ?? 120;
  let widest = measure(title);
  for (const text of texts) widest = Math.max(widest, measure(text));
  return clampWidth(widest + (column.sortable ? 42 : 28));
}

// Presets with one preset replaced, ready for a settings patch.
export function replacePreset(settings: AppSettings, next: FieldPreset): FieldPreset[] {
  return fieldPresets(settings).map((preset) => (preset.id === next.id ? next : preset));
}

// A preset order after a header drag: `active` lands where `over` was, on the side it came from.
export function moveColumn(order: readonly string[], active: string, over: string): string[] {
  const from = order.indexOf(active);
  const to = order.indexOf(over);
  if (from === -1 || to === -1 || from === to) return [...order];
  const next = order.filter((key) => key !== active);
  next.splice(next.indexOf(over) + (from < to ? 1 : 0), 0, active);
  return next;
}

// "插入字段": `moved` goes right after `column` and is shown.
export function insertColumnAfter(preset: FieldPreset, column: string, moved: string): FieldPreset {
  const columnOrder = preset.columnOrder.filter((key) => key !== moved);
  columnOrder.splice(columnOrder.indexOf(column) + 1, 0, moved);
  return { ...preset, columnOrder, hiddenColumns: preset.hiddenColumns.filter((key) => key !== moved) };
}
