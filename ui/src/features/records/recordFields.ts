// Reading a record's fields the way the list shows them: times, counts, the active transcript, media
// presence and every column's cell text. React-free; records come from outside, so every reader accepts
// missing values and values of the wrong kind.

import type { VideoItem } from "./recordTypes";

export function textOf(value: unknown): string {
  if (typeof value === "string") return value;
  if (typeof value === "number" && Number.isFinite(value)) return String(value);
  return "";
}

// A key the record type does not name: older spellings ("thumbnailPath", "completedAt") that library
// files and tables still carry beside the named fields.
export function extraValue(record: VideoItem, key: string): unknown {
  return (record as unknown as Record<string, unknown>)[key];
}

export function customValue(record: VideoItem, key: string): string {
  const map = record.customFieldValues;
  if (map === null || typeof map !== "object") return "";
  return textOf((map as Record<string, unknown>)[key]);
}

// The first value that is not blank, trimmed; "" when all are blank.
export function firstNonBlank(...values: unknown[]): string {
  for (const value of values) {
    const text = textOf(value).trim();
    if (text !== "") return text;
  }
  return "";
}

export function lastPathComponent(path: string): string {
  const parts = path.split(/[\\/]/).filter((part) => part !== "");
  return parts.length === 0 ? "" : parts[parts.length - 1];
}

// ---- Numbers ----

// A count or size as the list reads it: a number, or text read as one; failing that, thousands commas
// removed and one trailing "m"/"M" dropped, then the leading number of what is left ("12m" → 12).
export function readNumber(value: unknown): number | null {
  if (typeof value === "number") return Number.isFinite(value) ? value : null;
  const text = textOf(value).trim();
  if (text === "") return null;
  const direct = Number(text);
  if (Number.isFinite(direct)) return direct;
  const cleaned = text.replace(/,/g, "").replace(/[mM]$/, "");
  const again = Number(cleaned);
  if (cleaned !== "" && Number.isFinite(again)) return again;
  const leading = parseFloat(cleaned);
  return Number.isFinite(leading) ? leading : null;
}

export const CountKeys = ["likeCount", "commentCount", "shareCount", "favoriteCount", "playCount"] as const;
export type CountKey = (typeof CountKeys)[number];

export function countOf(record: VideoItem, key: CountKey): number | null {
  return readNumber(record[key]);
}

// ---- Times ----

const UnixDigits = /^\d{9,}$/;
const TimeOfDay = /\d{1,2}:\d{2}/;
const LocalDateTime = /^(\d{4})-(\d{1,2})-(\d{1,2})(?:T(\d{1,2}):(\d{1,2})(?::(\d{1,2})(?:\.\d+)?)?)?$/;

// Milliseconds since the epoch, or null when the text cannot be read. Nine or more digits are a Unix
// time (milliseconds above 10^10, else seconds); other text has "."/"年"/"月" turned into "-", "日"
// dropped and its first blank turned into "T". Dates without a zone are local, as the user wrote them.
export function readTimeMs(value: unknown): number | null {
  const text = textOf(value).trim();
  if (text === "") return null;
  if (UnixDigits.test(text)) {
    const n = Number(text);
    return n > 1e10 ? n : n * 1000;
  }
  const shaped = text.replace(/[.年月]/g, "-").replace(/日/g, "").replace(/\s/, "T");
  const local = LocalDateTime.exec(shaped);
  if (local) {
    const [, y, mo, d, h, mi, s] = local;
    const date = new Date(Number(y), Number(mo) - 1, Number(d), Number(h ?? 0), Number(mi ?? 0), Number(s ?? 0));
    if (date.getMonth() !== Number(mo) - 1 || date.getDate() !== Number(d)) return null;
    return date.getTime();
  }
  const parsed = Date.parse(shaped);
  return Number.isFinite(parsed) ? parsed : null;
}

const pad = (n: number, width = 2) => String(n).padStart(width, "0");

