// Pure rules of the record's AI assistant pane: the model sent with a request, the comparison layout
// read from a record, and the text counts shown on the cards.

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
