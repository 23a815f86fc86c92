// The front end's own repair of its settings copy. It mirrors the back end's
// `state::normalize_app_settings` for the keys the interface reads before the back end has answered,
// and departs from it on purpose in the points the shared case table marks with a "difference"
// (tests/fixtures/settings_normalize_cases.json, read by both test suites):
// - bilibiliCookieBrowser allows auto, edge, chrome and firefox only;
// - interfaceScalePreset is compared untrimmed;
// - thumbnailQuality takes numbers and numeric texts and rounds them; completedIconGridSpacing is
//   rounded to one decimal; a value that is no number becomes the lower bound;
// - the icon-grid metric and video-parameter lists fall back only when missing, and keep items untrimmed;
// - stored presets are matched by their trimmed id, and the active id is stored trimmed;
// - column widths also take numeric texts;
// - markdownExportFolderPath falls back to markdownExportDir only when it is empty;
// - the Volcengine candidate lists fall back only when missing or empty;
// - controlServerURL is only trimmed (route normalisation is the back end's);
// - deleteLocalFileWhenRemoveRecord, weChatSphParserEnabled, managedVolcTokenOnlyCompat,
//   exportPerDownloadVideoTXT (with its legacy key), the active preset id (with its legacy key) and the
//   front end's own clipboardDetectedLinkAction are set here, not by the back end.
// Everything it does not name passes through unchanged.

export type SettingsObject = Record<string, unknown>;

export const DefaultControlServerUrl = "https://updates.movuna.app";
export const DefaultWeChatSphParserEndpoint = "";
const VolcengineSubmitAddresses = [
  "https://openspeech.bytedance.com/api/v3/auc/bigmodel/submit",
  "https://openspeech.bytedance.com/api/v1/auc/submit",
];

// The back end trims Unicode White_Space, which String.prototype.trim does not match exactly
// (it keeps U+0085 and removes U+FEFF).
const EdgeWhiteSpace = /^\p{White_Space}+|\p{White_Space}+$/gu;

export function trimText(value: string): string {
  return value.replace(EdgeWhiteSpace, "");
}

function textOf(value: unknown): string {
  return typeof value === "string" ? value : "";
}

function enumText(value: unknown, allowed: readonly string[], fallback: string): string {
  const trimmed = trimText(textOf(value));
  return allowed.includes(trimmed) ? trimmed : fallback;
}

function nonEmptyText(value: unknown, fallback: string): string {
  const trimmed = trimText(textOf(value));
  return trimmed === "" ? fallback : trimmed;
}

// Trimmed, blanks and repeats dropped, first-seen order kept.
function dedupeTrimmed(value: unknown): string[] {
  const out: string[] = [];
  if (!Array.isArray(value)) {
    return out;
  }
  for (const item of value) {
    if (typeof item !== "string") {
      continue;
    }
    const trimmed = trimText(item);
    if (trimmed !== "" && !out.includes(trimmed)) {
      out.push(trimmed);
    }
  }
  return out;
}

// A number, or a non-blank text that reads as one; NaN otherwise.
function numberOf(value: unknown): number {
  if (typeof value === "number") {
    return value;
  }
  if (typeof value === "string" && trimText(value) !== "") {
    return Number(value);
  }
  return Number.NaN;
}

function roundHalfAwayFromZero(value: number): number {
  return Math.sign(value) * Math.round(Math.abs(value));
}

function clamp(value: number, low: number, high: number): number {
  return Math.min(Math.max(value, low), high);
}

export const CompletedColumnKeys = [
  "sequence", "fileName", "downloadTime", "videoDuration", "cover", "postCover", "platform", "author",
  "publishTime", "publishText", "contentType", "remark", "custom1", "custom2", "custom3", "custom4",
  "custom5", "custom6", "custom7", "custom8", "fileSize", "resolution", "transcriptCharCount", "likeCount",
  "shareCount", "commentCount", "favoriteCount", "playCount", "operations",
] as const;
export type CompletedColumnKey = (typeof CompletedColumnKeys)[number];

export const FieldPresetIds = ["preset1", "preset2", "preset3", "preset4", "preset5"];

