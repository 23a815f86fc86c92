// Pure helpers of the AI settings page: the model choices, labels, balance and status texts.

export const DefaultModels = ["deepseek-v4-flash", "deepseek-v4-pro"] as const;
export const OfficialBaseUrl = "https://api.deepseek.com";
export const ApiKeyPageUrl = "https://platform.deepseek.com/api_keys";
export const KeyPlaceholderSample = "sk-xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx";
// Sent by the main window when an AI request has ended; the preferences window's AI page rereads usage.
export const AiUsageChangedEvent = "movuna-ai-usage-changed";

export interface BalanceInfo {
  currency: string;
  totalBalance: string;
}
export interface Balance {
  isAvailable: boolean;
  balances: BalanceInfo[];
}

// The two default models, then the ids last read, without repeats; the selected one is kept listed so the
// choice never shows blank.
export function modelChoices(readIds: readonly string[], selected: string): string[] {
  const out: string[] = [];
  for (const id of [...DefaultModels, ...readIds, selected]) {
    if (id !== "" && !out.includes(id)) out.push(id);
  }
  return out;
}

export function modelLabel(id: string): string {
  return `${id.includes("pro") ? "质量模型" : "快速模型"} · ${id}`;
}

export function balanceText(balance: Balance | null): string {
  if (!balance) return "点击“刷新用量”读取";
  if (balance.balances.length === 0) return "官方未返回余额";
  return balance.balances.map((b) => `${b.totalBalance} ${b.currency}`).join(" · ");
}

export function connectionTone(status: string): "success" | "error" | "plain" {
  if (status.includes("成功")) return "success";
  if (status.includes("无效") || status.includes("失败")) return "error";
  return "plain";
}

export function connectionResult(models: readonly string[], selected: string): string {
  return models.includes(selected) ? `连接成功，模型 ${selected} 可用` : `连接成功，但未找到所选模型 ${selected}`;
}

export function formatCount(value: number): string {
  return value.toLocaleString("zh-CN");
}
