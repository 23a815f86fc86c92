// @vitest-environment node
import { describe, expect, it } from "vitest";
import type { VideoItem } from "./recordTypes";
import { makeRecord } from "./testRecords";
import { matchesSearch } from "./search";
import { sortKey } from "./sorting";
import { warmRecordCaches } from "./warmup";

describe("warmRecordCaches", () => {
  // A clock that moves 1 ms per reading makes each 8 ms slice handle a few records.
  const setup = () => {
    let t = 0;
    const queue: Array<() => void> = [];
    const schedule = (work: () => void) => {
      queue.push(work);
      return () => queue.splice(queue.indexOf(work), 1);
    };
    return { queue, schedule, now: () => (t += 1) };
  };
  const records = Array.from({ length: 20 }, (_, i): VideoItem => makeRecord(`r${i}`, { likeCount: i, remark: `备注${i}` }));

  it("prepares every record in short slices and says when it is done", () => {
    const { queue, schedule, now } = setup();
    let done = 0;
    warmRecordCaches(records, schedule, now, () => (done += 1));
    let slices = 0;
    while (queue.length > 0) {
      expect(done).toBe(0);
      queue.shift()!();
      slices += 1;
    }
    expect(slices).toBeGreaterThan(1);
    expect(done).toBe(1);
    // Mutating a prepared record shows the cached values are the ones used.
    const last = records[19] as { likeCount: number; remark: string };
    last.likeCount = 999;
    last.remark = "改";
    expect(sortKey(records[19], "likeCount")).toBe(19);
    expect(matchesSearch(records[19], "备注19")).toBe(true);
  });

  it("stops when cancelled", () => {
    const { queue, schedule, now } = setup();
    const fresh = records.map((r) => ({ ...r }));
    let done = 0;
    const cancel = warmRecordCaches(fresh, schedule, now, () => (done += 1));
    queue.shift()!();
    cancel();
    expect(queue).toEqual([]);
    expect(done).toBe(0);
    (fresh[19] as { likeCount: number }).likeCount = 7;
    expect(sortKey(fresh[19], "likeCount")).toBe(7);
  });
});
