// What the task center shows of a task and which controls it offers, decided from the task alone so
// the list can be rebuilt cheaply on every delta.

import type { DownloadTaskSnapshot, VideoItem } from "../../bridge/generated/commands";

export type TaskAction = "pause" | "resume" | "retry" | "cancel" | "delete";

export const ActionLabels: Record<TaskAction, string> = {
  pause: "暂停",
  resume: "继续",
  retry: "重试",
  cancel: "取消",
  delete: "删除",
};

// The runner labels, which are also the back end's action names for these commands.
export const ActionRunLabels: Record<TaskAction, string> = {
  pause: "暂停任务",
  resume: "继续任务",
  retry: "重试任务",
  cancel: "取消任务",
  delete: "删除任务",
};

export const ActionCommands = {
  pause: "pause_download_task",
  resume: "resume_download_task",
  retry: "retry_download_task",
  cancel: "cancel_download_task",
  delete: "delete_download_task",
} as const;

function hiddenKey(task: DownloadTaskSnapshot, key: string): string {
  return task.customFieldValues?.[key] ?? "";
}

export function isHiddenFromCenter(task: DownloadTaskSnapshot): boolean {
  const value = hiddenKey(task, "__taskCenterHidden").trim().toLowerCase();
  return value === "1" || value === "true";
}

export function taskKind(task: DownloadTaskSnapshot): string {
  return hiddenKey(task, "__taskKind") || "download";
}

// The same words the archive uses for a task's type.
export function kindText(task: DownloadTaskSnapshot): string {
  switch (taskKind(task)) {
    case "metadata":
      return "元数据识别";
    case "transcription":
      return "语音识别";
    case "ocr":
      return "OCR 字幕识别";
    case "thumbnail":
      return "封面/首帧";
    default:
      return "视频下载";
  }
}

export function isActivity(task: DownloadTaskSnapshot): boolean {
  return hiddenKey(task, "__taskActivity") === "1";
}

function isBrowserCapture(task: DownloadTaskSnapshot): boolean {
  return hiddenKey(task, "__sourceMode") === "browserCapture";
}

// The tasks the center lists: not hidden, newest first by creation time compared as text, ties in list
// order (the order the back end answers commands in, so a delta and a command agree).
export function visibleTasks(tasks: readonly DownloadTaskSnapshot[]): DownloadTaskSnapshot[] {
  const shown = tasks.map((task, index) => ({ task, index })).filter(({ task }) => !isHiddenFromCenter(task));
  shown.sort((a, b) => (a.task.createdAt === b.task.createdAt ? a.index - b.index : a.task.createdAt < b.task.createdAt ? 1 : -1));
  return shown.map(({ task }) => task);
}

// The controls a task offers; the back end refuses the same combinations with its own sentences, so
// offering only these spares the user a button that can only fail.
export function availableActions(task: DownloadTaskSnapshot): TaskAction[] {
  const state = task.stateRaw;
  const metadata = taskKind(task) === "metadata";
  const capture = isBrowserCapture(task);
  const activity = isActivity(task);
  const actions: TaskAction[] = [];
  if (!metadata && !capture && (state === "queued" || state === "downloading")) actions.push("pause");
  if (!metadata && !capture && state === "paused") actions.push("resume");
  // A reported batch has no work to run again.
  if (!capture && !activity && (state === "failed" || state === "paused" || state === "cancelled")) actions.push("retry");
  if (!activity && state !== "completed" && state !== "cancelled") actions.push("cancel");
  actions.push("delete");
  return actions;
}

export function stateText(task: DownloadTaskSnapshot): string {
  switch (task.stateRaw) {
    case "queued":
      return "排队中";
    case "downloading":
      return taskKind(task) === "download" ? "下载中" : "进行中";
    case "paused":
      return "已暂停";
    case "completed":
      return "已完成";
    case "failed":
      return "失败";
    case "cancelled":
      return "已取消";
    default:
      return task.stateRaw;
  }
}

