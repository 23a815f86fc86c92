// Makes the records' search texts and sort keys while the page is idle, so that the first typed
// character or header click on a large library does not pay for them. The caches are keyed by record
// object, so a record that changed is prepared again on its next use.

import type { VideoItem } from "./recordTypes";
import { prepareSearch } from "./search";
import { prepareSortKeys, textRanks, TextSortFields } from "./sorting";

const SliceMs = 8;

type Schedule = (work: () => void) => () => void;

const idleSchedule: Schedule = (work) => {
  const host = globalThis as typeof globalThis & {
    requestIdleCallback?: (callback: () => void) => number;
    cancelIdleCallback?: (handle: number) => void;
  };
  if (host.requestIdleCallback && host.cancelIdleCallback) {
    const handle = host.requestIdleCallback(work);
    return () => host.cancelIdleCallback!(handle);
  }
  const timer = setTimeout(work, 0);
  return () => clearTimeout(timer);
};

// Starts preparing `records` in short slices, then their collation ranks one field a slice; the
// returned function stops it. `onDone` runs once all is prepared.
export function warmRecordCaches(
  records: readonly VideoItem[],
  schedule: Schedule = idleSchedule,
  now: () => number = () => performance.now(),
  onDone: () => void = () => undefined,
): () => void {
  let index = 0;
  let field = 0;
  let cancel: () => void = () => undefined;
  const slice = () => {
    const end = now() + SliceMs;
    while (index < records.length && now() < end) {
      prepareSearch(records[index]);
      prepareSortKeys(records[index]);
      index += 1;
    }
    if (index >= records.length && field < TextSortFields.length) {
      textRanks(records, TextSortFields[field]);
      field += 1;
    }
    if (index < records.length || field < TextSortFields.length) cancel = schedule(slice);
    else onDone();
  };
  cancel = schedule(slice);
  return () => cancel();
}
