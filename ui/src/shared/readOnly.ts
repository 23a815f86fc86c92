// Whether the open library may be changed from this window: a database opened on its own for reading,
// or a library the back end marked read-only. Workspace flows and the clipboard watch both ask it.

import type { AppState } from "../bridge/generated/commands";

export function isReadOnlyView(state: AppState | null): boolean {
  return state?.openMode === "standaloneReadOnlyDatabase" || state?.activeLibrary?.readOnly === true;
}
