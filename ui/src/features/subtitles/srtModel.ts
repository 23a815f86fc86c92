// The subtitle document the editor, the player and the player window share: reading and writing SRT
// text, finding the cue at a playback time, and saving edits one at a time after a pause in typing.

export interface SubtitleCue {
  id: string;
  startTime: number;
  endTime: number;
  text: string;
}

// Which load or reset of which video a document belongs to; a save answer of another session is stale.
export interface SubtitleSession {
  videoId: string;
  revision: number;
}

export interface SubtitleDocument {
  cues: SubtitleCue[];
  session: SubtitleSession;
}

export type SubtitleSaveState = "saved" | "dirty" | "saving" | "error";

export const MinCueSeconds = 0.2;

export function emptyDocument(session: SubtitleSession = { videoId: "", revision: 0 }): SubtitleDocument {
  return { cues: [], session };
}

export function cueId(n: number, start: number, end: number): string {
  return `cue-${n}-${Math.round(start * 1000)}-${Math.round(end * 1000)}`;
}

export function normalizeCues(cues: Array<Partial<SubtitleCue> & { text: string }>): SubtitleCue[] {
  const out = cues.map((cue, i) => {
    const start = Math.max(0, Number.isFinite(cue.startTime) ? (cue.startTime as number) : 0);
    const end = Math.max(start + MinCueSeconds, Number.isFinite(cue.endTime) ? (cue.endTime as number) : start + MinCueSeconds);
    return { id: cue.id || cueId(i + 1, start, end), startTime: start, endTime: end, text: cue.text };
  });
  return out.sort(byTime);
}

function byTime(a: SubtitleCue, b: SubtitleCue): number {
  return a.startTime - b.startTime || a.endTime - b.endTime;
}

// "HH:MM:SS,mmm" (or "." before the fraction) with optional spaces around: the form every SRT writer
// uses, read digit by digit; anything else answers undefined and takes the general path. The seconds are
// made as (whole × 10^k + fraction) / 10^k, which rounds exactly as Number() does on the same digits.
function plainStamp(side: string): number | undefined {
  let i = 0;
  const n = side.length;
  while (i < n && side.charCodeAt(i) === 32) i += 1;
  const fields = [0, 0, 0];
  for (let f = 0; f < 3; f += 1) {
    const begin = i;
    let value = 0;
    while (i < n) {
      const c = side.charCodeAt(i) - 48;
      if (c < 0 || c > 9) break;
      value = value * 10 + c;
      i += 1;
    }
    if (i === begin || i - begin > 9) return undefined;
    fields[f] = value;
    if (f < 2) {
      if (side.charCodeAt(i) !== 58) return undefined; // ":"
      i += 1;
    }
  }
  let seconds = fields[2];
  const mark = side.charCodeAt(i);
  if (mark === 44 || mark === 46) { // "," or "."
    i += 1;
    const begin = i;
    let fraction = 0;
    let scale = 1;
    while (i < n && i - begin < 3) {
      const c = side.charCodeAt(i) - 48;
      if (c < 0 || c > 9) break;
      fraction = fraction * 10 + c;
      scale *= 10;
      i += 1;
    }
    if (i === begin) return undefined;
    seconds = (fields[2] * scale + fraction) / scale;
  }
  while (i < n && side.charCodeAt(i) === 32) i += 1;
  if (i !== n) return undefined;
  return fields[0] * 3600 + fields[1] * 60 + seconds;
}

function parseStamp(side: string): number | null {
  const plain = plainStamp(side);
  if (plain !== undefined) return plain;
  const parts = side.trim().split(":");
  if (parts.length !== 3) return null;
  const [h, m, s] = parts.map((part, i) => (part === "" ? 0 : Number(i === 2 ? part.replace(",", ".") : part)));
  if (![h, m, s].every(Number.isFinite)) return null;
  return h * 3600 + m * 60 + s;
}

// Throws the sentence the user sees.
export function parseSrt(text: string): SubtitleCue[] {
  const cues: SubtitleCue[] = [];
  for (const raw of text.replace(/\r\n?/g, "\n").split(/\n{2,}/)) {
    const lines = raw.split("\n");
    if (lines.length > 0 && lines[0].trim() === "") lines.shift();
    if (lines.length === 0 || lines.every((line) => line === "")) continue;
    const timingIndex = lines[0].includes("-->") ? 0 : 1;
    const timing = lines[timingIndex] ?? "";
    if (!timing.includes("-->")) throw `SRT 时间格式无效：${raw}`;
    const sides = timing.split("-->");
    if (sides.length > 2) throw `SRT 时间格式无效：${timing}`;
    const start = parseStamp(sides[0]);
    const end = parseStamp(sides[1]);
    if (start === null || end === null) throw `SRT 时间格式无效：${timing}`;
    const body = lines.slice(timingIndex + 1).join("\n").trim();
    if (body === "") continue;
    const s = Math.max(0, start);
    const e = Math.max(start + MinCueSeconds, end);
    // The id is made from these times. Then the normalisation every document gets: a negative start was
    // raised to 0 while the end followed the unraised start, so the end may still be too close.
    cues.push({ id: cueId(cues.length + 1, s, e), startTime: s, endTime: Math.max(e, s + MinCueSeconds), text: body });
  }
  // Normalised now but for the order.
  return cues.sort(byTime);
}

