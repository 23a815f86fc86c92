import { act, cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { giveEveryBoxASize } from "../../testing/layout";
import { normalizeSettings } from "../../state/settingsNormalizer";
import { makeRecord } from "./testRecords";
import { OverscanRows, RowHeight } from "./RecordTable";
import { RecordsView } from "./RecordsView";
import type { RecordsViewProps } from "./viewTypes";

// Counts each record's file-name cell texts: one for every time its row is built.
const built = vi.hoisted(() => new Map<string, number>());
vi.mock("./recordFields", async (importOriginal) => {
  const actual = await importOriginal<typeof import("./recordFields")>();
  return {
    ...actual,
    cellText: (record: Parameters<typeof actual.cellText>[0], column: string) => {
      if (column === "fileName") built.set(record.id, (built.get(record.id) ?? 0) + 1);
      return actual.cellText(record, column);
    },
  };
});

giveEveryBoxASize({ clientHeight: 900, clientWidth: 1400 });
afterEach(() => {
  cleanup();
  built.clear();
  vi.restoreAllMocks();
});

function view(layoutMode: "vertical" | "horizontal", count = 3): RecordsViewProps {
  return {
    videos: Array.from({ length: count }, (_, i) => i + 1).map((n) => makeRecord(`id-${n}`, { sequenceNumber: n, fileName: `视频${n}.mp4` })),
    settings: normalizeSettings({ workspaceContentLayoutMode: layoutMode }),
    libraryRoot: "/lib",
    readOnly: false,
    invoke: (async () => null) as unknown as RecordsViewProps["invoke"],
    runAction: async (_label, call) => call(),
    applyState: () => undefined,
    reloadState: async () => undefined,
    patchSettings: async () => undefined,
    showStatus: () => undefined,
    pickFiles: async () => null,
    onWorkspaceRequest: () => undefined,
    storage: localStorage,
  };
}

describe("the first list", () => {
  // At 10,000 records each build of the drawn rows costs tens of milliseconds before the first frame.
  it.each(["vertical", "horizontal"] as const)("builds each drawn row once before its first frame (%s split)", async (layoutMode) => {
    // The first frame is held, so that nothing after it counts.
    vi.spyOn(window, "requestAnimationFrame").mockImplementation(() => 1);
    render(<RecordsView {...view(layoutMode)} />);
    await act(() => new Promise((resolve) => setTimeout(resolve, 50)));
    expect(document.querySelectorAll(".records-row")).toHaveLength(3);
    expect(Object.fromEntries(built)).toEqual({ "id-1": 1, "id-2": 1, "id-3": 1 });
  });

  it("builds the rows on screen for its first frame and the margin beyond it once that frame is drawn", async () => {
    const frames: FrameRequestCallback[] = [];
    vi.spyOn(window, "requestAnimationFrame").mockImplementation((run) => frames.push(run));
    render(<RecordsView {...view("horizontal", 200)} />);
    await act(() => new Promise((resolve) => setTimeout(resolve, 50)));
    const drawn = () => [...document.querySelectorAll(".records-row")].map((row) => row.getAttribute("data-id"));
    const first = drawn();
    // The list's box is 900 px high: the rows that reach into it, none beyond.
    expect(first.length).toBeGreaterThan(10);
    expect((first.length - 1) * RowHeight).toBeLessThan(900);
    expect(built.size).toBe(first.length);
    await act(async () => {
      for (const run of frames.splice(0)) run(performance.now());
      await new Promise((resolve) => setTimeout(resolve, 20));
    });
    const after = drawn();
    expect(after.slice(0, first.length)).toEqual(first);
    expect(after).toHaveLength(first.length + OverscanRows);
  });
});
