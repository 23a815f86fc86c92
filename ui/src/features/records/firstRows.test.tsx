import { act, cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { giveEveryBoxASize } from "../../testing/layout";
import { normalizeSettings } from "../../state/settingsNormalizer";
import { makeRecord } from "./testRecords";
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

function view(layoutMode: "vertical" | "horizontal"): RecordsViewProps {
  return {
    videos: [1, 2, 3].map((n) => makeRecord(`id-${n}`, { sequenceNumber: n, fileName: `视频${n}.mp4` })),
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
});
