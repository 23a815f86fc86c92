// The speech pane's number rules and texts, free of React so they can be tested as tables.

import type { AppSettings } from "../../bridge/generated/commands";

// "抽帧间隔（秒）": one decimal, 0.2 to 10; not a number gives 0.2.
export function clampFrameInterval(typed: string | number): number {
  const n = typeof typed === "number" ? typed : Number.parseFloat(typed);
  if (!Number.isFinite(n)) return 0.2;
  const rounded = Math.round(n * 10) / 10;
  return Math.min(10, Math.max(0.2, rounded));
}

// "云识别超时（秒）": whole seconds, 30 to 1800; not a number gives 30.
export function clampCloudTimeout(typed: string | number): number {
  const n = typeof typed === "number" ? typed : Number.parseFloat(typed);
  if (!Number.isFinite(n)) return 30;
  return Math.min(1800, Math.max(30, Math.round(n)));
}

// The Aliyun file size limit in MB: whole numbers 1 to 10, 8 when unknown.
export function clampAliyunSize(value: unknown): number {
  const n = typeof value === "number" ? value : Number.parseInt(String(value ?? ""), 10);
  if (!Number.isFinite(n)) return 8;
  return Math.min(10, Math.max(1, Math.round(n)));
}

// Bytes in B, KB, MB or GB (powers of 1000, one decimal); whole bytes below 1000.
export function formatModelSize(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes < 1000) return `${Math.max(0, Math.round(bytes || 0))} B`;
  const units = ["KB", "MB", "GB"];
  let value = bytes / 1000;
  let unit = 0;
  while (value >= 1000 && unit < units.length - 1) {
    value /= 1000;
    unit += 1;
  }
  return `${value.toFixed(1)} ${units[unit]}`;
}

export type SpeechMethod = "local" | "cloud";

// The keys a choice of default method writes.
export function methodPatch(method: SpeechMethod, settings: AppSettings): Partial<AppSettings> {
  if (method === "local") return { transcriptionMode: "local", cloudFallbackToLocal: false };
  return { transcriptionMode: "cloud", cloudRecognitionChoice: settings.cloudProvider, cloudFallbackToLocal: false };
}

export const Providers = [
  { id: "volcengine", label: "火山引擎 / 豆包语音" },
  { id: "xfyun", label: "讯飞语音" },
  { id: "aliyunFunASR", label: "阿里 FunASR" },
] as const;

export function compatHint(provider: string): string {
  if (provider === "xfyun") return "讯飞自备 API 预留环境变量：XFYUN_APP_ID / XFYUN_API_KEY / XFYUN_API_SECRET。";
  if (provider === "aliyunFunASR")
    return "阿里 FunASR 使用 DashScope API Key；密钥只保存在本机安全凭据存储，不写入 Movuna 文件或设置状态。";
  return "火山自备 API 预留环境变量：VOLCENGINE_APP_ID / VOLCENGINE_ACCESS_TOKEN。";
}

// What the back end reports about the saved credentials (never their values).
export interface CredentialStatus {
  customVolcAppIdSaved: boolean;
  customVolcAccessTokenSaved: boolean;
  customXfyunAppIdSaved: boolean;
  customXfyunApiKeySaved: boolean;
  customXfyunApiSecretSaved: boolean;
  aliyunDashScopeApiKeySaved: boolean;
  aliyunCustomModelName: string;
  aliyunEndpoint: string;
  aliyunMaxFileSizeMb: number;
}

export const NothingSaved: CredentialStatus = {
  customVolcAppIdSaved: false,
  customVolcAccessTokenSaved: false,
  customXfyunAppIdSaved: false,
  customXfyunApiKeySaved: false,
  customXfyunApiSecretSaved: false,
  aliyunDashScopeApiKeySaved: false,
  aliyunCustomModelName: "",
  aliyunEndpoint: "",
  aliyunMaxFileSizeMb: 8,
};

export interface ModelStatus {
  isReady: boolean;
  source?: string | null;
  statusText: string;
  modelSizeBytes?: number | null;
  downloadInProgress: boolean;
  directoryPath?: string | null;
}

export function asModelStatus(value: unknown): ModelStatus | null {
  if (!value || typeof value !== "object") return null;
  const v = value as Record<string, unknown>;
  return {
    isReady: v.isReady === true,
    source: typeof v.source === "string" ? v.source : null,
    statusText: typeof v.statusText === "string" ? v.statusText : "",
    modelSizeBytes: typeof v.modelSizeBytes === "number" ? v.modelSizeBytes : null,
    downloadInProgress: v.downloadInProgress === true,
    directoryPath: typeof v.directoryPath === "string" ? v.directoryPath : null,
  };
}

export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}
