// The trash tab's rules: search, sort, selection and the texts of each row. React-free.

import type { DownloadTaskSnapshot, TaskCenterArchiveRecord } from "../../bridge/generated/commands";
import { firstNonBlank, formatDate, lastPathComponent, readTimeMs } from "../records/recordFields";

export type TrashEntry = DownloadTaskSnapshot;

// ---- Search ----

// An entry matches when the trimmed, lower-cased query is part of its link, author, platform, publish
// text, message or any custom field value.
export function matchesTrashSearch(entry: TrashEntry, query: string): boolean {
  const needle = query.trim().toLowerCase();
  if (needle === "") return true;
  const values: Array<string | null | undefined> = [
    entry.link,
    entry.authorNickname,
    entry.sourcePlatform,
    entry.publishText,
    entry.message,
    ...Object.values(entry.customFieldValues ?? {}),
  ];
  return values.some((value) => typeof value === "string" && value.toLowerCase().includes(needle));
}

// ---- Sort ----

export type TrashSortField = "deletedAt" | "sequence" | "author" | "platform";
export interface TrashSort {
  field: TrashSortField;
  descending: boolean;
}
export const DefaultTrashSort: TrashSort = { field: "deletedAt", descending: true };

// The menu "分组排序".
export const TrashSortMenu: Array<{ label: string; sort: TrashSort }> = [
  { label: "删除时间：新到旧", sort: { field: "deletedAt", descending: true } },
  { label: "作者昵称", sort: { field: "author", descending: false } },
  { label: "平台", sort: { field: "platform", descending: false } },
];

// Header buttons: "视频编号" and "下载时间" start descending, "平台" ascending; the active one reverses.
export function headerSort(current: TrashSort, field: "sequence" | "deletedAt" | "platform"): TrashSort {
  if (current.field === field) return { field, descending: !current.descending };
  return { field, descending: field !== "platform" };
}

export function deletionTimeMs(entry: TrashEntry): number {
  const text = firstNonBlank(entry.deletedAt, entry.failedAt, entry.completedAt, entry.createdAt);
  return readTimeMs(text) ?? 0;
}

function sortValue(entry: TrashEntry, field: TrashSortField): number | string {
  switch (field) {
    case "deletedAt":
      return deletionTimeMs(entry);
    case "sequence":
      return entry.sequenceNumber ?? 0;
    case "author":
      return (entry.authorNickname ?? "").toLowerCase();
    case "platform":
      return (entry.sourcePlatform ?? "").toLowerCase();
  }
}

// A stable sort: equal values keep the trash's order.
export function sortTrash(entries: readonly TrashEntry[], sort: TrashSort): TrashEntry[] {
  const keyed = entries.map((entry, index) => ({ entry, index, key: sortValue(entry, sort.field) }));
  keyed.sort((a, b) => {
    const order = a.key < b.key ? -1 : a.key > b.key ? 1 : 0;
    if (order !== 0) return sort.descending ? -order : order;
    return a.index - b.index;
  });
  return keyed.map((item) => item.entry);
}

export function visibleTrash(entries: readonly TrashEntry[], query: string, sort: TrashSort): TrashEntry[] {
  return sortTrash(
    entries.filter((entry) => matchesTrashSearch(entry, query)),
    sort,
  );
}

// ---- Selection ----

export interface TrashSelection {
  ids: string[];
  multi: boolean;
}
export const EmptySelection: TrashSelection = { ids: [], multi: false };

// A row click selects only that row, or toggles it in multi-select.
export function clickRow(selection: TrashSelection, id: string): TrashSelection {
  if (!selection.multi) return { ids: [id], multi: false };
  return toggle(selection, id);
}

// A row check box turns multi-select on and toggles the row.
export function checkRow(selection: TrashSelection, id: string): TrashSelection {
  return toggle({ ...selection, multi: true }, id);
}

function toggle(selection: TrashSelection, id: string): TrashSelection {
  const ids = selection.ids.includes(id) ? selection.ids.filter((x) => x !== id) : [...selection.ids, id];
  return { ids, multi: selection.multi };
}

