// @vitest-environment node
import { describe, expect, it } from "vitest";
import type { RuntimeLogEntry, RuntimeStateDelta, VideoItem } from "../bridge/generated/commands";
import { makeState } from "../testing/fakeBridge";
import { applySections, applyWholeState, isAppState, isStale, mergeLogs, MaxLogEntries, shareRecords, stateFromFirstDelta } from "./reducers";

const entries = (...ids: string[]) => ids.map((id) => ({ id }) as unknown as RuntimeLogEntry);
const ids = (list: RuntimeLogEntry[]) => list.map((entry) => entry.id);

describe("mergeLogs", () => {
  const rows: Array<{ name: string; current: string[]; reset: boolean; incoming: string[]; expected: string[] }> = [
    { name: "newer entries go in front", current: ["c", "b"], reset: false, incoming: ["e", "d"], expected: ["e", "d", "c", "b"] },
    { name: "a reset replaces the list", current: ["c", "b"], reset: true, incoming: ["x"], expected: ["x"] },
    { name: "an empty delta keeps the list", current: ["c"], reset: false, incoming: [], expected: ["c"] },
    { name: "an empty reset empties the list", current: ["c"], reset: true, incoming: [], expected: [] },
  ];
  for (const row of rows) {
    it(row.name, () => {
      const merged = mergeLogs(entries(...row.current), { reset: row.reset, total: 0, entries: entries(...row.incoming) });
      expect(ids(merged)).toEqual(row.expected);
    });
  }

  it("keeps at most 800 entries, the newest", () => {
    const current = entries(...Array.from({ length: MaxLogEntries }, (_, i) => `old${i}`));
    const merged = mergeLogs(current, { reset: false, total: 0, entries: entries("new1", "new0") });
    expect(merged).toHaveLength(MaxLogEntries);
    expect(ids(merged).slice(0, 3)).toEqual(["new1", "new0", "old0"]);
    expect(ids(merged).slice(-1)[0]).toBe(`old${MaxLogEntries - 3}`);
  });
});

describe("delta sections", () => {
  const delta = (sections: Partial<RuntimeStateDelta>, revision = 3) =>
    ({ cursor: { revision }, tasks: null, logs: null, library: null, videos: null, assets: null, settings: null, ...sections }) as unknown as RuntimeStateDelta;

  it("orders by revision", () => {
    expect([isStale(delta({}, 2), 3), isStale(delta({}, 3), 3), isStale(delta({}, 4), 3)]).toEqual([true, false, false]);
  });

  it("replaces tasks, library and assets, and leaves the video count out of the state", () => {
    const state = makeState({ statusText: "旧", openMode: "repository" });
    const next = applySections(
      state,
      delta({
        tasks: { downloadTaskHistory: [], deletedTaskHistory: [], statusText: "新" },
        library: { openMode: "standaloneReadOnlyDatabase", videoCount: 9 } as never,
      }),
      { holdSettings: false },
    );
    expect(next.statusText).toBe("新");
    expect(next.openMode).toBe("standaloneReadOnlyDatabase");
    expect("videoCount" in next).toBe(false);
    expect(state.statusText).toBe("旧");
  });

  it("needs the tasks, logs, library and settings for a first paint", () => {
    expect(stateFromFirstDelta(delta({}))).toBeNull();
  });

  it("tells a whole state from other answers", () => {
    expect([isAppState(makeState()), isAppState(null), isAppState({ statusText: "x" }), isAppState([])]).toEqual([true, false, false, false]);
  });
});

describe("shareRecords", () => {
  const record = (id: string, fields: Record<string, unknown> = {}) =>
    ({ id, title: `视频${id}`, tags: ["日常"], customFieldValues: { note: "x" }, ...fields }) as unknown as VideoItem;
  const held = [record("a"), record("b"), record("c")];

  it.each<[string, VideoItem[], Array<"held" | "new">]>([
    ["the same records in a new answer", [record("a"), record("b"), record("c")], ["held", "held", "held"]],
    ["one changed title", [record("a"), record("b", { title: "改" }), record("c")], ["held", "new", "held"]],
    ["a changed nested value", [record("a", { customFieldValues: { note: "y" } }), record("b"), record("c")], ["new", "held", "held"]],
    ["a changed tag list", [record("a", { tags: ["日常", "美食"] }), record("b"), record("c")], ["new", "held", "held"]],
    ["a key more", [record("a", { remark: null }), record("b"), record("c")], ["new", "held", "held"]],
    ["a new record and a removed one", [record("c"), record("d"), record("a")], ["held", "new", "held"]],
  ])("%s keeps every unchanged record's object", (_, incoming, expected) => {
    const shared = shareRecords(held, incoming);
    expect(shared.map((r) => r.id)).toEqual(incoming.map((r) => r.id));
    expect(shared.map((r) => (held.includes(r) ? "held" : "new"))).toEqual(expected);
    shared.forEach((r, i) => expect(r).toEqual(incoming[i]));
  });

  it("answers the held list itself when nothing changed, and a new one when only the order did", () => {
    expect(shareRecords(held, [record("a"), record("b"), record("c")])).toBe(held);
    const reordered = shareRecords(held, [record("b"), record("a"), record("c")]);
    expect(reordered).not.toBe(held);
    expect(reordered[0]).toBe(held[1]);
  });

  it("a whole-state answer keeps the held records that did not change", () => {
    const current = makeState({ videos: held });
    const next = applyWholeState(makeState({ videos: [record("a"), record("b", { title: "改" }), record("c")] }), current);
    expect(next.videos[0]).toBe(held[0]);
    expect(next.videos[1].title).toBe("改");
    expect(applyWholeState(makeState({ videos: [record("a"), record("b"), record("c")] }), current).videos).toBe(held);
  });
});
