// What every section of the preferences window receives. Sections read the working copy and write keys
// into it; nothing reaches the back end until the window's 保存.

import type { AppSettings, AppState } from "../bridge/generated/commands";

export interface PreferencesPaneProps {
  settings: AppSettings; // the working copy (read from it)
  update: (patch: Partial<AppSettings>) => void; // writes keys into the working copy (dirty + revision)
  state: AppState | null; // the window's lightweight state copy
  setStatus: (text: string) => void; // the window's status line
  runAction: (label: string, call: () => Promise<unknown>) => Promise<void>; // the action runner
  applyState?: (state: AppState) => void; // takes a whole state a command answered
}
