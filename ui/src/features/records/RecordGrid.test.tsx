import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { giveEveryBoxASize } from "../../testing/layout";
import { RecordGrid, type GridProps } from "./RecordGrid";
import type { ListRow } from "./RecordTable";
import type { AppSettings } from "./recordTypes";
import { makeRecord } from "./testRecords";

giveEveryBoxASize({ clientHeight: 600, clientWidth: 1200 });
afterEach(cleanup);

function props(rows: ListRow[], heard: number[]): GridProps {
  const none = () => undefined;
  return {
    rows,
    settings: { completedListLightweightMode: true } as unknown as AppSettings,
    selected: new Set(),
    current: null,
    recordMenu: () => null,
    onCardClick: none,
    onRowContext: none,
    onPlay: none,
    onScrollBusy: none,
    collectorHint: (n) => heard.push(n),
  };
}

const shownIds = () => new Set([...document.querySelectorAll(".records-card")].map((card) => card.getAttribute("data-id")));

describe("record grid", () => {
  it("tells the collector hint of every card a scroll built for a record that came into view", async () => {
    const heard: number[] = [];
    const rows: ListRow[] = Array.from({ length: 2000 }, (_, i) => ({ kind: "record", record: makeRecord(`id-${i}`), position: i + 1 }));
    const { rerender } = render(<RecordGrid {...props(rows, heard)} />);
    const list = document.querySelector<HTMLElement>('[data-testid="records-grid"]')!;
    let offset = 0;
    Object.defineProperty(list, "scrollTop", { configurable: true, get: () => offset, set: (v: number) => (offset = v) });
    expect(shownIds().size).toBeGreaterThan(0);
    heard.length = 0;
    let expected = 0;
    for (const top of [3000, 6000, 6200, 20000, 0]) {
      const before = shownIds();
      await act(async () => {
        offset = top;
        fireEvent.scroll(list);
        await new Promise((resolve) => requestAnimationFrame(resolve));
      });
      expected += [...shownIds()].filter((id) => !before.has(id)).length;
    }
    expect(expected).toBeGreaterThan(0);
    expect(heard.reduce((sum, n) => sum + n, 0)).toBe(expected);
    heard.length = 0;
    rerender(<RecordGrid {...props(rows, heard)} selected={new Set(["id-1"])} />);
    expect(heard).toEqual([]);
  });
});