// Mirrors `state::canonical_completed_column_key`.
export function canonicalCompletedColumnKey(text: string): string | undefined {
  const key = trimText(text);
  const aliases: Record<string, string> = {
    duration: "videoDuration",
    coverPath: "postCover",
    firstFramePath: "cover",
  };
  if (Object.prototype.hasOwnProperty.call(aliases, key)) {
    return aliases[key];
  }
  return (CompletedColumnKeys as readonly string[]).includes(key) ? key : undefined;
}

export function normalizedColumnList(value: unknown): string[] {
  const out: string[] = [];
  if (!Array.isArray(value)) {
    return out;
  }
  for (const item of value) {
    const key = typeof item === "string" ? canonicalCompletedColumnKey(item) : undefined;
    if (key !== undefined && !out.includes(key)) {
      out.push(key);
    }
  }
  return out;
}

export interface FieldPreset {
  id: string;
  name: string;
  note: string;
  columnOrder: string[];
  hiddenColumns: string[];
}

export function defaultCompletedListFieldPresets(): FieldPreset[] {
  const all = [...CompletedColumnKeys] as string[];
  const customs = all.filter((key) => key.startsWith("custom"));
  const analysis = [
    "downloadTime", "videoDuration", "cover", "postCover", "platform", "author", "likeCount",
    "commentCount", "shareCount", "favoriteCount", "playCount", "publishTime", "publishText",
  ];
  const preset = (id: string, name: string, note: string, columnOrder: string[], hiddenColumns: string[]) => ({
    id, name, note, columnOrder: [...columnOrder], hiddenColumns: [...hiddenColumns],
  });
  return [
    preset("preset1", "字段组合1", "全部内置字段", all, customs),
    preset("preset2", "字段组合2", "分析播放数据", analysis, all.filter((key) => !analysis.includes(key))),
    preset("preset3", "字段组合3", "用户自定义", all, customs),
    preset("preset4", "字段组合4", "用户自定义", all, customs),
    preset("preset5", "字段组合5", "用户自定义", all, customs),
  ];
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

export function normalizePresets(stored: unknown): FieldPreset[] {
  const list = Array.isArray(stored) ? stored : [];
  return defaultCompletedListFieldPresets().map((fallback) => {
    const match = list.find(
      (item) => isObject(item) && typeof item.id === "string" && trimText(item.id) === fallback.id,
    );
    const source: Record<string, unknown> = isObject(match) ? match : { ...fallback };
    const columnOrder = normalizedColumnList(source.columnOrder);
    for (const key of [...fallback.columnOrder, ...CompletedColumnKeys]) {
      if (!columnOrder.includes(key)) {
        columnOrder.push(key);
      }
    }
    const name = typeof source.name === "string" && trimText(source.name) !== "" ? trimText(source.name) : fallback.name;
    const note = typeof source.note === "string" ? trimText(source.note) : fallback.note;
    return { id: fallback.id, name, note, columnOrder, hiddenColumns: normalizedColumnList(source.hiddenColumns) };
  });
}

function normalizeTitleMap(value: unknown): Record<string, string> {
  const out: Record<string, string> = {};
  if (!isObject(value)) {
    return out;
  }
  for (const key of Object.keys(value).sort()) {
    const column = canonicalCompletedColumnKey(key);
    const title = value[key];
    if (column !== undefined && typeof title === "string") {
      out[column] = title;
    }
  }
  return out;
}

function normalizeWidthMap(value: unknown): Record<string, number> {
  const out: Record<string, number> = {};
  if (!isObject(value)) {
    return out;
  }
  for (const key of Object.keys(value).sort()) {
    const column = canonicalCompletedColumnKey(key);
    const width = numberOf(value[key]);
    if (column !== undefined && Number.isFinite(width)) {
      out[column] = clamp(roundHalfAwayFromZero(width), 56, 720);
    }
  }
  return out;
}

// Items kept as stored (no trimming); blanks-only items and repeats dropped; fallback only when missing.
function untrimmedList(value: unknown, fallback: string[]): string[] {
  if (!Array.isArray(value)) {
    return [...fallback];
  }
  const out: string[] = [];
  for (const item of value) {
    if (typeof item === "string" && item !== "" && !out.includes(item)) {
      out.push(item);
    }
  }
  return out;
}

function candidateList(value: unknown, fallback: string[]): string[] {
  if (!Array.isArray(value) || value.length === 0) {
    return [...fallback];
  }
  return dedupeTrimmed(value);
}

const CloudProviders = ["volcengine", "xfyun", "aliyunFunASR"];

export const SortModes = [
  "none", "downloadTimeNewest", "downloadTimeOldest", "publishTimeNewest", "publishTimeOldest",
  "durationShortest", "durationLongest", "likeCountHighest", "likeCountLowest", "commentCountHighest",
  "commentCountLowest", "shareCountHighest", "shareCountLowest", "favoriteCountHighest", "favoriteCountLowest",
  "playCountHighest", "playCountLowest", "fileNameAZ", "fileNameZA", "authorAZ", "authorZA", "fileSizeLargest",
  "fileSizeSmallest", "sequenceAscending", "sequenceDescending", "platformAZ", "platformZA", "contentTypeAZ",
  "contentTypeZA", "transcriptCharCountHighest", "transcriptCharCountLowest", "resolutionHighest",
  "resolutionLowest",
] as const;
export type SortMode = (typeof SortModes)[number];

export const GroupModes = [
  "none", "author", "duration", "likeCount", "playCount", "platform", "contentType", "remark", "downloadDate",
  "publishDate",
] as const;
export type GroupMode = (typeof GroupModes)[number];

// Returns a repaired copy; the argument is not changed.
export function normalizeSettings(input: SettingsObject): SettingsObject {
  const s: SettingsObject = { ...input };

  s.interfaceScalePreset = ["small", "medium", "large"].includes(s.interfaceScalePreset as string)
    ? s.interfaceScalePreset
    : "medium";
  s.bilibiliVideoQuality = enumText(s.bilibiliVideoQuality, ["bestAvailable", "p1080", "p720", "p480"], "bestAvailable");
  s.bilibiliCookieBrowser = enumText(s.bilibiliCookieBrowser, ["auto", "edge", "chrome", "firefox"], "auto");

  const provider = s.cloudProvider === "aliyun" ? "aliyunFunASR" : s.cloudProvider;
  s.cloudProvider = enumText(provider, CloudProviders, "volcengine");
  s.cloudRecognitionChoice = enumText(s.cloudRecognitionChoice, CloudProviders, s.cloudProvider as string);
  const aliyunLegacy: Record<string, string> = { "fun-asr-flash": "fun-asr-flash-2026-06-15", funASR: "fun-asr" };
  const aliyun = typeof s.aliyunCloudModel === "string" ? aliyunLegacy[s.aliyunCloudModel] ?? s.aliyunCloudModel : "";
  s.aliyunCloudModel = enumText(aliyun, ["fun-asr", "fun-asr-flash-2026-06-15", "custom"], "fun-asr");
  s.selectedModelTier = "sensevoice-small-int8";
  s.transcriptionEngine = "sensevoice";
  s.automaticTranscriptRecognitionMethod = enumText(
    s.automaticTranscriptRecognitionMethod,
    ["localAudio", "cloudAudio", "ocrVideo"],
    "localAudio",
  );
  s.weChatSphParserEndpoint = nonEmptyText(s.weChatSphParserEndpoint, DefaultWeChatSphParserEndpoint);

  s.managedVolcResourceID = trimText(textOf(s.managedVolcResourceID));
  s.managedVolcEndpoint = trimText(textOf(s.managedVolcEndpoint));
  s.managedVolcResourceIDCandidates = candidateList(s.managedVolcResourceIDCandidates, ["volc.seedasr.auc", "volc.bigasr.auc"]);
  s.managedVolcEndpointCandidates = candidateList(s.managedVolcEndpointCandidates, VolcengineSubmitAddresses);
  s.managedVolcCompatCachedResourceID = trimText(textOf(s.managedVolcCompatCachedResourceID));
  s.managedVolcCompatCachedEndpoint = trimText(textOf(s.managedVolcCompatCachedEndpoint));
  s.managedVolcTokenOnlyCompat = s.managedVolcTokenOnlyCompat === true;

  const folder = textOf(s.markdownExportFolderPath);
  s.markdownExportFolderPath = folder === "" ? trimText(textOf(s.markdownExportDir)) : trimText(folder);
  s.markdownExportDir = s.markdownExportFolderPath;

  const quality = roundHalfAwayFromZero(numberOf(s.thumbnailQuality));
  s.thumbnailQuality = Number.isFinite(quality) ? clamp(quality, 30, 95) : 30;
  const spacing = Math.round(numberOf(s.completedIconGridSpacing) * 10) / 10;
  s.completedIconGridSpacing = Number.isFinite(spacing) ? clamp(spacing, 2, 24) : 2;

  s.controlServerURL = nonEmptyText(s.controlServerURL, DefaultControlServerUrl);

  s.completedViewMode = enumText(s.completedViewMode, ["list", "iconGrid"], "list");
  s.workspaceContentLayoutMode = enumText(s.workspaceContentLayoutMode, ["vertical", "horizontal"], "vertical");
  s.completedIconGridImageSourceMode = enumText(s.completedIconGridImageSourceMode, ["postCover", "videoFirstFrame"], "postCover");
  const imageMode = s.completedIconGridImageMode === "contain" ? "fit" : s.completedIconGridImageMode;
  s.completedIconGridImageMode = enumText(imageMode, ["fit", "crop"], "crop");
  s.completedIconGridCoverAspectRatio = enumText(
    s.completedIconGridCoverAspectRatio,
    ["portraitThreeFour", "landscapeFourThree", "portraitNineSixteen", "landscapeSixteenNine"],
    "portraitThreeFour",
  );
  s.completedListImageMode = enumText(s.completedListImageMode, ["fit", "crop"], "fit");
  s.completedIconGridField4 = nonEmptyText(s.completedIconGridField4, "publishText");
  s.completedIconGridField5 = nonEmptyText(s.completedIconGridField5, "none");
  s.completedIconGridCardSize = enumText(s.completedIconGridCardSize, ["extraSmall", "small", "medium", "large", "extraLarge"], "medium");
  s.completedGroupMode = enumText(s.completedGroupMode, GroupModes, "none");
  s.completedSortMode = enumText(s.completedSortMode, SortModes, "none");
  s.videoDurationDisplayStyle = enumText(s.videoDurationDisplayStyle, ["minuteSecond", "totalSeconds"], "minuteSecond");

  s.libraryScanDirectories = dedupeTrimmed(s.libraryScanDirectories);
  s.watchedFolderPaths = dedupeTrimmed(s.watchedFolderPaths);
  s.completedIconGridMetricFields = untrimmedList(s.completedIconGridMetricFields, ["likeCount", "playCount", "shareCount"]);
  s.completedIconGridVideoParameterFields = untrimmedList(s.completedIconGridVideoParameterFields, ["duration", "fileSize", "resolution"]);

  const activeId =
    typeof s.completedListActiveFieldPresetID === "string"
      ? s.completedListActiveFieldPresetID
      : textOf(s.completedListActiveFieldPresetId);
  delete s.completedListActiveFieldPresetId;
  s.completedListActiveFieldPresetID = FieldPresetIds.includes(trimText(activeId)) ? trimText(activeId) : "preset1";
  s.completedListFieldPresets = normalizePresets(s.completedListFieldPresets);
  s.completedColumnTitleOverrides = normalizeTitleMap(s.completedColumnTitleOverrides);
  s.completedListColumnWidths = normalizeWidthMap(s.completedListColumnWidths);

  s.deleteLocalFileWhenRemoveRecord = s.deleteLocalFileWhenRemoveRecord !== false;
  s.weChatSphParserEnabled = s.weChatSphParserEnabled !== false;
  if (typeof s.exportPerDownloadVideoTXT !== "boolean") {
    s.exportPerDownloadVideoTXT =
      typeof s.exportPerDownloadVideoTxt === "boolean" ? s.exportPerDownloadVideoTxt : true;
  }
  delete s.exportPerDownloadVideoTxt;
  s.clipboardDetectedLinkAction = s.clipboardDetectedLinkAction === "confirm" ? "confirm" : "auto";
  return s;
}
