import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { giveEveryBoxASize } from "../../testing/layout";
import { normalizeSettings } from "../../state/settingsNormalizer";
import type { AppSettings, VideoItem } from "./recordTypes";
import { makeRecord, type RecordFields } from "./testRecords";
import { EmptyListTexts, PaintMark, RecordsView, SortDescendingStorageKey, SortFieldStorageKey, WarmMark } from "./RecordsView";
import type { RecordsViewProps, WorkspaceRequest } from "./viewTypes";

giveEveryBoxASize({ clientHeight: 900, clientWidth: 1400 });
afterEach(() => {
  cleanup();
  localStorage.clear();
  vi.restoreAllMocks();
});

// Commands the back end has built answer; the others refuse as the real one does.
const Built = new Set(["update_settings_patch", "refresh_video_metadata_batch"]);

interface Harness {
  calls: Array<[string, Record<string, unknown>]>;
  statuses: string[];
  patches: Array<Record<string, unknown>>;
  runs: string[];
  selections: string[][];
  filtered: string[][];
  reloads: number;
  requests: WorkspaceRequest[];
  props: RecordsViewProps;
  rerender: (next: Partial<RecordsViewProps>) => void;
}

function setup(
  videos: VideoItem[],
  settings: AppSettings = {},
  options: { answers?: Record<string, (args: Record<string, unknown>) => unknown>; readOnly?: boolean } = {},
): Harness {
  const h: Harness = {
    calls: [],
    statuses: [],
    patches: [],
    runs: [],
    selections: [],
    filtered: [],
    reloads: 0,
    requests: [],
    props: undefined as unknown as RecordsViewProps,
    rerender: () => undefined,
  };
  const invoke = async (name: string, args: Record<string, unknown>) => {
    h.calls.push([name, args]);
    const answer = options.answers?.[name];
    if (answer) return answer(args);
    if (!Built.has(name)) throw `该功能尚未完成：${name}`;
    return null;
  };
  h.props = {
    videos,
    settings: normalizeSettings(settings),
    libraryRoot: "/lib",
    readOnly: options.readOnly ?? false,
    invoke: invoke as unknown as RecordsViewProps["invoke"],
    runAction: async (label, call) => {
      h.runs.push(label);
      h.statuses.push(`${label}...`);
      try {
        const result = await call();
        h.statuses.push(`${label}完成`);
        return result;
      } catch (error) {
        h.statuses.push(String(error));
        throw error;
      }
    },
    applyState: () => undefined,
    reloadState: async () => {
      h.reloads += 1;
    },
    patchSettings: async (patch) => {
      h.patches.push(patch);
    },
    showStatus: (text) => h.statuses.push(text),
    pickFiles: async () => null,
    onWorkspaceRequest: (request) => h.requests.push(request),
    onListStateChange: (state) => {
      h.selections.push(state.selectedIds);
      h.filtered.push(state.filteredIds);
    },
    storage: localStorage,
  };
  const view = render(<RecordsView {...h.props} />);
  h.rerender = (next) => {
    h.props = { ...h.props, ...next };
    view.rerender(<RecordsView {...h.props} />);
  };
  return h;
}

const rec = (n: number, fields: RecordFields = {}): VideoItem =>
  makeRecord(`id-${n}`, { sequenceNumber: n, fileName: `视频${n}.mp4`, platform: "抖音", ...fields });

const last = <T,>(list: T[]): T | undefined => list[list.length - 1];
const rowIds = () => screen.queryAllByRole("row").map((row) => row.getAttribute("data-id")).filter((id): id is string => id !== null);
const row = (id: string) => document.querySelector(`.records-row[data-id="${id}"]`) as HTMLElement;
const cell = (id: string, column: string) => row(id).querySelector(`[data-column="${column}"]`) as HTMLElement;
const header = (column: string) => document.querySelector(`.records-th[data-column="${column}"]`) as HTMLElement;

