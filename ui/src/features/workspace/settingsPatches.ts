// Settings changes go out one patch at a time. The answer of a patch that a newer one followed is not
// applied (it would undo the newer change on screen); a failed patch reloads the state, so the screen
// shows what was really saved.

import type { Bridge } from "../../bridge/bridge";
import type { AppState } from "../../bridge/generated/commands";
import { failureText } from "../../shared/actionRunner";

export interface PatchHost {
  bridge: Bridge;
  apply(state: AppState): void;
  // While a patch is in flight the state client keeps deltas' settings out of the copy.
  holdSettings(): () => void;
  databasePath(): string | undefined;
}

export type PatchResult = { ok: true } | { ok: false; error: string };

export interface SettingsPatchChain {
  patch(patch: Record<string, unknown>): Promise<PatchResult>;
  // Resolves when every patch sent so far has settled.
  settled(): Promise<void>;
}

export function createSettingsPatchChain(host: PatchHost): SettingsPatchChain {
  let tail: Promise<unknown> = Promise.resolve();
  let issued = 0;
  return {
    patch(patch) {
      const number = ++issued;
      const release = host.holdSettings();
      const result = tail.then(async (): Promise<PatchResult> => {
        try {
          const expectedDatabasePath = host.databasePath();
          const state = await host.bridge.invoke("update_settings_patch", {
            patch,
            ...(expectedDatabasePath ? { expectedDatabasePath } : {}),
          });
          if (number === issued) host.apply(state);
          return { ok: true };
        } catch (error: unknown) {
          try {
            host.apply(await host.bridge.invoke("load_app_state", {}));
          } catch {
            // The next delta brings the state back.
          }
          return { ok: false, error: failureText(error) };
        } finally {
          release();
        }
      });
      tail = result;
      return result;
    },
    async settled() {
      let seen: Promise<unknown>;
      do {
        seen = tail;
        await seen;
      } while (seen !== tail);
    },
  };
}