export function sequenceText(task: DownloadTaskSnapshot): string {
  return task.sequenceNumber > 0 ? `#${String(task.sequenceNumber).padStart(3, "0")}` : "";
}

export function bytesText(bytes: number): string {
  if (bytes >= 1024 ** 3) return `${(bytes / 1024 ** 3).toFixed(2)} GB`;
  if (bytes >= 1024 ** 2) return `${(bytes / 1024 ** 2).toFixed(1)} MB`;
  if (bytes >= 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${Math.max(0, Math.trunc(bytes))} B`;
}

// "已下载 / 总大小 · 速度" from what the worker reported; empty when it reported nothing.
export function transferText(task: DownloadTaskSnapshot): string {
  const parts: string[] = [];
  const done = task.downloadedBytes;
  const total = task.totalBytes;
  if (done !== null && done !== undefined && total !== null && total !== undefined && total > 0) {
    parts.push(`${bytesText(done)} / ${bytesText(total)}`);
  } else if (done !== null && done !== undefined && done > 0) {
    parts.push(bytesText(done));
  }
  const speed = task.speedBytesPerSecond;
  if (task.stateRaw === "downloading" && speed !== null && speed !== undefined && speed > 0) {
    parts.push(`${bytesText(speed)}/s`);
  }
  return parts.join(" · ");
}

// Whole percent 0–100; none for a task that reported no progress.
export function progressPercent(task: DownloadTaskSnapshot): number | null {
  const value = task.progress;
  if (value === null || value === undefined || !Number.isFinite(value)) return null;
  return Math.round(Math.min(1, Math.max(0, value)) * 100);
}

export interface TitleIndex {
  byId: Map<string, string>;
  byPath: Map<string, string>;
}

export function titleIndex(videos: readonly VideoItem[]): TitleIndex {
  const byId = new Map<string, string>();
  const byPath = new Map<string, string>();
  for (const video of videos) {
    const title = (video.title ?? "").trim();
    if (title === "") continue;
    byId.set(video.id.toLowerCase(), title);
    if (video.downloadedVideoPath) byPath.set(video.downloadedVideoPath, title);
  }
  return { byId, byPath };
}

function firstLine(text: string, limit: number): string {
  const line = text.trim().split(/\r?\n/, 1)[0]?.trim() ?? "";
  return line.length > limit ? `${line.slice(0, limit)}…` : line;
}

// The record's title when the task belongs to one, else the first line of the pasted share text, else
// the link (which is also where a reported batch keeps its title). A text that named several links is
// shared by all their tasks, so it would give every row the same title: those rows show their links.
export function taskTitle(task: DownloadTaskSnapshot, index: TitleIndex): string {
  const videoId = hiddenKey(task, "__taskVideoId").toLowerCase();
  const fromVideo = (videoId && index.byId.get(videoId)) || (task.downloadedVideoPath && index.byPath.get(task.downloadedVideoPath));
  if (fromVideo) return fromVideo;
  const text = task.publishText ?? "";
  const links = text.match(/https?:\/\//gi)?.length ?? 0;
  const shared = links <= 1 ? firstLine(text, 80) : "";
  return shared || task.link;
}

export interface TaskCounts {
  total: number;
  running: number;
  paused: number;
  failed: number;
  completed: number;
}

export function taskCounts(tasks: readonly DownloadTaskSnapshot[]): TaskCounts {
  const counts: TaskCounts = { total: tasks.length, running: 0, paused: 0, failed: 0, completed: 0 };
  for (const task of tasks) {
    if (task.stateRaw === "queued" || task.stateRaw === "downloading") counts.running += 1;
    else if (task.stateRaw === "paused") counts.paused += 1;
    else if (task.stateRaw === "failed") counts.failed += 1;
    else if (task.stateRaw === "completed") counts.completed += 1;
  }
  return counts;
}

export const AlreadyDownloadedText = "该链接已下载过；请确认重复下载后再加入队列";