export function formatDate(ms: number): string {
  const d = new Date(ms);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

// YYYY-MM-DD, plus HH:MM:SS when the text holds a time of day or is a Unix time; unreadable text as it is.
export function formatTimeText(value: unknown): string {
  const text = textOf(value).trim();
  if (text === "") return "";
  const ms = readTimeMs(text);
  if (ms === null) return text;
  const day = formatDate(ms);
  if (!UnixDigits.test(text) && !TimeOfDay.test(text)) return day;
  const d = new Date(ms);
  return `${day} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

export function downloadTimeText(record: VideoItem): string {
  return firstNonBlank(
    record.downloadTime,
    extraValue(record, "completedAt"),
    extraValue(record, "importedAt"),
    extraValue(record, "createdAt"),
    extraValue(record, "addedAt"),
    record.sequenceDate,
  );
}

// ---- Transcripts ----

export type TranscriptKind = "speech" | "srtSubtitle" | "ocrSubtitle";

export function ocrTextOf(record: VideoItem): string {
  return firstNonBlank(record.ocrText) === "" ? customValue(record, "__ocrSubtitleText") : textOf(record.ocrText);
}

export function speechTextOf(record: VideoItem): string {
  return textOf(record.transcriptText);
}

export function hasSrt(record: VideoItem): boolean {
  return customValue(record, "__sensevoiceSrtPath").trim() !== "";
}

export function transcriptSourceOf(record: VideoItem): string {
  return firstNonBlank(record.transcriptSource, customValue(record, "__transcriptSource"));
}

export function activeTranscriptKind(record: VideoItem): TranscriptKind {
  const source = transcriptSourceOf(record);
  const speech = speechTextOf(record).trim() !== "";
  const ocr = ocrTextOf(record).trim() !== "";
  const srt = hasSrt(record);
  if ((source === "srtSubtitle" || source === "srt") && srt) return "srtSubtitle";
  if ((source === "ocrSubtitle" || source === "ocr") && ocr) return "ocrSubtitle";
  if (speech) return "speech";
  if (srt) return "srtSubtitle";
  if (ocr) return "ocrSubtitle";
  return "speech";
}

export function activeTranscriptText(record: VideoItem): string {
  return activeTranscriptKind(record) === "ocrSubtitle" ? ocrTextOf(record) : speechTextOf(record);
}

// What `\s` matches: the white space and line terminators of the language.
function isBlankUnit(c: number): boolean {
  return (
    c === 0x20 || (c >= 0x09 && c <= 0x0d) || c === 0xa0 || c === 0x1680 || (c >= 0x2000 && c <= 0x200a) ||
    c === 0x2028 || c === 0x2029 || c === 0x202f || c === 0x205f || c === 0x3000 || c === 0xfeff
  );
}

// Non-blank characters (code points) of the active transcript. Counted by code unit: iterating the text
// makes a string of every character, which for a large library is millions of objects left for the
// collector and a page that stays hundreds of MB larger.
export function transcriptCharCount(record: VideoItem): number {
  const text = activeTranscriptText(record);
  let count = 0;
  for (let i = 0; i < text.length; i += 1) {
    const c = text.charCodeAt(i);
    if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length) {
      const next = text.charCodeAt(i + 1);
      if (next >= 0xdc00 && next <= 0xdfff) i += 1;
      count += 1;
    } else if (!isBlankUnit(c)) {
      count += 1;
    }
  }
  return count;
}

// ---- Media ----

export function isVideoMissing(record: VideoItem): boolean {
  return (
    customValue(record, "__localVideoMissing") === "true" ||
    customValue(record, "__repositoryMaterialMode") === "missing" ||
    record.downloadStatus === "missing"
  );
}

export function videoPathOf(record: VideoItem): string {
  return firstNonBlank(record.downloadedVideoPath, extraValue(record, "localVideoPath"));
}

// A local video the user can play or reveal: a path that is not marked missing.
export function hasLocalVideo(record: VideoItem): boolean {
  return firstNonBlank(record.downloadedVideoPath) !== "" && !isVideoMissing(record);
}

export function firstFramePathOf(record: VideoItem): string {
  return firstNonBlank(
    extraValue(record, "firstFramePath"),
    record.videoFirstFramePath,
    extraValue(record, "previewFramePath"),
    extraValue(record, "thumbnailPath"),
    customValue(record, "__firstFramePath"),
    customValue(record, "videoFirstFramePath"),
    customValue(record, "firstFramePath"),
  );
}

export function coverPathOf(record: VideoItem): string {
  return firstNonBlank(
    record.postCoverPath,
    extraValue(record, "postCoverLocalPath"),
    extraValue(record, "coverImagePath"),
    extraValue(record, "coverPath"),
    record.postCoverUrl,
    extraValue(record, "coverUrl"),
  );
}

export function linkOf(record: VideoItem): string {
  return firstNonBlank(record.link, record.shareLink, record.sourceLink);
}

export function displayTitle(record: VideoItem): string {
  return firstNonBlank(record.title, record.fileName) || "未命名视频";
}

// ---- Cell text ----

export function threeDigitSequence(record: VideoItem): string {
  return pad(Math.max(0, Math.trunc(readNumber(record.sequenceNumber) ?? 0)), 3);
}

export function sequenceText(record: VideoItem): string {
  const keys = ["videoNumber", "videoId", "libraryIndex", "sequence"];
  const own = firstNonBlank(...keys.map((key) => extraValue(record, key)));
  if (own !== "") return own;
  const custom = firstNonBlank(...keys.map((key) => customValue(record, key)));
  if (custom !== "") return custom;
  return threeDigitSequence(record);
}

export function fileNameText(record: VideoItem): string {
  return lastPathComponent(videoPathOf(record)) || firstNonBlank(record.fileName, customValue(record, "fileName")) || "-";
}

function fileSizeText(record: VideoItem): string {
  const text = firstNonBlank(record.fileSizeText);
  if (text !== "") return text;
  const bytes = readNumber(record.fileSizeBytes);
  if (bytes !== null) {
    if (bytes >= 1e9) return `${(bytes / 1e9).toFixed(1)} GB`;
    if (bytes >= 1e6) return `${(bytes / 1e6).toFixed(1)} MB`;
    if (bytes >= 1e3) return `${(bytes / 1e3).toFixed(1)} KB`;
    return `${Math.trunc(bytes)} B`;
  }
  return firstNonBlank(customValue(record, "fileSize")) || "-";
}

export function resolutionText(record: VideoItem): string {
  return firstNonBlank(record.resolutionText, customValue(record, "resolution"), customValue(record, "resolutionText"));
}

export function contentTypeValue(record: VideoItem): string {
  return firstNonBlank(record.contentType, customValue(record, "contentType"), customValue(record, "类型"));
}

export function remarkValue(record: VideoItem): string {
  return firstNonBlank(record.remark, customValue(record, "remark"), customValue(record, "备注"));
}

function countText(record: VideoItem, key: CountKey): string {
  const n = countOf(record, key);
  return n === null ? "-" : String(n);
}

// The text of one column for one record: used by "复制字段", column fitting, the detail strip and
// the text-valued sorts.
export function cellText(record: VideoItem, column: string): string {
  switch (column) {
    case "sequence":
      return sequenceText(record);
    case "fileName":
      return fileNameText(record);
    case "downloadTime":
      return formatTimeText(downloadTimeText(record)) || "-";
    case "publishTime":
      return formatTimeText(record.publishTime) || firstNonBlank(customValue(record, "__browserCapturePublishDate")) || "-";
    case "videoDuration":
      return firstNonBlank(record.durationText) || "-";
    case "resolution":
      return resolutionText(record) || "-";
    case "fileSize":
      return fileSizeText(record);
    case "transcriptCharCount": {
      const n = transcriptCharCount(record);
      return n === 0 ? "未识别" : String(n);
    }
    case "likeCount":
    case "commentCount":
    case "shareCount":
    case "favoriteCount":
    case "playCount":
      return countText(record, column);
    case "contentType":
      return contentTypeValue(record) || "未分类";
    case "remark":
      return remarkValue(record) || "-";
    case "platform":
      return firstNonBlank(record.platform) || "-";
    case "author":
      return firstNonBlank(record.authorNickname) || "-";
    case "publishText":
      return firstNonBlank(record.publishText) || "-";
    case "link":
      return linkOf(record) || "-";
    case "cover":
      return firstFramePathOf(record) || "-";
    case "postCover":
      return coverPathOf(record) || "-";
    case "operations":
      return "";
    default:
      return /^custom[1-8]$/.test(column) ? customValue(record, column) : "";
  }
}
