// Pure pieces of the runtime monitor: the shapes it reads from the back end's answers and the small
// formatting and dispatch rules of the view. No React here.

export type ActivityStatus = "running" | "queued" | "paused" | "completed" | "failed";
export type ActivityAction = "pause" | "resume" | "cancel" | "retry" | "copyLog";
export type ResourceLevel = "normal" | "elevated" | "critical" | "unavailable";

export interface ActivityCapabilities {
  canPause: boolean;
  canResume: boolean;
  canCancel: boolean;
  canRetry: boolean;
  canCopyLog: boolean;
}

export interface ActivityRow {
  id: string;
  taskId: string | null;
  taskLabel: string | null;
  activityType: string;
  title: string;
  status: ActivityStatus;
  statusText: string;
  progress: number | null;
  startedAt: string;
  updatedAt: string;
  message: string;
  capabilities: ActivityCapabilities;
}

export interface ResourceSample {
  cpuPercent: number | null;
  memoryBytes: number;
  threadCount: number;
  uptimeSeconds: number;
  sampledAt: string;
}

export interface CenterSnapshot {
  sampledAt: string;
  activities: ActivityRow[];
  header: {
    isProcessing: boolean;
    statusText: string;
    actionText: string;
    detailText: string;
    activeCount: number;
    progress: number | null;
  };
  resources: ResourceSample;
  resourceIndicators: {
    cpu: ResourceLevel;
    memory: ResourceLevel;
    performanceStateText: string;
    suggestionText: string;
  };
  overview: {
    downloading: number;
    transcribing: number;
    ocr: number;
    failed: number;
    pending: number;
    completedToday: number;
    suggestions: string[];
  };
}

export interface HealthItem {
  id: string;
  title: string;
  status: "ok" | "warning" | "error";
  statusText: string;
  detail: string;
  fixAction: string;
  fixLabel: string;
}

export interface HealthSnapshot {
  sampledAt: string;
  items: HealthItem[];
}

export interface ActionResult {
  activityId: string;
  action: ActivityAction;
  message: string;
  copyText: string | null;
}

// Mirrors the back end's type labels (system_monitor::label).
const TypeLabels: Record<string, string> = {
  download: "下载",
  transcription: "语音转写",
  thumbnail: "封面",
  homepageRecognition: "主页识别",
  database: "数据库",
  controlCenter: "控制中心",
  markdown: "Markdown",
  aiTranscript: "AI 文稿",
  system: "系统",
};

export function activityTypeLabel(type: string): string {
  return TypeLabels[type] ?? "系统";
}

// One button per capability, in the order of the actions.
export function rowActions(caps: ActivityCapabilities): Array<{ action: ActivityAction; label: string }> {
  const all: Array<[boolean, ActivityAction, string]> = [
    [caps.canPause, "pause", "暂停"],
    [caps.canResume, "resume", "继续"],
    [caps.canCancel, "cancel", "取消"],
    [caps.canRetry, "retry", "重试"],
    [caps.canCopyLog, "copyLog", "复制日志"],
  ];
  return all.filter(([allowed]) => allowed).map(([, action, label]) => ({ action, label }));
}

export function levelText(level: ResourceLevel): string {
  switch (level) {
    case "normal":
      return "正常";
    case "elevated":
      return "偏高";
    case "critical":
      return "过高";
    case "unavailable":
      return "不可用";
  }
}

export function cpuText(percent: number | null): string {
  return percent === null ? "不可用" : `${percent.toFixed(1)}%`;
}

export function memoryText(bytes: number): string {
  if (bytes <= 0) return "不可用";
  const mib = bytes / (1024 * 1024);
  return mib >= 1024 ? `${(mib / 1024).toFixed(2)} GB` : `${mib.toFixed(0)} MB`;
}

export function uptimeText(seconds: number): string {
  const h = Math.floor(seconds / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  const s = Math.floor(seconds % 60);
  if (h > 0) return `${h} 小时 ${m} 分`;
  if (m > 0) return `${m} 分 ${s} 秒`;
  return `${s} 秒`;
}

export function progressPercent(progress: number | null): number | null {
  if (progress === null || !Number.isFinite(progress)) return null;
  return Math.round(Math.min(1, Math.max(0, progress)) * 100);
}

export type HealthFix =
  | { kind: "repair"; tool: string }
  | { kind: "bilibiliLogin" }
  | { kind: "yuanbaoLogin" }
  | { kind: "transcription" }
  | { kind: "refresh" };

// What a health row's fix button does.
export function healthFix(action: string): HealthFix {
  if (action.startsWith("repair:")) return { kind: "repair", tool: action.slice("repair:".length) };
  if (action === "bilibiliLogin" || action === "yuanbaoLogin" || action === "transcription") return { kind: action };
  return { kind: "refresh" };
}