describe("RecordsView list", () => {
  it("clips huge texts in cells and drops the obsolete filter key", () => {
    localStorage.setItem("movuna.completedFilters.v1", "[]");
    setup([rec(1, { publishText: "长".repeat(100000) })]);
    expect(cell("id-1", "publishText").textContent).toBe(`${"长".repeat(400)}…`);
    expect(localStorage.getItem("movuna.completedFilters.v1")).toBeNull();
  });

  it("shows record texts as text, never as markup", () => {
    setup([rec(1, { authorNickname: '<img src=x onerror="alert(1)">', publishText: "<b>粗</b>" })]);
    expect(cell("id-1", "author").textContent).toBe('<img src=x onerror="alert(1)">');
    expect(cell("id-1", "author").querySelector("img")).toBeNull();
    expect(cell("id-1", "publishText").querySelector("b")).toBeNull();
  });

  it.each([
    ["b站", ["id-2", "id-3"]],
    ["做饭", ["id-1"]],
    ["", ["id-1", "id-2", "id-3"]],
  ])("search %j keeps %j", (query, expected) => {
    const h = setup([
      rec(1, { title: "做饭" }),
      rec(2, { platform: "哔哩哔哩" }),
      rec(3, { link: "https://b23.tv/abc" }),
    ]);
    fireEvent.change(screen.getByPlaceholderText("搜索文稿 / 昵称 / 备注 / 类型 / 平台..."), { target: { value: query } });
    expect(rowIds()).toEqual(expected);
    expect(screen.getByTestId("records-banner").textContent).toBe(`当前界面视频总数 ${expected.length} 条`);
    expect(last(h.filtered)).toEqual(expected);
  });

  it("sorts on a header click, mirrors the sort and saves it after a pause", async () => {
    const h = setup([rec(1, { likeCount: 5 }), rec(2, { likeCount: 50 }), rec(3, { likeCount: "1,000" })]);
    fireEvent.click(header("likeCount"));
    expect(rowIds()).toEqual(["id-3", "id-2", "id-1"]);
    expect(header("likeCount").textContent).toContain("↓");
    expect(localStorage.getItem(SortFieldStorageKey)).toBe("likeCount");
    expect(localStorage.getItem(SortDescendingStorageKey)).toBe("true");
    expect(h.patches).toEqual([]);
    fireEvent.click(header("likeCount"));
    expect(rowIds()).toEqual(["id-1", "id-2", "id-3"]);
    await waitFor(() => expect(h.patches).toEqual([{ completedSortMode: "likeCountLowest" }]));
  });

  it("sends the sort held back at once when the window asks and when the list goes away, once each", async () => {
    vi.useFakeTimers();
    try {
      const flushes: Array<() => Promise<void>> = [];
      const records = [rec(1, { likeCount: 5 }), rec(2, { likeCount: 50 })];
      const registered = (h: Harness) => {
        h.rerender({ registerPendingSave: (flush) => (flushes.push(flush), () => undefined) });
        return flushes[flushes.length - 1];
      };
      // Asked by the window (a library switch, a close): sent now, and the pause sends nothing more.
      const h = setup(records);
      const flush = registered(h);
      fireEvent.click(header("likeCount"));
      expect(h.patches).toEqual([]);
      await act(async () => flush());
      expect(h.patches).toEqual([{ completedSortMode: "likeCountHighest" }]);
      await act(async () => void vi.advanceTimersByTime(1000));
      expect(h.patches).toHaveLength(1);
      await act(async () => flush()); // nothing held any more
      expect(h.patches).toHaveLength(1);
      cleanup();
      // The list unmounted within the pause (another tab, another library).
      const g = setup(records);
      fireEvent.click(header("likeCount"));
      cleanup();
      expect(g.patches).toEqual([{ completedSortMode: "likeCountHighest" }]);
      await act(async () => void vi.advanceTimersByTime(1000));
      expect(g.patches).toHaveLength(1);
    } finally {
      vi.useRealTimers();
    }
  });

  it("resizes a column with its edge, rows following, and saves the width on release", () => {
    const h = setup([rec(1)]);
    const edge = header("fileName").querySelector(".records-th__resize") as HTMLElement;
    // jsdom has no PointerEvent; mouse events of the pointer types carry the coordinates.
    const pointer = (target: EventTarget, type: string, clientX = 0) =>
      act(() => {
        target.dispatchEvent(new MouseEvent(type, { bubbles: true, clientX }));
      });
    pointer(edge, "pointerdown", 500);
    pointer(window, "pointermove", 560);
    expect(row("id-1").style.gridTemplateColumns.split(" ")[2]).toBe("270px");
    expect(h.patches).toEqual([]);
    pointer(window, "pointermove", 2000);
    pointer(window, "pointerup");
    expect(h.patches).toEqual([{ completedListColumnWidths: { fileName: 720 } }]);
  });

  it.each([
    ["a rejection", async () => Promise.reject("磁盘已满")],
    ["an { ok: false } outcome", async () => ({ ok: false, error: "磁盘已满" })],
  ])("reports a failed sort save given %s", async (_name, patchSettings) => {
    const h = setup([rec(1)]);
    h.rerender({ patchSettings });
    fireEvent.click(header("fileName"));
    await waitFor(() => expect(h.statuses).toContain("排序设置保存失败，已回读磁盘状态"));
  });

  it("selects with Shift and Ctrl, shows the batch bar and leaves with Escape", () => {
    const h = setup([rec(1), rec(2), rec(3), rec(4), rec(5)]);
    fireEvent.click(row("id-1"));
    fireEvent.click(row("id-3"), { shiftKey: true });
    expect(within(screen.getByTestId("batch-bar")).getByText("已选 3 项")).toBeTruthy();
    fireEvent.click(row("id-5"), { ctrlKey: true });
    expect(within(screen.getByTestId("batch-bar")).getByText("已选 4 项")).toBeTruthy();
    expect(screen.getByTestId("records-banner").textContent).toBe("当前界面视频总数 5 条　已选 4 条");
    expect(last(h.selections)).toEqual(["id-1", "id-2", "id-3", "id-5"]);
    fireEvent.keyDown(row("id-5"), { key: "Escape" });
    expect(screen.queryByTestId("batch-bar")).toBeNull();
  });

  it("a Ctrl click on the one selected record enters multi-select with it chosen", () => {
    const h = setup([rec(1), rec(2), rec(3)]);
    fireEvent.click(row("id-2"));
    fireEvent.click(row("id-2"), { ctrlKey: true });
    expect(within(screen.getByTestId("batch-bar")).getByText("已选 1 项")).toBeTruthy();
    expect(last(h.selections)).toEqual(["id-2"]);
  });

  it("answers the list keys: arrows (Shift extends), Ctrl+A, Delete, Escape", async () => {
    const h = setup([rec(1), rec(2), rec(3), rec(4), rec(5)]);
    const key = (id: string, init: Record<string, unknown>) => fireEvent.keyDown(row(id), init);
    fireEvent.click(row("id-2"));
    key("id-2", { key: "ArrowDown" });
    key("id-2", { key: "ArrowDown" });
    expect(last(h.selections)).toEqual(["id-4"]);
    expect(row("id-4").className).toContain("records-row--current");
    key("id-2", { key: "ArrowUp", shiftKey: true });
    key("id-2", { key: "ArrowUp", shiftKey: true });
    expect(last(h.selections)).toEqual(["id-2", "id-3", "id-4"]);
    expect(within(screen.getByTestId("batch-bar")).getByText("已选 3 项")).toBeTruthy();
    key("id-2", { key: "Escape" });
    expect(screen.queryByTestId("batch-bar")).toBeNull();
    key("id-2", { key: "a", ctrlKey: true });
    expect(last(h.selections)).toEqual(["id-1", "id-2", "id-3", "id-4", "id-5"]);
    key("id-2", { key: "Delete" });
    const dialog = await screen.findByTestId("delete-dialog");
    expect(dialog.textContent).toContain("本次共选中 5 条。");
    // Keys typed into the search box stay the box's.
    fireEvent.click(within(dialog).getByText("取消"));
    fireEvent.keyDown(screen.getByPlaceholderText("搜索文稿 / 昵称 / 备注 / 类型 / 平台..."), { key: "ArrowDown" });
    fireEvent.keyDown(screen.getByPlaceholderText("搜索文稿 / 昵称 / 备注 / 类型 / 平台..."), { key: "Delete" });
    expect(screen.queryByTestId("delete-dialog")).toBeNull();
    expect(last(h.selections)).toEqual(["id-1", "id-2", "id-3", "id-4", "id-5"]);
  });

  it("says why the list is empty: an empty library, or a search that matches nothing", () => {
    const h = setup([]);
    expect(screen.getByTestId("records-empty").textContent).toContain(EmptyListTexts.empty);
    h.rerender({ videos: [rec(1, { remark: "留" }), rec(2)] });
    expect(screen.queryByTestId("records-empty")).toBeNull();
    fireEvent.change(screen.getByPlaceholderText("搜索文稿 / 昵称 / 备注 / 类型 / 平台..."), { target: { value: "没有这个词" } });
    expect(screen.getByTestId("records-empty").textContent).toContain(EmptyListTexts.noMatch);
    expect(rowIds()).toEqual([]);
  });

  it("drops selected records that a filter change hides", () => {
    const h = setup([rec(1, { remark: "留" }), rec(2), rec(3, { remark: "留" })]);
    fireEvent.click(row("id-1"));
    fireEvent.click(row("id-3"), { shiftKey: true });
    expect(last(h.selections)).toEqual(["id-1", "id-2", "id-3"]);
    fireEvent.change(screen.getByPlaceholderText("搜索文稿 / 昵称 / 备注 / 类型 / 平台..."), { target: { value: "留" } });
    expect(last(h.selections)).toEqual(["id-1", "id-3"]);
    expect(within(screen.getByTestId("batch-bar")).getByText("已选 2 项")).toBeTruthy();
  });

  it("deletes through the dialog and keeps the records when the back end refuses", async () => {
    const h = setup([rec(1), rec(2)]);
    fireEvent.click(within(row("id-2")).getByText("删除"));
    const dialog = await screen.findByTestId("delete-dialog");
    expect(dialog.textContent).toContain("#002 视频2.mp4");
    await act(async () => {
      fireEvent.click(within(dialog).getByText("仅删除记录并加入回收站"));
    });
    expect(h.calls).toContainEqual(["move_videos_to_trash", { ids: ["id-2"], deleteLocalFiles: false }]);
    expect(h.runs).toEqual(["移入回收站"]);
    expect(h.statuses).toContain("该功能尚未完成：move_videos_to_trash");
    expect(rowIds()).toEqual(["id-1", "id-2"]);
  });

  it("cancelling the delete dialog says so", async () => {
    const h = setup([rec(7)]);
    fireEvent.click(within(row("id-7")).getByText("删除"));
    fireEvent.click(within(await screen.findByTestId("delete-dialog")).getByText("取消"));
    expect(h.statuses).toEqual(["已取消删除：#007"]);
    expect(h.calls.filter(([name]) => name === "move_videos_to_trash")).toEqual([]);
  });

  it("an inline remark edit shows at once and restores the old value when the save fails", async () => {
    const h = setup([rec(1, { remark: "旧备注" })]);
    fireEvent.doubleClick(within(cell("id-1", "remark")).getByText("旧备注"));
    const input = within(cell("id-1", "remark")).getByRole("textbox") as HTMLInputElement;
    fireEvent.change(input, { target: { value: " 新备注 " } });
    fireEvent.keyDown(input, { key: "Enter" });
    expect(cell("id-1", "remark").textContent).toBe("新备注");
    await waitFor(() => expect(h.calls).toContainEqual(["update_video_item", { id: "id-1", remark: "新备注" }]));
    await waitFor(() => expect(h.statuses).toContain("视频字段保存失败，已从视频库恢复：该功能尚未完成：update_video_item"));
    expect(cell("id-1", "remark").textContent).toBe("旧备注");
    expect(cell("id-1", "remark").querySelector(".records-text")?.getAttribute("title")).toBe(
      "备注保存失败，已恢复原值：该功能尚未完成：update_video_item",
    );
    expect(h.reloads).toBe(1);
  });

  it.each([
    ["9007199254740992", "点赞未保存：数值过大，请输入有效的非负整数"],
    ["-3", "点赞未保存：数值字段只接受非负整数或空值"],
  ])("refuses the count %s before saving", (typed, message) => {
    const h = setup([rec(1, { likeCount: 3 })]);
    fireEvent.doubleClick(within(cell("id-1", "likeCount")).getByText("3"));
    const input = cell("id-1", "likeCount").querySelector("input") as HTMLInputElement;
    fireEvent.change(input, { target: { value: typed } });
    fireEvent.keyDown(input, { key: "Enter" });
    expect(h.statuses).toEqual([message]);
    expect(h.calls.map(([name]) => name)).not.toContain("update_video_item");
    expect(cell("id-1", "likeCount").textContent).toBe("3");
  });

  it("saves a count as it was typed when it is still exact", async () => {
    const h = setup([rec(1, { likeCount: 3 })], {}, { answers: { update_video_item: () => ({}) } });
    fireEvent.doubleClick(within(cell("id-1", "likeCount")).getByText("3"));
    const input = cell("id-1", "likeCount").querySelector("input") as HTMLInputElement;
    fireEvent.change(input, { target: { value: "9007199254740991" } });
    fireEvent.keyDown(input, { key: "Enter" });
    await waitFor(() => expect(h.statuses).toContain("视频字段已保存"));
    expect(h.calls).toContainEqual(["update_video_item", { id: "id-1", likeCount: "9007199254740991" }]);
  });

  it("does not open editors when inline editing is off", () => {
    setup([rec(1, { remark: "备" })], { completedListDisableInlineRemarkEditing: true });
    fireEvent.doubleClick(within(cell("id-1", "remark")).getByText("备"));
    expect(cell("id-1", "remark").querySelector("input")).toBeNull();
  });

  it.each([
    ["lightweight mode", { completedListLightweightMode: true }],
    ["hidden first frames and covers", { completedListHideVideoFirstFrame: true, completedListHidePostCover: true }],
  ])("%s shows '-' in image cells", (_name, settings) => {
    setup([rec(1, { videoFirstFramePath: "/lib/f.jpg", postCoverPath: "/lib/c.jpg" })], settings);
    expect(cell("id-1", "cover").textContent).toBe("-");
    expect(cell("id-1", "postCover").textContent).toBe("-");
    expect(document.querySelector(".records-row img")).toBeNull();
  });

  it("shows the original image through a file address when no thumbnail can be made", async () => {
    const h = setup([rec(1, { postCoverPath: "/lib/封面图/#1 a.jpg" })], { thumbnailQuality: 72 });
    // Until the back end has answered, the cell keeps its empty box.
    expect(cell("id-1", "postCover").querySelector("img")).toBeNull();
    expect(cell("id-1", "postCover").querySelector(".records-thumb--pending")).not.toBeNull();
    await waitFor(() =>
      expect((cell("id-1", "postCover").querySelector("img") as HTMLImageElement | null)?.getAttribute("src")).toBe(
        "file:///lib/%E5%B0%81%E9%9D%A2%E5%9B%BE/%231%20a.jpg",
      ),
    );
    const request = { imagePath: "/lib/封面图/#1 a.jpg", quality: 72, imageKind: "postCover", pixelWidth: 160, pixelHeight: 120 };
    expect(h.calls.filter(([name]) => name === "prepare_thumbnail").map(([, args]) => args)).toEqual([
      { ...request, cacheOnly: true },
      request,
    ]);
  });

  it("draws its first rows before it asks for any picture or makes any record's search and sort caches", async () => {
    // The frames are held: the first one is drawn when the test says so.
    const frames: FrameRequestCallback[] = [];
    const frame = vi.spyOn(window, "requestAnimationFrame").mockImplementation((callback) => frames.push(callback));
    performance.clearMarks(PaintMark);
    performance.clearMarks(WarmMark);
    try {
      const h = setup(
        [1, 2, 3].map((n) => rec(n, { postCoverPath: `/lib/封面图/${n}.jpg` })),
        {},
        { answers: { prepare_thumbnail: (args) => `/cache/${String(args.imagePath).split("/").pop()}` } },
      );
      const asked = () => h.calls.filter(([name]) => name === "prepare_thumbnail");
      expect(rowIds()).toEqual(["id-1", "id-2", "id-3"]);
      await act(() => new Promise((resolve) => setTimeout(resolve, 100)));
      expect(asked()).toEqual([]);
      expect(performance.getEntriesByName(WarmMark)).toHaveLength(0);
      expect(cell("id-1", "postCover").querySelector(".records-thumb--pending")).not.toBeNull();
      act(() => {
        for (const callback of frames.splice(0)) callback(performance.now());
      });
      await waitFor(() => expect(cell("id-1", "postCover").querySelector("img")?.getAttribute("src")).toBe("file:///cache/1.jpg"));
      expect(asked()).toHaveLength(3);
      expect(performance.getEntriesByName(PaintMark)).toHaveLength(1);
      await waitFor(() => expect(performance.getEntriesByName(WarmMark)).toHaveLength(1));
    } finally {
      frame.mockRestore();
    }
  });

  it("shows the thumbnail the back end made", async () => {
    setup([rec(1, { videoFirstFramePath: "/lib/视频首帧/a.jpg" })], {}, { answers: { prepare_thumbnail: () => "/cache/thumbs/a 160.jpg" } });
    await waitFor(() =>
      expect((cell("id-1", "cover").querySelector("img") as HTMLImageElement).getAttribute("src")).toBe("file:///cache/thumbs/a%20160.jpg"),
    );
  });

  it("a new sort refills the rows already built, each with its own record's texts and pictures", async () => {
    // Library order builds the first records' rows; the likes put the last records on top.
    const names = Array.from({ length: 80 }, (_, i) => `片段${i + 1}`);
    const thumbOf = (path: string) => `/cache/${path.split("/").pop()}`;
    setup(
      names.map((name, i) => rec(i + 1, { fileName: `${name}.mp4`, likeCount: i + 1, postCoverPath: `/lib/封面图/${name}.jpg` })),
      {},
      { answers: { prepare_thumbnail: (args) => thumbOf(String(args.imagePath)) } },
    );
    const rows = () => [...document.querySelectorAll<HTMLElement>(".records-row")];
    const built = new Set(rows());
    expect(rows().some((row) => row.dataset.id === "id-80")).toBe(false);
    fireEvent.click(document.querySelector('.records-th[data-column="likeCount"]')!);
    expect(rows().some((row) => row.dataset.id === "id-80")).toBe(true);
    expect(rows().every((row) => built.has(row))).toBe(true);
    for (const row of rows()) {
      const n = Number(row.dataset.id!.slice(3));
      expect(cell(row.dataset.id!, "fileName").textContent).toBe(`片段${n}.mp4`);
      expect(row.querySelector(".records-cell--index")!.textContent).toBe(String(81 - n));
      // Its own record's thumbnail, or the empty box until that is known: never the previous record's.
      const img = cell(row.dataset.id!, "postCover").querySelector("img");
      if (img) expect(img.getAttribute("src")).toBe(`file:///cache/${encodeURIComponent(`片段${n}`)}.jpg`);
      else expect(cell(row.dataset.id!, "postCover").querySelector(".records-thumb--pending")).not.toBeNull();
    }
    await waitFor(() => {
      for (const row of rows()) {
        const n = Number(row.dataset.id!.slice(3));
        expect(cell(row.dataset.id!, "postCover").querySelector("img")?.getAttribute("src")).toBe(
          `file:///cache/${encodeURIComponent(`片段${n}`)}.jpg`,
        );
      }
    });
  });

  it("removes a custom column whose title was cleared", () => {
    const presets = [{ id: "preset1", columnOrder: ["custom2", "fileName"], hiddenColumns: [] }];
    const h = setup([rec(1, { customFieldValues: { custom2: "客户甲" } })], {
      completedColumnTitleOverrides: { custom2: "客户" },
      completedListFieldPresets: presets,
    });
    expect(header("custom2").textContent).toContain("客户");
    expect(cell("id-1", "custom2").textContent).toBe("客户甲");
    h.rerender({ settings: normalizeSettings({ completedColumnTitleOverrides: { custom2: "" }, completedListFieldPresets: presets }) });
    expect(header("custom2")).toBeNull();
  });

  it("groups by duration with headers and counts", () => {
    setup(
      [rec(1, { durationSeconds: 30 }), rec(2, { durationSeconds: 400 }), rec(3), rec(4, { durationSeconds: 20 })],
      { completedGroupMode: "duration", completedDurationGroupShortUpperBound: 60, completedDurationGroupMediumShortUpperBound: 180, completedDurationGroupMediumUpperBound: 300, completedDurationGroupLongUpperBound: 600 },
    );
    const groups = [...document.querySelectorAll(".records-group")].map((g) => g.textContent);
    expect(groups).toEqual(["短视频（1分钟以内）2", "长视频（5分钟-10分钟）1", "无时长1"]);
    expect(rowIds()).toEqual(["id-1", "id-4", "id-2", "id-3"]);
  });

  it("shows cards in the icon view with the status line", () => {
    setup([rec(1, { authorNickname: "甲", likeCount: 9, downloadedVideoPath: "/lib/a.mp4" })], { completedViewMode: "iconGrid", completedIconGridSpacing: 12 });
    const card = document.querySelector('.records-card[data-id="id-1"]') as HTMLElement;
    expect(card.textContent).toContain("甲");
    expect(card.textContent).toContain("抖音");
    expect(within(card).getByLabelText("播放视频")).toBeTruthy();
    expect(document.querySelector(".records-status")?.textContent).toBe(
      "显示：封面图模式  比例：3:4  图片：裁切  分组：无  排序：无  字段：作者昵称+平台 / 点赞+播放量+分享 / 视频参数(时长+大小+清晰度) / 发布文案",
    );
  });
});

