// The search box: which records a typed text keeps. A record's searchable text is lower-cased once per
// record object (a changed record arrives as a new object), so typing scans prepared strings only.

import { activeTranscriptText, textOf } from "./recordFields";
import type { VideoItem } from "./recordTypes";

// Typed as one of these, the text means "records from that platform".
const BilibiliQueries = new Set(["b", "b站", "b 站", "bilibili", "哔哩哔哩"]);
// What marks a record as that platform's: its names and its short-link host.
const BilibiliMarks = ["b站", "bilibili", "哔哩哔哩", "b23.tv"];
const HiddenCustomPrefixes = ["__transcript", "__ocrTranscript", "__ocrSubtitle"];

// Separates fields so that a query never matches across the end of one field and the start of the next.
const FieldGap = "\u0001";

interface SearchEntry {
  text: string;
  // The transcript apart from the rest: the longest field by far, and held as the record's own string
  // when lower-casing changes nothing (as for most Chinese texts), so the cache holds no second copy.
  transcript: string;
  bilibili: boolean;
}

function lowered(text: string): string {
  return /\p{Changes_When_Lowercased}/u.test(text) ? text.toLowerCase() : text;
}

const cache = new WeakMap<VideoItem, SearchEntry>();

function entryOf(record: VideoItem): SearchEntry {
  let entry = cache.get(record);
  if (entry) return entry;
  const parts: string[] = [
    textOf(record.title),
    textOf(record.originalTitle),
    textOf(record.fileName),
    textOf(record.platform),
    textOf(record.authorNickname),
    textOf(record.publishText),
    textOf(record.remark),
    textOf(record.link),
    textOf(record.shareLink),
    textOf(record.sourceLink),
  ];
  if (Array.isArray(record.tags)) for (const tag of record.tags) parts.push(textOf(tag));
  const custom = record.customFieldValues;
  if (custom && typeof custom === "object") {
    for (const [key, value] of Object.entries(custom)) {
      if (!HiddenCustomPrefixes.some((prefix) => key.startsWith(prefix))) parts.push(textOf(value));
    }
  }
  const platformText = [record.platform, record.link, record.shareLink, record.sourceLink]
    .map((value) => textOf(value).toLowerCase())
    .join(FieldGap);
  entry = {
    text: parts.filter((part) => part !== "").join(FieldGap).toLowerCase(),
    transcript: lowered(activeTranscriptText(record)),
    bilibili: BilibiliMarks.some((mark) => platformText.includes(mark)),
  };
  cache.set(record, entry);
  return entry;
}

// Makes the record's searchable text ahead of the first keystroke.
export function prepareSearch(record: VideoItem): void {
  entryOf(record);
}

export function normalizeQuery(query: string): string {
  return query.trim().toLowerCase();
}

export function matchesSearch(record: VideoItem, query: string): boolean {
  const q = normalizeQuery(query);
  if (q === "") return true;
  const entry = entryOf(record);
  if (BilibiliQueries.has(q)) return entry.bilibili;
  return entry.text.includes(q) || entry.transcript.includes(q);
}

export function searchRecords(records: readonly VideoItem[], query: string): VideoItem[] {
  const q = normalizeQuery(query);
  if (q === "") return [...records];
  return records.filter((record) => matchesSearch(record, q));
}