export function selectAll(visible: readonly TrashEntry[]): TrashSelection {
  return { ids: visible.map((entry) => entry.id), multi: true };
}

// "多选": turning it off clears the selection.
export function toggleMulti(selection: TrashSelection): TrashSelection {
  return selection.multi ? { ids: [], multi: false } : { ...selection, multi: true };
}

// A right click keeps a selection the row belongs to, else selects only the row.
export function contextSelect(selection: TrashSelection, id: string): TrashSelection {
  return selection.ids.includes(id) ? selection : { ids: [id], multi: selection.multi };
}

// Entries that leave the filtered list leave the selection.
export function keepVisible(selection: TrashSelection, visible: readonly TrashEntry[]): TrashSelection {
  const shown = new Set(visible.map((entry) => entry.id));
  const ids = selection.ids.filter((id) => shown.has(id));
  return ids.length === selection.ids.length ? selection : { ids, multi: selection.multi };
}

export function withoutIds(selection: TrashSelection, gone: readonly string[]): TrashSelection {
  return { ids: selection.ids.filter((id) => !gone.includes(id)), multi: selection.multi };
}

// ---- Row texts ----

export function sequenceText(entry: TrashEntry): string {
  return String(entry.sequenceNumber ?? 0).padStart(3, "0");
}

export function durationText(seconds: number | null | undefined): string {
  if (typeof seconds !== "number" || !Number.isFinite(seconds) || seconds <= 0) return "-";
  const whole = Math.round(seconds);
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${pad(Math.floor(whole / 3600))}:${pad(Math.floor((whole % 3600) / 60))}:${pad(whole % 60)}`;
}

// "--" when empty; Unix seconds and readable dates as YYYY-MM-DD HH:MM:SS; other text as it is.
export function trashTimeText(value: string | null | undefined): string {
  const text = (value ?? "").trim();
  if (text === "") return "--";
  const ms = readTimeMs(text);
  if (ms === null) return text;
  const d = new Date(ms);
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${formatDate(ms)} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

export function downloadTimeOf(entry: TrashEntry): string {
  return trashTimeText(firstNonBlank(entry.completedAt, entry.createdAt));
}

// Links inside a text become their host names.
export function shortenLinks(text: string): string {
  return text.replace(/https?:\/\/[^\s]+/gi, (link) => {
    try {
      return new URL(link).host;
    } catch {
      return link;
    }
  });
}

export function fileNameOf(entry: TrashEntry): string {
  const name = lastPathComponent(entry.downloadedVideoPath ?? "");
  if (name !== "") return name;
  const publish = (entry.publishText ?? "").trim();
  if (publish !== "" && !/^https?:\/\//i.test(publish)) return shortenLinks(publish);
  return "-";
}

export function coverOf(entry: TrashEntry): string {
  return firstNonBlank(entry.postCoverPath, entry.postCoverUrl);
}

export function archiveLine(record: TaskCenterArchiveRecord): string {
  const message = shortenLinks(record.message ?? "").trim();
  return message === "" ? record.typeText : `${record.typeText} · ${message}`;
}

// ---- Texts of the tab ----

export const TrashTexts = {
  search: "搜索回收站记录、作者、平台、链接...",
  empty: "回收站为空",
  noMatch: "当前筛选没有命中回收站记录",
  emptyHint: "删除后的视频会进入回收站，可在这里恢复、仅删记录，或彻底删除本地文件。",
  chooseRestore: "请先选择要恢复的记录",
  chooseDelete: "请先选择要删除的回收站记录",
  deleteQuestion: "请选择删除方式。两种操作都会从回收站移除记录，之后无法恢复。",
  deleteLocalHint: "“删除本地关联文件”还会同时清理本地视频、附件、视频首帧、封面图、字幕和文稿。",
  archiveEmpty: "当前没有任务历史。",
  archiveClearQuestion: "确定永久清空任务归档记录吗？原下载视频和文稿不会删除。",
  noExport: "回收站当前没有可用的导出操作",
} as const;
