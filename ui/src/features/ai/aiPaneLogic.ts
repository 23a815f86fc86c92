// Pure rules of the record's AI assistant pane: the model sent with a request, the comparison layout
// read from a record and changed by the user, the text counts shown on the cards, preset names.

import { trimWhiteSpace } from "./aiSourceText";

export const FlashModel = "deepseek-v4-flash";
export const ProModel = "deepseek-v4-pro";

export const Operations = [
  "correction",
  "formatting",
  "summary",
  "titleIdeas",
  "shortVideoScript",
  "xiaohongshuPost",
  "officialAccountArticle",
  "contentOutline",
  "custom",
] as const;
export type Operation = (typeof Operations)[number];

const LightOperations: readonly string[] = ["correction", "formatting", "summary", "titleIdeas"];

// Kept in step with the back end's request profile, which applies the same rule anyway.
export function modelFor(operation: string, mode: string): string {
  return LightOperations.includes(operation) || mode === "speed" ? FlashModel : ProModel;
}

export interface CardLayout {
  order: string[];
  hidden: string[];
}

function legacyId(id: string): string {
  if (id === "ocr") return "ocrSubtitle";
  if (id.startsWith("creative:")) return `creative.${id.slice("creative:".length)}`;
  return id;
}

function idsOf(value: unknown): string[] | null {
  if (typeof value !== "string") return null;
  try {
    const parsed: unknown = JSON.parse(value);
    return Array.isArray(parsed) && parsed.every((v) => typeof v === "string") ? (parsed as string[]) : null;
  } catch {
    return null;
  }
}

// The record's own layout keys when they read, else the assistant state's saved layout; legacy ids
// mapped, unknown and repeated ids dropped, missing cards appended in their natural order.
export function normalizedLayout(
  cardIds: readonly string[],
  recordFields: Record<string, string> | undefined,
  saved: CardLayout | undefined,
): CardLayout {
  const recordOrder = idsOf(recordFields?.["__aiTranscriptComparisonOrder"]);
  const recordHidden = idsOf(recordFields?.["__aiTranscriptHiddenSystemDocuments"]);
  const rawOrder = recordOrder ?? saved?.order ?? [];
  const rawHidden = recordOrder || recordHidden ? recordHidden ?? [] : saved?.hidden ?? [];
  const order: string[] = [];
  for (const id of rawOrder.map(legacyId)) {
    if (cardIds.includes(id) && !order.includes(id)) order.push(id);
  }
  for (const id of cardIds) if (!order.includes(id)) order.push(id);
  const hidden = [...new Set(rawHidden.map(legacyId))].filter((id) => cardIds.includes(id));
  return { order, hidden };
}

export type CountMode = "characters" | "words";
export const CountModeStorageKey = "movuna.aiTranscriptTextCountMode";

export function storedCountMode(value: string | null): CountMode {
  return value === "words" ? "words" : "characters";
}

// Non-white-space characters; in words mode only letters and digits.
export function textCount(text: string, mode: CountMode): number {
  const pattern = mode === "words" ? /[\p{L}\p{N}]/u : /\S/u;
  let count = 0;
  for (const c of text) if (pattern.test(c)) count += 1;
  return count;
}

export function countLabel(text: string, mode: CountMode): string {
  return `${textCount(text, mode)} ${mode === "words" ? "字" : "字符"}`;
}

// The visible cards after a drag: the dragged card goes to drop zone `zone` (0 before the first visible
// card, n after the last); hidden cards keep their places in the full order.
export function movedCard(layout: CardLayout, cardId: string, zone: number): CardLayout {
  const visible = layout.order.filter((id) => !layout.hidden.includes(id));
  const from = visible.indexOf(cardId);
  if (from < 0) return layout;
  const rest = visible.filter((id) => id !== cardId);
  const at = Math.max(0, Math.min(zone > from ? zone - 1 : zone, rest.length));
  const next = [...rest.slice(0, at), cardId, ...rest.slice(at)];
  let v = 0;
  return { order: layout.order.map((id) => (layout.hidden.includes(id) ? id : next[v++])), hidden: layout.hidden };
}

export function hiddenCard(layout: CardLayout, cardId: string): CardLayout {
  return layout.hidden.includes(cardId) ? layout : { order: layout.order, hidden: [...layout.hidden, cardId] };
}

export function shownCard(layout: CardLayout, cardId: string | null): CardLayout {
  return { order: layout.order, hidden: cardId === null ? [] : layout.hidden.filter((id) => id !== cardId) };
}

// The record keys of a layout, as the workspace stores them: compact JSON, no hidden key when none is.
export function layoutKeys(layout: CardLayout): { patch: Record<string, string>; remove: string[] } {
  const patch: Record<string, string> = { __aiTranscriptComparisonOrder: JSON.stringify(layout.order) };
  if (layout.hidden.length === 0) return { patch, remove: ["__aiTranscriptHiddenSystemDocuments"] };
  patch.__aiTranscriptHiddenSystemDocuments = JSON.stringify(layout.hidden);
  return { patch, remove: [] };
}

// A random id from the platform's crypto, else the time and random hexadecimal digits.
export function randomId(prefix: string): string {
  if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  return `${prefix}-${Date.now()}-${Math.floor(Math.random() * 0xffffffff).toString(16)}`;
}

export const PresetNameLimit = 80;

// A preset's name trimmed and cut to its first 80 UTF-16 code units.
export function presetName(name: string): string {
  return trimWhiteSpace(name).slice(0, PresetNameLimit);
}

export type BalanceState = { isAvailable: boolean } | null;

export function balanceWord(balance: BalanceState): string {
  if (!balance) return "尚未读取";
  return balance.isAvailable ? "可用" : "不足或不可用";
}
