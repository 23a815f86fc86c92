// The preferences window's working copy of the settings: edits stay here (dirty, with an edit revision
// and the keys that differ from the last saved settings) until 保存 sends the changed keys.

import type { AppSettings } from "../../bridge/generated/commands";

export interface WorkingCopy {
  settings: AppSettings;
  // The settings as last saved (or received while clean); changed keys are measured against them.
  saved: AppSettings;
  dirty: boolean;
  revision: number;
  changedKeys: string[];
}

function sameValue(a: unknown, b: unknown): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}

function changedKeysOf(settings: AppSettings, saved: AppSettings): string[] {
  const left = settings as unknown as Record<string, unknown>;
  const right = saved as unknown as Record<string, unknown>;
  const keys = new Set([...Object.keys(left), ...Object.keys(right)]);
  return [...keys].filter((key) => !sameValue(left[key], right[key])).sort();
}

export function startCopy(settings: AppSettings): WorkingCopy {
  return { settings, saved: settings, dirty: false, revision: 0, changedKeys: [] };
}

export function editCopy(copy: WorkingCopy, patch: Partial<AppSettings>): WorkingCopy {
  const settings = { ...copy.settings, ...patch };
  return { ...copy, settings, dirty: true, revision: copy.revision + 1, changedKeys: changedKeysOf(settings, copy.saved) };
}

// Newer settings from the back end: taken whole while clean; while dirty the user's edits stay and
// only the comparison base moves.
export function followSettings(copy: WorkingCopy, settings: AppSettings): WorkingCopy {
  if (!copy.dirty) return { ...startCopy(settings), revision: copy.revision };
  return { ...copy, saved: settings, changedKeys: changedKeysOf(copy.settings, settings) };
}

// The patch 保存 sends: the changed keys with their normalised values.
export function savePatch(copy: WorkingCopy, normalized: AppSettings): Record<string, unknown> {
  const values = normalized as unknown as Record<string, unknown>;
  const patch: Record<string, unknown> = {};
  for (const key of copy.changedKeys) {
    if (key in values) patch[key] = values[key];
  }
  return patch;
}

// A save answered: clean again unless the user edited after the save began (revision moved on).
export function afterSave(copy: WorkingCopy, savedSettings: AppSettings, revisionAtSave: number): WorkingCopy {
  if (copy.revision !== revisionAtSave) {
    return { ...copy, saved: savedSettings, changedKeys: changedKeysOf(copy.settings, savedSettings) };
  }
  return { ...startCopy(savedSettings), revision: copy.revision };
}

// Discarding (a confirmed close): back to the current settings.
export function discardCopy(copy: WorkingCopy, current: AppSettings): WorkingCopy {
  return { ...startCopy(current), revision: copy.revision };
}

// Numbers are clamped as typed: rounded to a whole number within the range; no finite number → the
// lower bound.
export function clampTyped(text: string, min: number, max: number): number {
  const trimmed = text.trim();
  const value = trimmed === "" ? Number.NaN : Number(trimmed);
  if (!Number.isFinite(value)) return min;
  return Math.min(max, Math.max(min, Math.round(value)));
}