describe("RecordsView preview pane", () => {
  const srtAnswer = (text: string) => ({ load_srt_subtitle: () => ({ srtText: text }), list_video_attachments: () => [] });

  it("opens an OCR-only record on its OCR document", async () => {
    setup([rec(1, { title: "<i>片</i>", ocrText: "画面里的字" })], {}, { answers: srtAnswer("") });
    fireEvent.click(row("id-1"));
    const pane = screen.getByTestId("preview-pane");
    expect(within(pane).getByRole("heading").textContent).toBe("文稿预览：<i>片</i>");
    expect(within(pane).getByRole("tab", { name: "OCR 文稿" }).getAttribute("aria-selected")).toBe("true");
    expect(within(pane).getByTestId("document-view").textContent).toContain("画面里的字");
  });

  it("offers SRT only when the loaded subtitle has text", async () => {
    setup([rec(1, { transcriptText: "说的话" }), rec(2, { transcriptText: "另一段" })], {}, {
      answers: {
        load_srt_subtitle: (args) => ({ srtText: args.videoId === "id-2" ? "1\n00:00:01,000 --> 00:00:02,000\n字幕行\n" : "" }),
        list_video_attachments: () => [],
      },
    });
    fireEvent.click(row("id-1"));
    await waitFor(() => expect(screen.getAllByRole("tab").map((t) => t.textContent)).toEqual(["语音文稿"]));
    fireEvent.click(row("id-2"));
    await waitFor(() => expect(screen.getAllByRole("tab").map((t) => t.textContent)).toEqual(["语音文稿", "SRT 字幕"]));
  });

  it("keeps the same record's subtitle shown while a refresh reloads it", async () => {
    const subtitle = "1\n00:00:01,000 --> 00:00:02,000\n字幕行\n";
    let reload: Promise<unknown> = Promise.resolve({ srtText: subtitle });
    const h = setup([rec(1, { transcriptText: "说的话" })], {}, { answers: { load_srt_subtitle: () => reload, list_video_attachments: () => [] } });
    fireEvent.click(row("id-1"));
    await waitFor(() => expect(screen.getAllByRole("tab").map((t) => t.textContent)).toEqual(["语音文稿", "SRT 字幕"]));
    // The library's first save after a change adds the attachment key: the pane reloads by it, and the
    // text it had must not vanish meanwhile (the AI pane would lose the subtitle as a chosen source).
    reload = new Promise(() => undefined);
    h.rerender({ videos: [rec(1, { transcriptText: "说的话", customFieldValues: { __repositoryRelativeAttachmentPaths: "[]" } })] });
    await waitFor(() => expect(h.calls.filter(([name]) => name === "load_srt_subtitle")).toHaveLength(2));
    expect(screen.getAllByRole("tab").map((t) => t.textContent)).toEqual(["语音文稿", "SRT 字幕"]);
  });

  it("loads subtitle and attachments only for the record the user stops on", async () => {
    const h = setup([rec(1), rec(2), rec(3)], {}, { answers: srtAnswer("") });
    fireEvent.click(row("id-1"));
    fireEvent.click(row("id-2"));
    fireEvent.click(row("id-3"));
    await waitFor(() => expect(h.calls.filter(([name]) => name === "list_video_attachments")).toHaveLength(1));
    expect(h.calls.filter(([name]) => name === "load_srt_subtitle")).toEqual([["load_srt_subtitle", { videoId: "id-3" }]]);
  });

  it("says when subtitle or attachments cannot be read", async () => {
    const h = setup([rec(1)]);
    fireEvent.click(row("id-1"));
    await waitFor(() => expect(h.statuses).toContain("字幕或附件读取失败：该功能尚未完成：load_srt_subtitle"));
  });

  it("switches documents only for the moment in the read-only view", () => {
    const h = setup([rec(1, { transcriptText: "语音", ocrText: "字幕" })], {}, { readOnly: true, answers: srtAnswer("") });
    fireEvent.click(row("id-1"));
    fireEvent.click(screen.getByRole("tab", { name: "OCR 文稿" }));
    expect(h.statuses).toContain("只读查看：已临时切换到OCR 文稿，不会写回资料库");
    expect(h.calls.map(([name]) => name)).not.toContain("update_video_item");
    expect(screen.getByTestId("document-view").textContent).toContain("字幕");
  });

  it("saves another document choice outside the read-only view", () => {
    const h = setup([rec(1, { transcriptText: "语音", ocrText: "字幕" })], {}, { answers: srtAnswer("") });
    fireEvent.click(row("id-1"));
    fireEvent.click(screen.getByRole("tab", { name: "OCR 文稿" }));
    expect(h.calls).toContainEqual([
      "update_video_item",
      { id: "id-1", transcriptSource: "ocrSubtitle", customFieldPatch: { __transcriptSource: "ocrSubtitle", __transcriptStorageSchema: "markdownTripleV2" } },
    ]);
  });

  it("shows the missing-video banner and no player, and relinks through the workspace", () => {
    const h = setup([rec(1, { downloadedVideoPath: "/lib/a.mp4", customFieldValues: { __localVideoMissing: "true" } })], {}, { answers: srtAnswer("") });
    fireEvent.click(row("id-1"));
    expect(screen.getByRole("alert").textContent).toContain("本地视频不存在或尚未关联，仍可查看文案、封面、文稿和元数据。");
    expect(screen.queryByTestId("preview-video")).toBeNull();
    fireEvent.click(within(screen.getByRole("alert")).getByText("重新定位视频"));
    expect(h.requests).toEqual([{ kind: "relinkOne", id: "id-1" }]);
  });

  it("plays the record's file in the pane's video element", () => {
    setup([rec(1, { downloadedVideoPath: "/lib/视频 #1.mp4", videoFirstFramePath: "/lib/f.jpg" })], {}, { answers: srtAnswer("") });
    fireEvent.click(row("id-1"));
    const video = screen.getByTestId("preview-video") as HTMLVideoElement;
    expect(video.getAttribute("src")).toBe("file:///lib/%E8%A7%86%E9%A2%91%20%231.mp4");
    expect(screen.getByTestId("imagebox-视频首帧").textContent).toContain("视频首帧（点击播放）");
  });

  it("edits the subtitle in the timeline and stays on the record whose draft could not be saved", async () => {
    const srt = "1\n00:00:01,000 --> 00:00:02,000\n第一句\n\n2\n00:00:03,000 --> 00:00:04,000\n第二句\n";
    let fail = false;
    const h = setup(
      [rec(1, { downloadedVideoPath: "/lib/a.mp4", transcriptSource: "srtSubtitle" }), rec(2, { downloadedVideoPath: "/lib/b.mp4", transcriptSource: "srtSubtitle" })],
      {},
      {
        answers: {
          load_srt_subtitle: (args) => ({ srtText: args.videoId === "id-1" ? srt : "1\n00:00:05,000 --> 00:00:06,000\n别的\n" }),
          list_video_attachments: () => [],
          save_srt_subtitle: (args) => {
            if (fail) throw "磁盘已满";
            return { videoId: args.videoId, path: "/lib/a.srt", exists: true, srtText: args.srtText };
          },
        },
      },
    );
    fireEvent.click(row("id-1"));
    const field = (await waitFor(() => screen.getByLabelText("第 2 段字幕"))) as HTMLTextAreaElement;
    fireEvent.change(field, { target: { value: "改了" } });
    await act(async () => void fireEvent.blur(field));
    await waitFor(() => expect(h.statuses).toContain("SRT 字幕已保存"));
    expect(h.calls.filter(([name]) => name === "save_srt_subtitle")).toEqual([
      ["save_srt_subtitle", { videoId: "id-1", srtText: "1\n00:00:01,000 --> 00:00:02,000\n第一句\n\n2\n00:00:03,000 --> 00:00:04,000\n改了\n" }],
    ]);

    fail = true;
    fireEvent.change(screen.getByLabelText("第 1 段字幕"), { target: { value: "草稿" } });
    await act(async () => void fireEvent.blur(screen.getByLabelText("第 1 段字幕")));
    await waitFor(() => expect(screen.getByTestId("srt-timeline-editor").textContent).toContain("保存失败：磁盘已满"));
    expect(h.statuses).toContain("SRT 字幕保存失败：磁盘已满");
    fireEvent.click(row("id-2"));
    await waitFor(() => expect(h.statuses).toContain("切换视频前保存 SRT 字幕失败，未保存草稿已保留：磁盘已满"));
    // The first record is selected again, its draft still in the editor.
    await waitFor(() => expect(screen.getByTestId("preview-pane").querySelector("h2")?.textContent).toBe("文稿预览：视频1.mp4"));
    expect(row("id-1").getAttribute("aria-selected")).toBe("true");
    expect(screen.getByDisplayValue("草稿")).toBeTruthy();
    expect(screen.queryByDisplayValue("别的")).toBeNull();
  });

  it("a save still running when another record is chosen must succeed before the pane moves on", async () => {
    const srt = "1\n00:00:01,000 --> 00:00:02,000\n第一句\n";
    const saves: Array<{ resolve: (v: unknown) => void; reject: (e: unknown) => void; text: string }> = [];
    const h = setup(
      [rec(1, { downloadedVideoPath: "/lib/a.mp4", transcriptSource: "srtSubtitle" }), rec(2, { downloadedVideoPath: "/lib/b.mp4", transcriptSource: "srtSubtitle" })],
      {},
      {
        answers: {
          load_srt_subtitle: (args) => ({ srtText: args.videoId === "id-1" ? srt : "1\n00:00:05,000 --> 00:00:06,000\n别的\n" }),
          list_video_attachments: () => [],
          save_srt_subtitle: (args) =>
            new Promise((resolve, reject) => saves.push({ resolve, reject, text: String(args.srtText) })),
        },
      },
    );
    fireEvent.click(row("id-1"));
    const field = (await waitFor(() => screen.getByLabelText("第 1 段字幕"))) as HTMLTextAreaElement;
    fireEvent.change(field, { target: { value: "草稿" } });
    await act(async () => void fireEvent.blur(field));
    await waitFor(() => expect(saves).toHaveLength(1));
    // Chosen while that save runs; then the save fails.
    fireEvent.click(row("id-2"));
    await act(async () => saves[0].reject("磁盘已满"));
    await waitFor(() => expect(h.statuses).toContain("切换视频前保存 SRT 字幕失败，未保存草稿已保留：磁盘已满"));
    await waitFor(() => expect(row("id-1").getAttribute("aria-selected")).toBe("true"));
    expect((screen.getByLabelText("第 1 段字幕") as HTMLTextAreaElement).value).toBe("草稿");
    // The next edit builds on the kept draft, and choosing the other record after a good save moves on.
    fireEvent.change(screen.getByLabelText("第 1 段字幕"), { target: { value: "草稿二" } });
    await act(async () => void fireEvent.blur(screen.getByLabelText("第 1 段字幕")));
    await waitFor(() => expect(saves).toHaveLength(2));
    expect(saves[1].text).toBe("1\n00:00:01,000 --> 00:00:02,000\n草稿二\n");
    await act(async () => saves[1].resolve({ videoId: "id-1", path: "/lib/a.srt", exists: true, srtText: saves[1].text }));
    fireEvent.click(row("id-2"));
    await waitFor(() => expect(screen.getByDisplayValue("别的")).toBeTruthy());
  });

  it("shows a record's attachments when its subtitle cannot be read", async () => {
    const h = setup([rec(1, { downloadedVideoPath: "/lib/gone.mp4", customFieldValues: { __localVideoMissing: "true" } })], {}, {
      answers: {
        load_srt_subtitle: () => Promise.reject("本地视频不存在"),
        list_video_attachments: () => [{ relativePath: "附件/a.pdf", absolutePath: "/lib/附件/a.pdf", displayName: "a.pdf", missing: false }],
      },
    });
    fireEvent.click(row("id-1"));
    await waitFor(() => expect(screen.getByRole("button", { name: "关联附件 1" })).toBeTruthy());
    expect(h.statuses).toContain("字幕或附件读取失败：本地视频不存在");
  });

  it("shows the attachments an import answered at once, and keeps them when the record is shown again", async () => {
    const pdf = { relativePath: "附件/a.pdf", absolutePath: "/lib/附件/a.pdf", displayName: "a.pdf", fileSizeBytes: 3, missing: false };
    const h = setup([rec(1), rec(2)], {}, {
      answers: {
        load_srt_subtitle: () => ({ srtText: "" }),
        list_video_attachments: () => [],
        import_video_attachments: () => ({ attachments: [pdf], associatedCount: 1, copiedCount: 1 }),
      },
    });
    h.rerender({ pickFiles: async () => ["/home/a.pdf"] });
    fireEvent.click(row("id-1"));
    await waitFor(() => expect(h.calls.filter(([name]) => name === "list_video_attachments")).toHaveLength(1));
    fireEvent.keyDown(screen.getByRole("button", { name: "关联附件 0" }), { key: "Enter" });
    fireEvent.click(await screen.findByRole("menuitem", { name: "添加附件..." }));
    await waitFor(() => expect(screen.getByRole("button", { name: "关联附件 1" })).toBeTruthy());
    expect(h.statuses).toContain("已关联 1 个附件，其中复制 1 个");
    fireEvent.click(row("id-2"));
    await waitFor(() => expect(h.calls.filter(([name]) => name === "list_video_attachments")).toHaveLength(2));
    await waitFor(() => expect(screen.getByRole("button", { name: "关联附件 0" })).toBeTruthy());
    // Shown again from what the import answered, without reading the list anew.
    fireEvent.click(row("id-1"));
    await waitFor(() => expect(screen.getByRole("button", { name: "关联附件 1" })).toBeTruthy());
    expect(h.calls.filter(([name]) => name === "list_video_attachments")).toHaveLength(2);
  });

  it("saves the speech and OCR texts through the runner with the document choice and without the rich copy", async () => {
    const rows: Array<[string, string, Record<string, unknown>]> = [
      ["语音文稿", "speech", { transcriptText: "新的话", expectedTranscriptText: "旧的话", customFieldRemoveKeys: ["__transcriptRichHTML"] }],
      ["画面字幕", "ocrSubtitle", { ocrText: "新的话", expectedOcrText: "旧的话", customFieldRemoveKeys: ["__ocrTranscriptRichHTML"] }],
    ];
    for (const [title, kind, texts] of rows) {
      const record = kind === "speech" ? rec(1, { transcriptText: "旧的话" }) : rec(1, { ocrText: "旧的话" });
      const h = setup([record], {}, { answers: { ...srtAnswer(""), update_video_item: () => ({}) } });
      fireEvent.click(row("id-1"));
      fireEvent.pointerEnter(screen.getByTestId(`markdown-editor-${title}`));
      fireEvent.change(screen.getByRole("textbox", { name: `${title} Markdown 编辑器` }), { target: { value: "新的话" } });
      await act(async () => {
        fireEvent.click(screen.getByRole("button", { name: "保存" }));
      });
      expect([kind, h.runs]).toEqual([kind, ["保存 Markdown 文稿"]]);
      expect(h.calls.filter(([name]) => name === "update_video_item")).toEqual([
        [
          "update_video_item",
          { id: "id-1", ...texts, transcriptSource: kind, customFieldPatch: { __transcriptSource: kind, __transcriptStorageSchema: "markdownTripleV2" } },
        ],
      ]);
      cleanup();
    }
  });

  describe("creative document editor", () => {
    const creativeRecord = (text: string) =>
      rec(1, {
        transcriptSource: "creative",
        customFieldValues: {
          __creativeTranscriptCount: "2",
          __creativeTranscriptMarkdown: "第一份",
          "__creativeTranscriptMarkdown.2": text,
          "__creativeTranscriptName.2": "脚本",
          __transcriptSource: "creative",
          __selectedCreativeTranscriptIndex: "2",
        },
      });

    const typeInto = async (text: string) => {
      fireEvent.pointerEnter(screen.getByTestId("markdown-editor-脚本"));
      fireEvent.change(screen.getByRole("textbox", { name: "脚本 Markdown 编辑器" }), { target: { value: text } });
      await act(async () => {
        fireEvent.click(screen.getByRole("button", { name: "保存" }));
      });
    };

    it("saves the edited document with the others through the workspace command", async () => {
      const h = setup([creativeRecord("原稿")], {}, { answers: { ...srtAnswer(""), save_transcript_workspace: () => ({}) } });
      fireEvent.click(row("id-1"));
      await typeInto("改好的稿");
      expect(h.calls).toContainEqual([
        "save_transcript_workspace",
        {
          request: {
            videoId: "id-1",
            documents: [
              { index: 1, name: "文稿一", markdown: "第一份" },
              { index: 2, name: "脚本", markdown: "改好的稿" },
            ],
            selectedIndex: 2,
            deletedIndex: null,
          },
        },
      ]);
    });

    it("keeps the draft and writes nothing when the stored text changed meanwhile", async () => {
      const h = setup([creativeRecord("原稿")], {}, { answers: { ...srtAnswer(""), save_transcript_workspace: () => ({}) } });
      fireEvent.click(row("id-1"));
      fireEvent.pointerEnter(screen.getByTestId("markdown-editor-脚本"));
      fireEvent.change(screen.getByRole("textbox", { name: "脚本 Markdown 编辑器" }), { target: { value: "我的草稿" } });
      // The assistant wrote the document while the user typed.
      h.rerender({ videos: [creativeRecord("AI 写入的稿")] });
      await typeInto("我的草稿");
      expect(h.calls.filter(([name]) => name === "save_transcript_workspace")).toEqual([]);
      expect(h.statuses.some((text) => text.includes("脚本已在其他窗口或后台任务中更新，未覆盖"))).toBe(true);
      expect((screen.getByRole("textbox", { name: "脚本 Markdown 编辑器" }) as HTMLTextAreaElement).value).toBe("我的草稿");
    });
  });

  it("copies an empty document's placeholder text", async () => {
    const h = setup([rec(1)], {}, { answers: srtAnswer("") });
    const write = vi.fn(async () => undefined);
    Object.defineProperty(navigator, "clipboard", { configurable: true, value: { writeText: write } });
    fireEvent.click(row("id-1"));
    expect(screen.getByTestId("document-view").textContent).toContain("当前视频暂无文稿");
    await act(async () => {
      fireEvent.click(screen.getByText("复制当前预览文稿"));
    });
    expect(write).toHaveBeenCalledWith("该视频还未生成文稿。");
    expect(h.statuses).toContain("已复制当前预览文稿");
  });
});

