// The update dialogs' rules, apart from the screen: the package size text, what an install event says
// in the status line, and what a manual check's answer shows.

import type { AppState } from "../../bridge/generated/commands";

// Below 1000 bytes a whole number of B; from 1000, 10^6 and 10^9 bytes KB, MB or GB with one decimal.
export function formatPackageSize(bytes: number): string {
  if (bytes < 1000) return `${Math.round(bytes)} B`;
  if (bytes < 1e6) return `${(bytes / 1e3).toFixed(1)} KB`;
  if (bytes < 1e9) return `${(bytes / 1e6).toFixed(1)} MB`;
  return `${(bytes / 1e9).toFixed(1)} GB`;
}

export interface UpdateEvent {
  event: string;
  data?: Record<string, unknown>;
}

// The status-line text of one install event; null: leave the line as it is.
export function installEventText(event: UpdateEvent, total: number | null): string | null {
  const data = event.data ?? {};
  switch (event.event) {
    case "Started":
      return "正在下载更新…";
    case "Progress": {
      const done = Number(data.downloaded ?? 0);
      return total && total > 0 ? `正在下载更新：${Math.min(100, Math.floor((done / total) * 100))}%` : null;
    }
    case "Retrying":
      return `更新下载中断，正在进行第 ${String(data.attempt)} / ${String(data.maxAttempts)} 次安全重试`;
    case "Downloaded":
      return "更新包下载完成，正在校验签名…";
    case "Verified":
      return "签名和 SHA-256 校验通过";
    case "Preparing":
      return "正在安全暂停后台任务并保存数据…";
    case "Installing":
      return "正在安装更新并重启…";
    case "Failed":
      return typeof data.message === "string" ? data.message : null;
    case "Cancelled":
      return "已取消更新下载，当前版本和用户数据未受影响";
    default:
      return null;
  }
}

export type CheckPhase = "checking" | "latest" | "error";

export interface CheckView {
  phase: CheckPhase;
  message: string;
}

export const CheckingMessage = "正在联系控制中心，查找经过签名验证的可信更新…";
export const CheckFailedMessage = "暂时无法检查更新，请确认网络连接后重试。Movuna 其他功能仍可正常使用。";

// The members of a manual check's answer (a whole state) that decide what it shows.
export const CheckOutcomeMembers = ["updateCanInstall", "updatePhase", "updateStatus", "updateError"] as const;
export type CheckAnswer = Pick<AppState, (typeof CheckOutcomeMembers)[number]>;

// What a manual check's answer shows; null: the dialog closes (the offer dialog takes over).
export function checkOutcome(state: CheckAnswer | null, runningVersion: string): CheckView | null {
  if (!state) return { phase: "error", message: CheckFailedMessage };
  if (state.updateCanInstall) return null;
  if (state.updatePhase === "noUpdate") {
    return { phase: "latest", message: state.updateStatus || `当前已是最新版本：${runningVersion}` };
  }
  if (state.updatePhase === "failed" || state.updateError !== "") {
    return { phase: "error", message: state.updateStatus || state.updateError || "暂时无法检查更新。" };
  }
  return { phase: "latest", message: state.updateStatus || "当前没有可安装的新版本。" };
}
