// Pure steps of the state copy a window keeps: how a delta's sections, a log delta and a command's
// whole-state answer change it. No bridge, no timers: the state client sequences them.

import type {
  AppSettings,
  AppState,
  RuntimeLogDelta,
  RuntimeLogEntry,
  RuntimeStateCursor,
  RuntimeStateDelta,
  VideoItem,
} from "../bridge/generated/commands";
import { normalizeSettings, type SettingsObject } from "./settingsNormalizer";

export const MaxLogEntries = 800;

export const EmptyCursor: RuntimeStateCursor = {
  revision: 0,
  tasksToken: "",
  logsToken: "",
  libraryToken: "",
  videosToken: "",
  assetsToken: "",
  settingsToken: "",
};

// The page's settings copy is repaired the same way whichever route brought it.
export function repairSettings(settings: AppSettings): AppSettings {
  return normalizeSettings(settings as unknown as SettingsObject) as unknown as AppSettings;
}

// A reset replaces the list; otherwise the newer entries go in front. Newest first, at most 800.
export function mergeLogs(current: RuntimeLogEntry[], delta: RuntimeLogDelta): RuntimeLogEntry[] {
  const merged = delta.reset ? delta.entries : [...delta.entries, ...current];
  return merged.length > MaxLogEntries ? merged.slice(0, MaxLogEntries) : merged;
}

// A delta older than the one applied last is dropped (its sections may undo newer ones).
export function isStale(delta: RuntimeStateDelta, lastRevision: number): boolean {
  return delta.cursor.revision < lastRevision;
}

export interface SectionOptions {
  // A settings save of this window is under way: its answer, not the delta, brings the settings.
  holdSettings: boolean;
}

// Every section but the videos, whose page the client assembles (see stateClient.ts).
export function applySections(state: AppState, delta: RuntimeStateDelta, options: SectionOptions): AppState {
  let next = state;
  if (delta.tasks) next = { ...next, ...delta.tasks };
  if (delta.library) {
    const { videoCount: _count, ...library } = delta.library;
    next = { ...next, ...library };
  }
  if (delta.assets) next = { ...next, ...delta.assets };
  if (delta.logs) next = { ...next, runtimeLogs: mergeLogs(next.runtimeLogs, delta.logs) };
  if (delta.settings && !options.holdSettings) next = { ...next, settings: repairSettings(delta.settings) };
  return next;
}

// The first paint: a fresh cursor brings every section, so the state is whole without loading it.
// null while a section the state cannot do without is missing.
export function stateFromFirstDelta(delta: RuntimeStateDelta): AppState | null {
  const { tasks, logs, library, settings } = delta;
  if (!tasks || !logs || !library || !settings) return null;
  const { videoCount: _count, ...libraryFields } = library;
  return {
    ...libraryFields,
    ...tasks,
    settings: repairSettings(settings),
    videos: delta.videos?.items ?? [],
    runtimeLogs: mergeLogs([], { ...logs, reset: true }),
    libraryCoverAssetsByTaskId: delta.assets?.libraryCoverAssetsByTaskId ?? {},
    // Neither travels in a section; the main window does not read them.
    taskCenterArchivedRecords: [],
    clientAutoBackupPendingNewTasks: 0,
  };
}

// Two JSON values with the same content.
function sameJson(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a)) {
    if (!Array.isArray(b) || a.length !== b.length) return false;
    for (let i = 0; i < a.length; i += 1) if (!sameJson(a[i], b[i])) return false;
    return true;
  }
  if (Array.isArray(b)) return false;
  const left = a as Record<string, unknown>;
  const right = b as Record<string, unknown>;
  const keys = Object.keys(left);
  if (keys.length !== Object.keys(right).length) return false;
  for (const key of keys) {
    if (!Object.prototype.hasOwnProperty.call(right, key) || !sameJson(left[key], right[key])) return false;
  }
  return true;
}

// The incoming list with every record that did not change replaced by the object already held, and the
// held list itself when nothing changed. Whole-state answers and reloaded lists repeat every record;
// keeping the old objects keeps the list's per-record caches (search texts, sort keys) and lets the
// duplicates go, instead of holding and preparing a second copy of 10,000 records.
export function shareRecords(held: readonly VideoItem[], incoming: VideoItem[]): VideoItem[] {
  if (incoming === held || held.length === 0 || incoming.length === 0) return incoming;
  const byId = new Map<string, VideoItem>();
  for (const record of held) byId.set(record.id, record);
  let unchanged = held.length === incoming.length;
  const out = incoming.map((record, i) => {
    const old = byId.get(record.id);
    const kept = old !== undefined && sameJson(old, record) ? old : record;
    if (kept !== held[i]) unchanged = false;
    return kept;
  });
  return unchanged ? (held as VideoItem[]) : out;
}

// A command's answer replaces the copy whole; records equal to the held ones stay the same objects.
export function applyWholeState(answer: AppState, held?: AppState | null): AppState {
  const videos = held && Array.isArray(answer.videos) ? shareRecords(held.videos, answer.videos) : answer.videos;
  return { ...answer, videos, settings: repairSettings(answer.settings) };
}

// A command's answer of every member but the records over the copy held: the records stay.
export function applyAnswerKeepingRecords(answer: Omit<AppState, "videos">, held: AppState): AppState {
  return { ...held, ...answer, videos: held.videos, settings: repairSettings(answer.settings) };
}

// Command answers that are a whole state (the runner applies them); anything else is some other value.
export function isAppState(value: unknown): value is AppState {
  if (typeof value !== "object" || value === null) return false;
  const candidate = value as Partial<AppState>;
  return Array.isArray(candidate.videos) && typeof candidate.settings === "object" && typeof candidate.statusText === "string";
}
