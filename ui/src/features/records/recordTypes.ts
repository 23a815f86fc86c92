// The record is the back end's own, generated from its field list. Readers stay defensive all the same
// (a count may be text, any text may be missing) because records also come from library files written
// by older versions and other tools; keys the type does not name are read through `extraValue`.
// Settings are read by key, as the window repaired them (`normalizeSettings`).

export type { VideoItem } from "../../bridge/generated/commands";
export type AppSettings = Record<string, unknown>;
