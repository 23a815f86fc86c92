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

// The records whose cell texts were made: what a render of the rows cost.
const texts = vi.hoisted(() => ({ ids: [] as string[] }));
vi.mock("./recordFields", async (importOriginal) => {
  const original = await importOriginal<typeof import("./recordFields")>();
  return {
    ...original,
    cellText: (...args: Parameters<typeof original.cellText>) => {
      texts.ids.push(args[0].id);
      return original.cellText(...args);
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

function recordRows(count: number, name = (i: number) => `视频${i}.mp4`): ListRow[] {
  return Array.from({ length: count }, (_, i) => ({
    kind: "record",
    record: makeRecord(`id-${i}`, { fileName: name(i) }),
    position: i + 1,
  }));
}

async function scrollTo(list: HTMLElement, top: number, offset: { value: number }) {
  await act(async () => {
    offset.value = top;
    fireEvent.scroll(list);
    await new Promise((resolve) => requestAnimationFrame(resolve));
  });
}

function scrollableList(): { list: HTMLElement; offset: { value: number } } {
  const list = document.querySelector<HTMLElement>('[data-testid="records-table"]')!;
  const offset = { value: 0 };
  Object.defineProperty(list, "scrollTop", { configurable: true, get: () => offset.value, set: (v: number) => (offset.value = v) });
  return { list, offset };
}

const shownIds = () => [...document.querySelectorAll(".records-row")].map((row) => row.getAttribute("data-id"));

describe("record table", () => {
  it("builds on a scrolled frame only the rows that came into the list, not the rows that stayed", async () => {
    render(<RecordTable {...props(recordRows(500))} />);
    const { list, offset } = scrollableList();
    const before = new Set(shownIds());
    expect(before.has("id-0")).toBe(true);
    texts.ids = [];
    // Three rows down: most built rows keep their place and record.
    await scrollTo(list, 3 * 42, offset);
    const after = shownIds();
    expect(after).toContain("id-0");
    const arrived = after.filter((id): id is string => id !== null && !before.has(id));
    expect(arrived.length).toBeGreaterThan(0);
    expect(new Set(texts.ids)).toEqual(new Set(arrived));
    for (const id of arrived) expect(document.querySelector(`[data-id="${id}"] [data-column="fileName"]`)?.textContent).toBe(`视频${id.slice(3)}.mp4`);
  });

  it("refills the rows already built when the list scrolls by a screen, by a few rows or by many screens", async () => {
    render(<RecordTable {...props(recordRows(500))} />);
    const { list, offset } = scrollableList();
    // Away from the top, so that the rows above the screen are built too.
    await scrollTo(list, 4200, offset);
    const rows = () => [...document.querySelectorAll<HTMLElement>(".records-row")];
    const built = new Set(rows());
    for (const top of [4620, 5040, 5166, 8400, 4200]) {
      await scrollTo(list, top, offset);
      // A row taken out of the page is freed only when the collector runs: a scroll builds none.
      expect(rows().filter((row) => !built.has(row))).toEqual([]);
      expect(rows()).toHaveLength(built.size);
      expect(shownIds()).toContain(`id-${Math.floor(top / 42)}`);
      for (const row of rows()) {
        expect(row.querySelector('[data-column="fileName"]')?.textContent).toBe(`视频${row.dataset.id!.slice(3)}.mp4`);
      }
    }
  });

  it("tells the collector hint of every row a scroll refilled with another record, and of no other render", async () => {
    const heard: number[] = [];
    const rows = recordRows(500);
    const { rerender } = render(<RecordTable {...props(rows)} collectorHint={(n) => heard.push(n)} />);
    const { list, offset } = scrollableList();
    await scrollTo(list, 4200, offset);
    heard.length = 0;
    const shown = () => new Set(shownIds());
    let expected = 0;
    for (const top of [4620, 5040, 5166, 8400, 4200]) {
      const before = shown();
      await scrollTo(list, top, offset);
      expected += [...shown()].filter((id) => !before.has(id)).length;
    }
    expect(expected).toBeGreaterThan(0);
    expect(heard.reduce((sum, n) => sum + n, 0)).toBe(expected);
    // A selection drawn again refills no row.
    heard.length = 0;
    rerender(<RecordTable {...props(rows)} selected={new Set(["id-100"])} collectorHint={(n) => heard.push(n)} />);
    expect(heard).toEqual([]);
  });

  it("draws again the rows a new selection, current record or changed record touches", async () => {
    const rows = recordRows(500);
    const { rerender } = render(<RecordTable {...props(rows)} />);
    const row = (id: string) => document.querySelector(`.records-row[data-id="${id}"]`)!;
    rerender(<RecordTable {...props(rows)} selected={new Set(["id-2"])} current="id-4" />);
    expect(row("id-2").classList.contains("records-row--selected")).toBe(true);
    expect(row("id-4").classList.contains("records-row--current")).toBe(true);
    expect(row("id-3").classList.contains("records-row--selected")).toBe(false);
    const renamed = rows.map((r, i) => (i === 3 && r.kind === "record" ? { ...r, record: { ...r.record, fileName: "改名.mp4" } } : r));
    rerender(<RecordTable {...props(renamed)} selected={new Set(["id-2"])} current="id-4" />);
    expect(row("id-3").querySelector('[data-column="fileName"]')?.textContent).toBe("改名.mp4");
    expect(row("id-2").querySelector('[data-column="fileName"]')?.textContent).toBe("视频2.mp4");
  });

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
