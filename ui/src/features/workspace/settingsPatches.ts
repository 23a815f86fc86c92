// Settings changes go out one patch at a time. The answer of a patch that a newer one followed is not
// applied (it would undo the newer change on screen); a failed patch reloads the state, so the screen
// shows what was really saved.

import { invokeMembers, type Bridge } from "../../bridge/bridge";
import type { AppState } from "../../bridge/generated/commands";
import { failureText } from "../../shared/actionRunner";

// Every member of the whole state a patch answers with, except the records: a patch changes no record,
// and at 10,000 records reading them back (tens of MB fetched, parsed and compared with the copy the
// page holds) made each sort saved cost the web process a few hundred MiB for a moment. The records the
// page holds stay; the deltas keep them current. Listed as an object so that a member added to the state
// fails the type check here until it is named.
const SavedMembersTable: Record<Exclude<keyof AppState, "videos">, true> = {
  settings: true,
  activeLibrary: true,
  openMode: true,
  standaloneDatabasePath: true,
  standaloneDatabaseName: true,
  standaloneDatabaseSummaryText: true,
  standaloneDatabaseLinkedVideoCount: true,
  standaloneDatabaseMissingVideoCount: true,
  recentRepositories: true,
  downloadTaskHistory: true,
  deletedTaskHistory: true,
  taskCenterArchivedRecords: true,
  runtimeLogs: true,
  statusText: true,
  clientAutoBackupPendingNewTasks: true,
  appVersion: true,
  appBuildNumber: true,
  buildDate: true,
  updateStatus: true,
  latestVersion: true,
  updateNotesPath: true,
  updatePhase: true,
  updateProgress: true,
  updateReleaseNotes: true,
  updateError: true,
  updateDownloadedBytes: true,
  updateTotalBytes: true,
  updateCanInstall: true,
  updateTargetBuildNumber: true,
  updatePreviousVersion: true,
  updateSkippedVersion: true,
  librarySchemaVersion: true,
  libraryCompatibilityVersion: true,
  libraryFormatVersion: true,
  libraryAppVersion: true,
  libraryExportedAt: true,
  libraryCoverAssetsByTaskId: true,
  libraryExtraFields: true,
  libraryPackageExtraFields: true,
};
export const SavedMembers = Object.keys(SavedMembersTable) as Array<Exclude<keyof AppState, "videos">>;
export type SavedAnswer = Omit<AppState, "videos">;

export interface PatchHost {
  bridge: Bridge;
  // A whole state (the reload after a failed patch).
  apply(state: AppState): void;
  // A patch's answer: every member of the state but the records, which stay as the page holds them.
  applySaved(answer: SavedAnswer): void;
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
          const answer = await invokeMembers(
            host.bridge,
            "update_settings_patch",
            { patch, ...(expectedDatabasePath ? { expectedDatabasePath } : {}) },
            SavedMembers,
          );
          // A bridge that answers whole (a small answer crosses inline) still leaves the records alone.
          const { videos: _records, ...saved } = answer as SavedAnswer & { videos?: unknown };
          if (number === issued) host.applySaved(saved);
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
