// TEMPORARY: the fields of the back end's records that the record list and the preview pane read.
// The interfaces generated from the back end's field lists replace this file; swapping is one import
// change in the modules that import from here. The generated VideoItem is assignable to this one, and
// keys it does not name are read through `extraValue`.
//
// Every field is optional and loosely typed on purpose: records come from library files, tables and
// web pages, so a count may arrive as text and any text may be missing.

export interface VideoItem {
  id: string;
  sequenceDate?: string | null;
  sequenceNumber?: number | null;
  title?: string | null;
  originalTitle?: string | null;
  fileName?: string | null;
  platform?: string | null;
  authorNickname?: string | null;
  sourceLink?: string | null;
  shareLink?: string | null;
  publishTime?: string | null;
  downloadTime?: string | null;
  durationText?: string | null;
  durationSeconds?: number | null;
  resolutionText?: string | null;
  fileSizeText?: string | null;
  fileSizeBytes?: number | null;
  videoFirstFramePath?: string | null;
  postCoverPath?: string | null;
  postCoverUrl?: string | null;
  downloadedVideoPath?: string | null;
  transcriptPath?: string | null;
  link?: string | null;
  publishText?: string | null;
  transcriptText?: string | null;
  ocrText?: string | null;
  transcriptSource?: string | null;
  tags?: string[] | null;
  downloadStatus?: string | null;
  transcriptionStatus?: string | null;
  ocrStatus?: string | null;
  contentType?: string | null;
  playCount?: number | string | null;
  likeCount?: number | string | null;
  commentCount?: number | string | null;
  shareCount?: number | string | null;
  favoriteCount?: number | string | null;
  customFieldValues?: Record<string, string> | null;
  remark?: string | null;
}

// The settings as the window repaired them (`normalizeSettings`); read by key.
export type AppSettings = Record<string, unknown>;

export interface ActiveLibrary {
  rootPath?: string | null;
  databasePath?: string | null;
  readOnly?: boolean | null;
}

export interface AppState {
  videos?: VideoItem[] | null;
  settings?: AppSettings | null;
  activeLibrary?: ActiveLibrary | null;
  openMode?: string | null;
}
