// The transcript storage job's progress, as the back end reports it after each batch of files.
export const StorageProgressEvent = "movuna-transcript-storage-progress";

// "正在整理文稿 n / N" for a report of whole, non-negative counts; nothing for anything else.
export function storageProgressText(payload: unknown): string | null {
  const { done, total } = (payload ?? {}) as { done?: unknown; total?: unknown };
  const count = (value: unknown): value is number => typeof value === "number" && Number.isInteger(value) && value >= 0;
  if (!count(done) || !count(total) || done > total) return null;
  return `正在整理文稿 ${done} / ${total}`;
}
