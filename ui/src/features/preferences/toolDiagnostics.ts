// Reading the tool diagnostics snapshot for the panel: the five cards in order and the warning style.

export interface ToolStatus {
  name: string;
  statusText: string;
  versionText: string;
  sourceText: string;
  pathText: string;
  detailText: string;
  canAutoRepair: boolean;
  outdated: boolean;
  warnings: string[];
}

export interface ToolDiagnostics {
  tools: Array<{ key: string; repairName: string | null; status: ToolStatus }>;
  warnings: string[];
}

const Slots = [
  ["ytDlp", "yt-dlp"],
  ["ffmpeg", "ffmpeg"],
  ["ffprobe", "ffprobe"],
  ["whisper", null],
  ["tesseract", null],
] as const;

function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

function texts(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((item): item is string => typeof item === "string") : [];
}

function statusOf(value: unknown): ToolStatus {
  const raw = (typeof value === "object" && value !== null ? value : {}) as Record<string, unknown>;
  return {
    name: text(raw.name),
    statusText: text(raw.statusText),
    versionText: text(raw.versionText),
    sourceText: text(raw.sourceText),
    pathText: text(raw.pathText),
    detailText: text(raw.detailText),
    canAutoRepair: raw.canAutoRepair === true,
    outdated: raw.outdated === true,
    warnings: texts(raw.warnings),
  };
}

export function readDiagnostics(snapshot: unknown): ToolDiagnostics {
  const raw = (typeof snapshot === "object" && snapshot !== null ? snapshot : {}) as Record<string, unknown>;
  return {
    tools: Slots.map(([key, repairName]) => ({ key, repairName, status: statusOf(raw[key]) })),
    warnings: texts(raw.warnings),
  };
}

const WarningMarks = ["未", "失败", "不可运行", "缺少", "不存在", "偏旧"];

export function isWarningStatus(status: ToolStatus): boolean {
  return status.outdated || WarningMarks.some((mark) => status.statusText.includes(mark));
}

// The settings that change what the diagnostics find.
export function diagnosticsKey(settings: { toolsDir: string; whisperCliPath: string; whisperModelPath: string; tesseractCliPath: string }) {
  return [settings.toolsDir, settings.whisperCliPath, settings.whisperModelPath, settings.tesseractCliPath].join("\u001f");
}

// The diagnostics summary copied and exported from 高级.
export function diagnosticsSummary(settings: { toolsDir: string; selectedModelTier: string; tesseractCliPath: string }): string {
  return [
    `工具目录：${settings.toolsDir || "未配置"}`,
    `SenseVoiceSmall：${settings.selectedModelTier || "sensevoice-small-int8"}`,
    `Tesseract：${settings.tesseractCliPath || "未配置"}`,
  ].join("\n");
}
