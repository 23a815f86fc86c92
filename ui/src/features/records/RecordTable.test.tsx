import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { giveEveryBoxASize } from "../../testing/layout";
import { RecordTable, type ColumnView, type ListRow, type TableProps } from "./RecordTable";
import { makeRecord } from "./testRecords";

// Every sortable header cell built: the header's cost on a render.
const sortable = vi.hoisted(() => ({ calls: 0 }));
vi.mock("@dnd-kit/sortable", async (importOriginal) => {
  const original = await importOriginal<typeof import("@dnd-kit/sortable")>();
  return {
    ...original,
    useSortable: (...args: Parameters<typeof original.useSortable>) => {
      sortable.calls += 1;
      return original.useSortable(...args);
    },
  };
});

giveEveryBoxASize({ clientHeight: 420, clientWidth: 1400 });
afterEach(cleanup);

const columns: ColumnView[] = [
  { key: "fileName", title: "文件名称", width: 200, sortable: true, arrow: "", editable: false },
  { key: "likeCount", title: "点赞", width: 80, sortable: true, arrow: "", editable: false },
];

function props(rows: ListRow[]): TableProps {
  const none = () => undefined;
  return {
    rows,
    columns,
    multi: false,
    selected: new Set(),
    current: null,
    imageMode: "fit",
    hideFirstFrames: false,
    hideCovers: false,
    lightweight: false,
    readOnly: false,
    savingCell: null,
    cellError: null,
    headerMenu: () => null,
    recordMenu: () => null,
    onRowClick: none,
    onRowContext: none,
    onSort: none,
    onReorder: none,
    onResize: none,
    onPlay: none,
    onCoverPreview: none,
    onDelete: none,
    onRelink: none,
    renderEditor: () => null,
    onStartEdit: none,
    onScrollBusy: none,
    typePlaceholder: "类型",
  };
}

describe("record table", () => {
  it("refills the rows on a scrolled frame without building the header again", async () => {
    const rows: ListRow[] = Array.from({ length: 500 }, (_, i) => ({
      kind: "record",
      record: makeRecord(`id-${i}`, { fileName: `视频${i}.mp4` }),
      position: i + 1,
    }));
    render(<RecordTable {...props(rows)} />);
    const list = document.querySelector<HTMLElement>('[data-testid="records-table"]')!;
    let offset = 0;
    Object.defineProperty(list, "scrollTop", { configurable: true, get: () => offset, set: (v: number) => (offset = v) });
    const shownIds = () => [...document.querySelectorAll(".records-row")].map((row) => row.getAttribute("data-id"));
    expect(shownIds()).toContain("id-0");
    const built = sortable.calls;
    for (const screenTop of [4200, 8400, 12600]) {
      await act(async () => {
        offset = screenTop;
        fireEvent.scroll(list);
        await new Promise((resolve) => requestAnimationFrame(resolve));
      });
      const first = Math.floor(screenTop / 42);
      expect(shownIds()).toContain(`id-${first + 1}`);
    }
    expect(shownIds()).not.toContain("id-0");
    expect(sortable.calls).toBe(built);
  });
});