// HH:MM:SS,mmm; hours take more digits from 100 on.
export function srtStamp(seconds: number): string {
  const ms = Math.max(0, Math.floor(seconds * 1000 + 0.5));
  const h = Math.floor(ms / 3_600_000);
  const m = Math.floor((ms % 3_600_000) / 60_000);
  const s = Math.floor((ms % 60_000) / 1000);
  const milli = ms % 1000;
  return `${h < 10 ? "0" : ""}${h}:${m < 10 ? "0" : ""}${m}:${s < 10 ? "0" : ""}${s},${milli < 10 ? "00" : milli < 100 ? "0" : ""}${milli}`;
}

// Cues as the editor keeps them (clamped and in order) are written as they stand; others are normalised
// first, which copies them.
function isNormalized(cues: SubtitleCue[]): boolean {
  for (let i = 0; i < cues.length; i += 1) {
    const cue = cues[i];
    const start = cue.startTime;
    if (!(Number.isFinite(start) && start >= 0 && Number.isFinite(cue.endTime) && cue.endTime >= start + MinCueSeconds)) return false;
    if (i > 0 && byTime(cues[i - 1], cue) > 0) return false;
  }
  return true;
}

export function serializeSrt(cues: SubtitleCue[]): string {
  const sorted = isNormalized(cues) ? cues : normalizeCues(cues);
  if (sorted.length === 0) return "";
  let out = "";
  for (let i = 0; i < sorted.length; i += 1) {
    const cue = sorted[i];
    out += `${i === 0 ? "" : "\n\n"}${i + 1}\n${srtStamp(cue.startTime)} --> ${srtStamp(cue.endTime)}\n${cue.text}`;
  }
  return out + "\n";
}

// The index of a cue with start <= t <= end in sorted cues, or -1.
export function activeCueIndex(cues: SubtitleCue[], t: number): number {
  if (!Number.isFinite(t)) return -1;
  let lo = 0;
  let hi = cues.length - 1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    const cue = cues[mid];
    if (t < cue.startTime) hi = mid - 1;
    else if (t > cue.endTime) lo = mid + 1;
    else return mid;
  }
  return -1;
}

export function replaceCueText(doc: SubtitleDocument, id: string, text: string): SubtitleDocument {
  return { ...doc, cues: doc.cues.map((cue) => (cue.id === id ? { ...cue, text } : cue)) };
}

export function clockText(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds < 0) return "00:00";
  const total = Math.floor(seconds);
  const h = Math.floor(total / 3600);
  const pad = (n: number) => String(n).padStart(2, "0");
  const rest = `${pad(Math.floor((total % 3600) / 60))}:${pad(total % 60)}`;
  return h > 0 ? `${pad(h)}:${rest}` : rest;
}

export function sameVideo(a: string | null | undefined, b: string | null | undefined): boolean {
  const x = (a ?? "").trim();
  return x !== "" && x === (b ?? "").trim();
}

export function sameSession(a: SubtitleSession, b: SubtitleSession): boolean {
  return a.videoId === b.videoId && a.revision === b.revision;
}

export interface DebouncedSaver {
  schedule(doc: SubtitleDocument): void;
  flush(): Promise<void>;
  cancel(): void;
  hasPendingSave(): boolean;
}

type Timers = { set: (fn: () => void, ms: number) => unknown; clear: (handle: unknown) => void };
const realTimers: Timers = {
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

// Saves run one after another; a failed save whose copy nothing newer replaced becomes pending again.
export function createDebouncedSaver(save: (doc: SubtitleDocument) => Promise<void>, delayMs = 450, timers: Timers = realTimers): DebouncedSaver {
  let pending: SubtitleDocument | null = null;
  let timer: unknown = null;
  let chain: Promise<void> = Promise.resolve();
  let generation = 0;

  const stopTimer = () => {
    if (timer !== null) timers.clear(timer);
    timer = null;
  };

  const run = (): Promise<void> => {
    stopTimer();
    const doc = pending;
    if (!doc) {
      // Nothing new to send: settle with the save in flight. When it fails its copy is pending again,
      // and the draft is not saved, so the flush fails with it; a failure whose copy a cancel dropped
      // leaves nothing unsaved.
      return chain.catch((error: unknown) => {
        if (pending !== null) throw error;
      });
    }
    pending = null;
    const scheduledAt = generation;
    const next = chain.catch(() => undefined).then(() =>
      save(doc).catch((error: unknown) => {
        if (pending === null && generation === scheduledAt) pending = doc;
        throw error;
      }),
    );
    chain = next;
    return next;
  };

  return {
    schedule(doc) {
      generation += 1;
      pending = { cues: doc.cues.map((cue) => ({ ...cue })), session: { ...doc.session } };
      stopTimer();
      timer = timers.set(() => void run().catch(() => undefined), delayMs);
    },
    flush: () => run(),
    cancel() {
      stopTimer();
      pending = null;
      generation += 1;
    },
    hasPendingSave: () => pending !== null,
  };
}
