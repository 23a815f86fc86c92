// Before any action that replaces the open library: unsaved preferences, saves in flight, and the
// tasks still running in the library being left.

import type { Bridge } from "../../bridge/bridge";
import type { AppState, DownloadTaskSnapshot } from "../../bridge/generated/commands";
import { failureText } from "../../shared/actionRunner";

export interface GuardHost {
  bridge: Bridge;
  state(): AppState | null;
  status(text: string): void;
  confirm(question: string): boolean;
  apply(state: AppState): void;
  // Whether the preferences hold changes not saved yet, and how to drop them.
  preferencesDirty(): boolean;
  discardPreferences(): void;
  // Resolves when no settings or sort save is in flight.
  settled(): Promise<void>;
}

export function runningTaskCount(tasks: readonly DownloadTaskSnapshot[]): number {
  return tasks.filter((task) => task.stateRaw === "queued" || task.stateRaw === "downloading").length;
}

// true: go on with the action.
export async function switchGuard(host: GuardHost, label: string): Promise<boolean> {
  if (host.preferencesDirty()) {
    if (!host.confirm(`设置中还有未保存修改。是否丢弃修改并继续${label}？`)) return false;
    host.discardPreferences();
  }
  await host.settled();
  const running = runningTaskCount(host.state()?.downloadTaskHistory ?? []);
  if (running === 0) return true;
  if (!host.confirm(`当前还有 ${running} 个任务正在进行。${label}会先停止这些任务并保留记录，是否继续？`)) return false;
  host.status("正在停止当前任务...");
  try {
    host.apply(await host.bridge.invoke("pause_all_download_tasks", {}));
    return true;
  } catch (error: unknown) {
    host.status(failureText(error));
    return false;
  }
}
