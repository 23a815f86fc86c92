// Every workspace action runs through one runner: busy while it runs, "{label}..." in the status line,
// the action's name to notify_action, then the answer's status text or "{label}完成", or the error. An
// answer still carrying the background update check's text gets "{label}完成".

import type { Bridge } from "../bridge/bridge";
import type { AppState } from "../bridge/generated/commands";
import { isAppState } from "../state/reducers";

export const DuplicateFieldText =
  "状态字段重复，可能是旧版 Windows 字段和 Mac 标准字段同时存在导致的兼容问题。请重新启动软件或重新打开视频库后再试。";

// The sentence shown for a failed call; a duplicate-field refusal gets an explanation in front.
export function failureText(error: unknown): string {
  const text = typeof error === "string" ? error : error instanceof Error ? error.message : String(error);
  return text.includes("duplicate field") ? `${DuplicateFieldText}\n\n原始错误：${text}` : text;
}

export interface RunnerHost {
  bridge: Bridge;
  setBusy(busy: boolean): void;
  status(text: string): void;
  apply(state: AppState): void;
  // A status text left in the state by background work (the update check), else null. An answer that
  // still carries it did not word its own outcome.
  backgroundStatus?(): string | null;
}

export interface RunOptions {
  // The caller handles the failure itself (the runner still shows it).
  rethrow?: boolean;
}

export type Runner = <T>(label: string, call: () => Promise<T>, options?: RunOptions) => Promise<T | undefined>;

export function createRunner(host: RunnerHost): Runner {
  // Actions may overlap (a second one started from a menu while the first waits): busy lasts until the
  // last of them ends, not the first.
  let running = 0;
  return async function run<T>(label: string, call: () => Promise<T>, options: RunOptions = {}) {
    running += 1;
    host.setBusy(true);
    host.status(`${label}...`);
    try {
      await host.bridge.invoke("notify_action", { action: label }).catch(() => undefined);
      const result = await call();
      if (isAppState(result)) {
        const background = host.backgroundStatus?.() ?? null;
        host.apply(result);
        const own = result.statusText.trim() !== "" && result.statusText !== background;
        host.status(own ? result.statusText : `${label}完成`);
      } else {
        host.status(`${label}完成`);
      }
      return result;
    } catch (error: unknown) {
      host.status(failureText(error));
      if (options.rethrow) throw error;
      return undefined;
    } finally {
      running -= 1;
      if (running === 0) host.setBusy(false);
    }
  };
}