describe("RecordsView menus and filters", () => {
  it("runs a record menu entry on the whole selection", async () => {
    const h = setup([rec(1), rec(2), rec(3)]);
    fireEvent.click(row("id-1"));
    fireEvent.click(row("id-2"), { ctrlKey: true });
    fireEvent.contextMenu(row("id-2"));
    const entry = await screen.findByRole("menuitem", { name: "批量识别封面图和用户数据（2项）" });
    await act(async () => {
      fireEvent.click(entry);
    });
    expect(h.calls).toContainEqual(["refresh_video_metadata_batch", { ids: ["id-1", "id-2"] }]);
    expect(h.runs).toEqual(["批量识别封面图和用户数据"]);
  });

  it("a right click outside the selection acts on that record alone", async () => {
    const h = setup([rec(1), rec(2)]);
    fireEvent.click(row("id-1"));
    fireEvent.contextMenu(row("id-2"));
    fireEvent.click(await screen.findByRole("menuitem", { name: "删除" }));
    expect((await screen.findByTestId("delete-dialog")).textContent).toContain("#002 视频2.mp4");
    expect(h.calls.map(([name]) => name)).not.toContain("move_videos_to_trash");
  });

  it.each([
    ["in the read-only view", { readOnly: true }, false],
    ["while an action runs", {}, true],
  ])("disables changing entries %s", async (_name, options, busy) => {
    const h = setup([rec(1, { downloadedVideoPath: "/lib/a.mp4" })], {}, options);
    h.rerender({ busy });
    expect((within(row("id-1")).getByText("删除") as HTMLButtonElement).disabled).toBe(true);
    fireEvent.contextMenu(row("id-1"));
    const item = await screen.findByRole("menuitem", { name: "删除" });
    expect(item.getAttribute("aria-disabled")).toBe("true");
    expect(screen.getByRole("menuitem", { name: "播放视频" }).getAttribute("aria-disabled")).toBeNull();
  });

  it("inserts the type column after a header through its menu", async () => {
    const h = setup([rec(1)]);
    fireEvent.contextMenu(header("platform"));
    fireEvent.click(await screen.findByRole("menuitem", { name: "插入字段" }));
    fireEvent.click(await screen.findByRole("menuitem", { name: "插入下拉框（类型）" }));
    const order = (h.patches[0].completedListFieldPresets as Array<{ columnOrder: string[] }>)[0].columnOrder;
    expect(order.slice(order.indexOf("platform"), order.indexOf("platform") + 2)).toEqual(["platform", "contentType"]);
    expect(h.statuses).toEqual(["已将类型列移动到当前列右侧"]);
  });

  it("filters a column to two values through the ordinary filter", async () => {
    const h = setup([rec(1, { platform: "抖音" }), rec(2, { platform: "快手" }), rec(3, { platform: "哔哩哔哩" }), rec(4, { platform: "抖音" })]);
    fireEvent.contextMenu(header("platform"));
    fireEvent.click(await screen.findByRole("menuitem", { name: "筛选此字段" }));
    const panel = await screen.findByTestId("ordinary-filter");
    expect(within(panel).getByText("普通筛选 · 平台名称")).toBeTruthy();
    fireEvent.click(within(panel).getByText("重复项"));
    fireEvent.click(within(panel).getByText("快手").previousSibling as HTMLElement);
    fireEvent.click(within(panel).getByText("确定"));
    expect(rowIds()).toEqual(["id-1", "id-2", "id-4"]);
    expect(screen.getByText("高级筛选（1）")).toBeTruthy();
    expect(last(h.filtered)).toEqual(["id-1", "id-2", "id-4"]);
  });

  it("adds and clears advanced conditions", async () => {
    setup([rec(1), rec(2), rec(3)]);
    fireEvent.click(screen.getByText("高级筛选"));
    expect(await screen.findByText("当前没有筛选条件。")).toBeTruthy();
    fireEvent.click(screen.getByText("添加条件"));
    const condition = await screen.findByTestId("filter-condition");
    expect((within(condition).getByLabelText("筛选字段") as HTMLSelectElement).value).toBe("sequence");
    expect(within(condition).getByText("已选 1 项")).toBeTruthy();
    expect(rowIds()).toEqual(["id-1"]);
    fireEvent.change(within(condition).getByLabelText("筛选方式"), { target: { value: "greater" } });
    fireEvent.change(within(screen.getByTestId("filter-condition")).getByLabelText("筛选值"), { target: { value: "1" } });
    expect(rowIds()).toEqual(["id-2", "id-3"]);
    fireEvent.click(screen.getByText("清除条件"));
    expect(rowIds()).toEqual(["id-1", "id-2", "id-3"]);
  });

  it("Space plays the selected record outside text boxes", async () => {
    const play = vi.spyOn(HTMLMediaElement.prototype, "play").mockImplementation(async () => undefined);
    setup([rec(1, { downloadedVideoPath: "/lib/a.mp4" })], {}, { answers: { load_srt_subtitle: () => ({ srtText: "" }), list_video_attachments: () => [] } });
    fireEvent.click(row("id-1"));
    fireEvent.keyDown(screen.getByPlaceholderText("搜索文稿 / 昵称 / 备注 / 类型 / 平台..."), { key: " " });
    expect(play).not.toHaveBeenCalled();
    fireEvent.keyDown(row("id-1"), { key: " " });
    await waitFor(() => expect(play).toHaveBeenCalled());
  });
});
