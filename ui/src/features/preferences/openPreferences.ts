// The main window's side of the preferences window: the lifecycle actions from the menu and the tray
// ("preferences", "about") and the open request the back end turns into the window.

import type { Bridge } from "../../bridge/bridge";
import { failureText } from "../../shared/actionRunner";

export const LifecycleActionEvent = "movuna-lifecycle-action";
export const SettingsOpenEvent = "movuna-settings-open";
// The main window asks before replacing the open library while the preferences window holds unsaved
// edits: that window reports every change of its dirty flag, and drops its edits on a discard.
export const SettingsDirtyEvent = "movuna-settings-dirty";
export const SettingsDiscardEvent = "movuna-settings-discard";

export async function openPreferences(bridge: Bridge, pane: string | undefined, status: (text: string) => void) {
  try {
    await bridge.emit(SettingsOpenEvent, { pane: pane ?? "general" });
  } catch (error: unknown) {
    console.error("创建偏好设置窗口失败", error);
    status(`打开偏好设置失败：${failureText(error)}`);
  }
}

export type LifecycleAction =
  | { kind: "preferences"; pane?: string }
  | { kind: "about" }
  | { kind: "checkUpdate" }
  | { kind: "other" };

export function lifecycleActionOf(payload: unknown): LifecycleAction {
  const action = (payload as { action?: unknown } | null)?.action;
  if (action === "preferences") return { kind: "preferences" };
  if (action === "about") return { kind: "about" };
  // A manual update check; the menu item that would send it stays disabled for now.
  if (action === "checkUpdate") return { kind: "checkUpdate" };
  return { kind: "other" };
}
