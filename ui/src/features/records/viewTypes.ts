// What the record list and the preview pane need from the window that hosts them.

import type { Bridge } from "../../bridge/bridge";
import type { AppState } from "../../bridge/generated/commands";
import type { VideoItem } from "./recordTypes";

// Dialogs and flows the workspace owns; the list asks for them with the records concerned.
export type WorkspaceRequest =
  | { kind: "relinkOne"; id: string }
  | { kind: "relinkSelected"; ids: string[] }
  | { kind: "exportMarkdown"; ids: string[] }
  | { kind: "exportMovuna"; ids: string[] }
  | { kind: "batchType"; ids: string[] }
  | { kind: "batchRemark"; ids: string[] }
  | { kind: "editTypeOptions" }
  | { kind: "addTypeOption"; id: string }
  | { kind: "framePicker"; id: string }
  | { kind: "aiLayout"; id: string };

// A file picker request, in the workspace picker routine's shape.
export interface PickOptions {
  kind: "file" | "files";
  title: string;
  label?: string;
  filters?: Array<{ name: string; extensions: string[] }>;
}

// What the workspace's menus read of the list: the selection (list order), the record the pane shows,
// and the records that pass the search and the filters (library order).
export interface RecordListState {
  selectedIds: string[];
  currentId: string | null;
  filteredIds: string[];
}

// A settings patch's outcome: a rejection or `{ ok: false }` is a failed save.
export type PatchOutcome = void | { ok: boolean; error?: string };

// The toolbar's 全选 / 取消选择, applied once per new serial.
export interface SelectionRequest {
  kind: "all" | "none";
  serial: number;
}

export interface RecordsViewProps {
  /** Records of the open library in library order (the window's `AppState.videos`). */
  videos: readonly VideoItem[];
  /** The window's settings (`AppState.settings`), already repaired by `normalizeSettings`; read by key,
   * so the generated settings interface and a plain settings object both fit. */
  settings: object;
  /** Root folder of the open library (for the attachment folder); empty without one. */
  libraryRoot: string;
  /** The last 全选 / 取消选择 the window's 选择 menu asked for. */
  selectionRequest?: SelectionRequest | null;
  /** Read-only view (`openMode` "standaloneReadOnlyDatabase" or a read-only library): no changes. */
  readOnly: boolean;
  /** True while the window's action runner is busy; action buttons are disabled. */
  busy?: boolean;
  /** A direct back-end call (thumbnails, subtitles, attachments, clipboard, folders, record saves).
   * Resolves with the answer, rejects with the back end's sentence. Nothing is shown or applied. */
  invoke: Bridge["invoke"];
  /** The window's action runner: shows "{label}...", sends `notify_action`, runs `call`, applies a
   * returned `AppState` and shows its outcome or the failure. Resolves with the answer; rejects with the
   * error text after showing it. */
  runAction: (label: string, call: () => Promise<unknown>) => Promise<unknown>;
  /** Applies an `AppState` that a direct call returned. */
  applyState: (state: AppState) => void;
  /** Reads the state from the back end again (after a failed record save). */
  reloadState: () => Promise<void>;
  /** The window's settings patch chain (`update_settings_patch`). A rejection or `{ ok: false }` means
   * the save failed; the window has then reloaded the settings from disk. */
  patchSettings: (patch: Record<string, unknown>) => Promise<PatchOutcome>;
  /** Shows a sentence in the window's status line. */
  showStatus: (text: string) => void;
  /** The workspace's picker routine ("{label}...", "已取消：{label}", typed-path fallback); resolves with
   * the chosen paths, or null when cancelled. */
  pickFiles: (options: PickOptions) => Promise<string[] | null>;
  /** Asks the workspace for one of its dialogs or flows. */
  onWorkspaceRequest: (request: WorkspaceRequest) => void;
  /** The selection, the current record or the records passing search and filters changed. */
  onListStateChange?: (state: RecordListState) => void;
  /** Counts up when the library's media changed; part of the preview pane's cache keys. */
  mediaRevision?: number;
  /** Registers a save the list holds back (the sort, saved after a pause) so that the window can have
   * it sent now; answers the unregistration. */
  registerPendingSave?: (flush: () => Promise<void>) => () => void;
  /** The web view's local storage (tests pass their own). */
  storage?: Storage;
}
