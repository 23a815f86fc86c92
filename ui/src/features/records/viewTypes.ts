// What the record list and the preview pane need from the window that hosts them.

import type { AppSettings, VideoItem } from "./recordTypes";

// Dialogs and flows the workspace owns; the list asks for them with the records concerned.
export type WorkspaceRequest =
  | { kind: "relinkSelected"; ids: string[] }
  | { kind: "exportMarkdown"; ids: string[] }
  | { kind: "exportMovuna"; ids: string[] }
  | { kind: "batchType"; ids: string[] }
  | { kind: "batchRemark"; ids: string[] }
  | { kind: "editTypeOptions" }
  | { kind: "addTypeOption"; id: string }
  | { kind: "framePicker"; id: string }
  | { kind: "aiLayout"; id: string };

export interface PickOptions {
  title: string;
  multiple: boolean;
  filters?: Array<{ name: string; extensions: string[] }>;
}

export interface RecordsViewProps {
  /** Records of the open library in library order (the window's `AppState.videos`). */
  videos: readonly VideoItem[];
  /** The window's settings, already repaired by `normalizeSettings`. */
  settings: AppSettings;
  /** Root folder of the open library (for the attachment folder); empty without one. */
  libraryRoot: string;
  /** Read-only view (`openMode` "standaloneReadOnlyDatabase" or a read-only library): no changes. */
  readOnly: boolean;
  /** True while the window's action runner is busy; action buttons are disabled. */
  busy?: boolean;
  /** A direct back-end call (thumbnails, subtitles, attachments, clipboard, folders, record saves).
   * Resolves with the answer, rejects with the back end's sentence. Nothing is shown or applied. */
  invoke: (name: string, args: Record<string, unknown>) => Promise<unknown>;
  /** The window's action runner: shows "{label}...", sends `notify_action`, runs `call`, applies a
   * returned `AppState` and shows its outcome or the failure. Resolves with the answer; rejects with the
   * error text after showing it. */
  runAction: (label: string, call: () => Promise<unknown>) => Promise<unknown>;
  /** Applies an `AppState` that a direct call returned. */
  applyState: (state: unknown) => void;
  /** Reads the state from the back end again (after a failed record save). */
  reloadState: () => Promise<void>;
  /** The window's settings patch chain (`update_settings_patch`). Rejects when the save failed; the
   * window has then reloaded the settings from disk. */
  patchSettings: (patch: Record<string, unknown>) => Promise<void>;
  /** Shows a sentence in the window's status line. */
  showStatus: (text: string) => void;
  /** The workspace's file picker routine; resolves with the chosen paths, or null when cancelled. */
  pickFiles: (options: PickOptions) => Promise<string[] | null>;
  /** Asks the workspace for one of its dialogs or flows. */
  onWorkspaceRequest: (request: WorkspaceRequest) => void;
  /** The selection changed: the selected ids in list order and the record the pane shows. */
  onSelectionChange?: (ids: string[], currentId: string | null) => void;
  /** The records that pass the search and the filters changed (ids in library order). */
  onFilteredIdsChange?: (ids: string[]) => void;
  /** Counts up when the library's media changed; part of the preview pane's cache keys. */
  mediaRevision?: number;
  /** The web view's local storage (tests pass their own). */
  storage?: Storage;
}
