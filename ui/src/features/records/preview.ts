// The preview pane's documents and their choice, the list/pane split, and the per-record cache of
// loaded subtitles and attachments.

import type { CommandArgs } from "../../bridge/generated/commands";
import { customValue, firstNonBlank, ocrTextOf, speechTextOf, textOf } from "./recordFields";
import type { VideoItem } from "./recordTypes";

export interface PreviewDocument {
  // "speech", "srtSubtitle", "ocrSubtitle" or "creative.{n}"
  id: string;
  title: string;
  text: string;
}

export const CreativeDefaultNames = ["文稿一", "文稿二", "文稿三", "文稿四", "文稿五"];
export const MaxCreativeDocuments = 5;

export function creativeMarkdownKey(n: number): string {
  return n === 1 ? "__creativeTranscriptMarkdown" : `__creativeTranscriptMarkdown.${n}`;
}

function creativeCount(record: VideoItem): number {
  const text = customValue(record, "__creativeTranscriptCount").trim();
  return /^\+?\d+$/.test(text) ? Math.min(MaxCreativeDocuments, Number(text)) : 0;
}

export function creativeDocuments(record: VideoItem): PreviewDocument[] {
  const count = creativeCount(record);
  const out: PreviewDocument[] = [];
  for (let n = 1; n <= MaxCreativeDocuments; n += 1) {
    const text = customValue(record, creativeMarkdownKey(n));
    if (n > count && text.trim() === "") continue;
    const name = customValue(record, `__creativeTranscriptName.${n}`).trim() || CreativeDefaultNames[n - 1];
    out.push({ id: `creative.${n}`, title: name, text });
  }
  return out;
}

// The documents with text, in the pane's order. `srtMarkdown` is the loaded subtitle of this record.
export function previewDocuments(record: VideoItem, srtMarkdown: string): PreviewDocument[] {
  const out: PreviewDocument[] = [];
  const speech = speechTextOf(record);
  if (speech.trim() !== "") out.push({ id: "speech", title: "语音文稿", text: speech });
  if (srtMarkdown.trim() !== "") out.push({ id: "srtSubtitle", title: "SRT 字幕", text: srtMarkdown });
  const ocr = ocrTextOf(record);
  if (ocr.trim() !== "") out.push({ id: "ocrSubtitle", title: "OCR 文稿", text: ocr });
  return [...out, ...creativeDocuments(record)];
}

// The document the record names as chosen, else the first system document with text.
export function chosenDocumentId(record: VideoItem, documents: readonly PreviewDocument[]): string | null {
  const hidden = customValue(record, "__transcriptSource").trim();
  let wanted = "";
  if (hidden === "creative") wanted = `creative.${customValue(record, "__selectedCreativeTranscriptIndex").trim()}`;
  else if (hidden === "ocr") wanted = "ocrSubtitle";
  else if (hidden === "srt") wanted = "srtSubtitle";
  else if (hidden !== "") wanted = hidden;
  else {
    const source = firstNonBlank(record.transcriptSource);
    wanted = source === "ocr" ? "ocrSubtitle" : source === "srt" ? "srtSubtitle" : source;
  }
  if (documents.some((doc) => doc.id === wanted)) return wanted;
  for (const id of ["speech", "srtSubtitle", "ocrSubtitle"]) {
    if (documents.some((doc) => doc.id === id)) return id;
  }
  return null;
}

// The `update_video_item` arguments that make a document the chosen one.
export function chooseDocumentArgs(recordId: string, documentId: string): CommandArgs["update_video_item"] {
  const creative = /^creative\.(\d)$/.exec(documentId);
  const kind = creative ? "creative" : documentId;
  const patch: Record<string, string> = { __transcriptSource: kind, __transcriptStorageSchema: "markdownTripleV2" };
  if (creative) patch.__selectedCreativeTranscriptIndex = creative[1];
  return { id: recordId, transcriptSource: kind, customFieldPatch: patch };
}

// The `update_video_item` arguments that save the speech or OCR text from its editor: the text with the
// one it replaced (a text written meanwhile elsewhere is not overwritten), the document made the chosen
// one, and the rich-text copy dropped, since it would no longer match the text.
export function saveTextArgs(recordId: string, documentId: "speech" | "ocrSubtitle", text: string, base: string): CommandArgs["update_video_item"] {
  const speech = documentId === "speech";
  return {
    id: recordId,
    ...(speech ? { transcriptText: text, expectedTranscriptText: base } : { ocrText: text, expectedOcrText: base }),
    transcriptSource: documentId,
    customFieldPatch: { __transcriptSource: documentId, __transcriptStorageSchema: "markdownTripleV2" },
    customFieldRemoveKeys: [speech ? "__transcriptRichHTML" : "__ocrTranscriptRichHTML"],
  };
}

// ---- Split between list and pane ----

export const SplitStorageKey = "movuna.completedSplitRatio.v3";
export const SplitDefault = 0.5;

export function readSplitRatio(stored: string | null): number {
  const n = stored === null || stored.trim() === "" ? NaN : Number(stored);
  return Number.isFinite(n) ? Math.min(0.72, Math.max(0.22, n)) : SplitDefault;
}

export function dragSplitRatio(value: number): number {
  if (!Number.isFinite(value)) return 0.42;
  return Math.min(0.72, Math.max(0.22, value));
}

// The list's share of the space, kept within the minimum sizes of both parts (each at least 12%).
export function splitSizes(ratio: number, total: number, horizontal: boolean): { list: number; pane: number } {
  const minList = Math.max(horizontal ? 320 : 160, total * 0.12);
  const minPane = Math.max(horizontal ? 320 : 180, total * 0.12);
  let list = Math.round(total * ratio);
  if (total >= minList + minPane) list = Math.min(total - minPane, Math.max(minList, list));
  return { list, pane: Math.max(0, total - list) };
}

// ---- Loaded subtitle and attachments, per record ----

export function mediaCacheKey(record: VideoItem, revision: number): string {
  return JSON.stringify([
    revision,
    record.id,
    textOf(record.downloadedVideoPath),
    textOf(record.transcriptPath),
    textOf(record.transcriptionStatus),
    customValue(record, "__sensevoiceSrtPath"),
    customValue(record, "__repositoryRelativeAttachmentPaths"),
  ]);
}

// A map that forgets its oldest key past `limit` keys.
export class LimitedCache<V> {
  private readonly entries = new Map<string, V>();
  constructor(private readonly limit: number) {}
  get(key: string): V | undefined {
    return this.entries.get(key);
  }
  set(key: string, value: V): void {
    this.entries.delete(key);
    this.entries.set(key, value);
    while (this.entries.size > this.limit) this.entries.delete(this.entries.keys().next().value as string);
  }
  get size(): number {
    return this.entries.size;
  }
}

// A subtitle file shown as Markdown: one list line per cue with its start time.
export function srtToMarkdown(srtText: string): string {
  const lines: string[] = [];
  for (const block of srtText.replace(/\r\n?/g, "\n").split(/\n\s*\n/)) {
    const rows = block.split("\n").filter((row) => row.trim() !== "");
    const timing = rows.findIndex((row) => row.includes("-->"));
    if (timing === -1) continue;
    const start = rows[timing].split("-->")[0].trim().replace(/,\d+$/, "");
    const text = rows.slice(timing + 1).join(" ").trim();
    if (text !== "") lines.push(`- [${start}] ${text}`);
  }
  return lines.join("\n");
}
