// The record's texts as the assistant pane shows, hashes and sends them: exactly as the back end holds
// them (record fields, the SRT text as read from disk), never as an editor hands them back, because the
// back end rebuilds the same texts and refuses an apply when one byte differs.

import type { VideoItem } from "../../bridge/generated/commands";
import { trimWhiteSpace } from "./aiSourceText";

export const MaxDocuments = 5;
export const DefaultNames = ["文稿一", "文稿二", "文稿三", "文稿四", "文稿五"];

export interface AiCard {
  // "speech", "srtSubtitle", "ocrSubtitle" or "creative.{n}"
  id: string;
  title: string;
  text: string;
  creativeIndex: number; // 0 for the record's own texts
}

export interface CreativeDraft {
  index: number;
  name: string;
  markdown: string;
}

export interface ApplicationSnapshot {
  targetIndex: number;
  previousMarkdown: string;
  appliedMarkdown: string;
  appliedSha256: string;
}

export interface WorkspaceMutation {
  videoId: string;
  documents: CreativeDraft[];
  selectedIndex: number | null;
  applicationSnapshot: ApplicationSnapshot | null;
}

function fields(record: VideoItem): Record<string, string> {
  const map = record.customFieldValues as unknown;
  return map !== null && typeof map === "object" ? (map as Record<string, string>) : {};
}

function field(record: VideoItem, key: string): string | undefined {
  const value = fields(record)[key];
  return typeof value === "string" ? value : undefined;
}

export function creativeTextKey(n: number): string {
  return n === 1 ? "__creativeTranscriptMarkdown" : `__creativeTranscriptMarkdown.${n}`;
}

export function applyBackupKey(n: number): string {
  return n === 1 ? "__aiTranscriptApplyBackup" : `__aiTranscriptApplyBackup.${n}`;
}

// An optional "+" and digits only, as the back end reads numbers from record keys.
export function keyNumber(text: string | undefined): number | null {
  return text !== undefined && /^\+?\d+$/.test(text) ? Number(text.replace(/^\+/, "")) : null;
}

// The back end's count: the count key (at most five) or the highest document with a text or name key.
export function storedCount(record: VideoItem): number {
  let highest = 0;
  for (let n = MaxDocuments; n >= 1 && highest === 0; n -= 1) {
    if (field(record, creativeTextKey(n)) !== undefined || field(record, `__creativeTranscriptName.${n}`) !== undefined) highest = n;
  }
  return Math.max(Math.min(keyNumber(field(record, "__creativeTranscriptCount")) ?? 0, MaxDocuments), highest);
}

export function creativeDrafts(record: VideoItem): CreativeDraft[] {
  const out: CreativeDraft[] = [];
  for (let n = 1; n <= storedCount(record); n += 1) {
    out.push({ index: n, name: field(record, `__creativeTranscriptName.${n}`) ?? DefaultNames[n - 1], markdown: field(record, creativeTextKey(n)) ?? "" });
  }
  return out;
}

function creativeTitle(name: string, n: number): string {
  return trimWhiteSpace(name) || DefaultNames[n - 1];
}

// The cards of a record: its three own texts, blank or not (a blank speech or OCR card is where the
// user starts that recognition or types the text), then every creative document.
export function recordCards(record: VideoItem, srtText: string): AiCard[] {
  const speech = typeof record.transcriptText === "string" ? record.transcriptText : "";
  const ocr = typeof record.ocrText === "string" && record.ocrText !== "" ? record.ocrText : field(record, "__ocrSubtitleText") ?? "";
  const cards: AiCard[] = [
    { id: "speech", title: "语音文稿", text: speech, creativeIndex: 0 },
    { id: "srtSubtitle", title: "SRT 字幕", text: srtText, creativeIndex: 0 },
    { id: "ocrSubtitle", title: "OCR 文稿", text: ocr, creativeIndex: 0 },
  ];
  for (const draft of creativeDrafts(record)) {
    cards.push({ id: `creative.${draft.index}`, title: creativeTitle(draft.name, draft.index), text: draft.markdown, creativeIndex: draft.index });
  }
  return cards;
}

// The undo the record keeps (the back end's backup, index and hash), when all three are there.
export function storedUndo(record: VideoItem): ApplicationSnapshot | null {
  const index = keyNumber(field(record, "__aiTranscriptLastAppliedIndex"));
  const hash = field(record, "__aiTranscriptAppliedSHA256");
  if (index === null || index < 1 || index > MaxDocuments || hash === undefined || !/^[0-9a-f]{64}$/.test(hash)) return null;
  const backup = field(record, applyBackupKey(index));
  if (backup === undefined) return null;
  return { targetIndex: index, previousMarkdown: backup, appliedMarkdown: field(record, creativeTextKey(index)) ?? "", appliedSha256: hash };
}
