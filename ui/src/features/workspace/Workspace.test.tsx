import { act, cleanup, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { AppState, RuntimeStateDelta } from "../../bridge/generated/commands";
import { BridgeProvider } from "../../bridge/context";
import { createStateClient } from "../../state/stateClient";
import { StateClientProvider } from "../../state/store";
import { makeRecord } from "../records/testRecords";
import { deferred, fakeBridge, type Handler, makeLibraryState, makeState } from "../../testing/fakeBridge";
import { StorageProgressEvent } from "./storageProgress";
import { FileDropEvent, Workspace } from "./Workspace";

// Counts the record list's renders; the list itself is the real one.
const listRenders = vi.hoisted(() => ({ count: 0 }));
vi.mock("../records/RecordsView", async (importOriginal) => {
  const actual = await importOriginal<typeof import("../records/RecordsView")>();
  return {
    ...actual,
    RecordsView: (props: Parameters<typeof actual.RecordsView>[0]) => {
      listRenders.count += 1;
      return actual.RecordsView(props);
    },
  };
});

// The first delta the window gets, made from a whole state.
function deltaOf(state: AppState, revision = 1): RuntimeStateDelta {
  return {
    cursor: { revision, tasksToken: "t", logsToken: "l", libraryToken: "b", videosToken: "v", assetsToken: "a", settingsToken: "s" },
    tasks: { downloadTaskHistory: state.downloadTaskHistory, deletedTaskHistory: state.deletedTaskHistory, statusText: state.statusText },
    logs: { reset: true, total: 0, entries: [] },
    library: { activeLibrary: state.activeLibrary, openMode: state.openMode, recentRepositories: state.recentRepositories, videoCount: state.videos.length },
    videos: { revision, token: "v", offset: 0, total: state.videos.length, items: state.videos },
    assets: { libraryCoverAssetsByTaskId: {} },
    settings: state.settings,
  } as unknown as RuntimeStateDelta;
}

async function mount(state: AppState, handlers: Record<string, Handler> = {}, confirms: boolean[] = []) {
  const fake = fakeBridge({ notify_action: null, get_runtime_state_delta: deltaOf(state), ...handlers });
  const client = createStateClient({ bridge: fake.bridge, lightweight: false });
  client.start();
  const answers = [...confirms];
  render(
    <BridgeProvider bridge={fake.bridge}>
      <StateClientProvider client={client}>
        <Workspace confirm={() => answers.shift() ?? false} prompt={() => null} alert={() => undefined} />
      </StateClientProvider>
    </BridgeProvider>,
  );
  await screen.findByTestId("status-line");
  return { fake, client };
}

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("workspace", () => {
  // At 10,000 records every render of the list builds its drawn rows again; one of these came between
  // the first list and its first frame.
  it.each([
    {
      what: "a new status line",
      change: (h: { fake: ReturnType<typeof fakeBridge> }) => h.fake.send(StorageProgressEvent, { done: 1, total: 3 }),
      shown: () => screen.getByTestId("status-line").textContent === "正在整理文稿 1 / 3",
    },
    {
      what: "the library's files in the side card",
      change: (h: { files: ReturnType<typeof deferred<unknown>> }) =>
        h.files.resolve([{ path: "/data/甲库/乙.mvlb", fileName: "乙.mvlb", modifiedTime: null, videoCount: 3 }]),
      shown: () => screen.queryByText("乙.mvlb") !== null,
    },
  ])("does not draw the record list again for $what", async ({ change, shown }) => {
    const files = deferred<unknown>();
    const records = Array.from({ length: 30 }, (_, i) => makeRecord(`r${i}`, { title: `标题${i}` }));
    const { fake } = await mount(makeLibraryState({ videos: records }), { inspect_movuna_files: () => files.promise });
    await waitFor(() => expect(screen.getByTestId("records-banner").textContent).toContain("30"));
    // The list's own first reports (its selection, its split measured) have settled.
    await new Promise((r) => setTimeout(r, 50));
    const before = listRenders.count;
    await act(async () => change({ fake, files }));
    await waitFor(() => expect(shown()).toBe(true));
    expect(listRenders.count).toBe(before);
  });

  it("shows the welcome screen until a library is open", async () => {
    await mount(makeState({ statusText: "请打开或新建一个视频库" }));
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Movuna");
    expect(screen.getByText("还没有最近视频库，先创建一个新的 Movuna 视频库，或打开已有视频库。")).toBeTruthy();
    expect(screen.getByText("视频库中会包含：视频下载与文稿、附件、视频首帧、封面图、Movuna 文件（.mvlb）。")).toBeTruthy();
    // The status line follows the loaded state in an effect; a loaded machine may paint it a turn later.
    await waitFor(() => expect(screen.getByTestId("status-line").textContent).toBe("请打开或新建一个视频库"));
    expect(document.title).toBe("Movuna - 未打开视频库");
  });

  it("creates a library through the picker and the naming dialog", async () => {
    const user = userEvent.setup();
    const created = makeLibraryState({ statusText: "已创建视频库：甲库" });
    const { fake } = await mount(makeState(), { "plugin:dialog|open": "/data", create_video_library: created });
    await user.click(screen.getByRole("button", { name: "创建视频库" }));
    const dialog = await screen.findByRole("dialog", { name: "给视频库起个名字" });
    const input = within(dialog).getByLabelText("视频库名称");
    expect((input as HTMLInputElement).value).toBe("Movuna视频库");
    await user.clear(input);
    expect((within(dialog).getByRole("button", { name: "创建视频库" }) as HTMLButtonElement).disabled).toBe(true);
    await user.type(input, "甲库{Enter}");
    await waitFor(() => expect(screen.getByTestId("library-name").textContent).toBe("当前视频库：甲库"));
    expect(fake.callsOf("create_video_library")).toEqual([{ parentDir: "/data", name: "甲库" }]);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getByTestId("naming-mode").textContent).toBe("自动命名");
    expect(document.title).toBe("Movuna - 甲库 - 甲库.mvlb");
  });

  it("counts queued and downloading tasks on the task centre tab", async () => {
    const tasks = ["downloading", "queued", "paused", "failed"].map((stateRaw, i) => ({ id: `t${i}`, stateRaw }));
    await mount(makeLibraryState({ downloadTaskHistory: tasks }));
    expect(screen.getByTestId("tab-tasks").textContent).toBe("任务中心2");
  });

  it("hides the side cards with the collapsed sidebar and keeps the layout switch", async () => {
    const state = makeLibraryState();
    (state.settings as unknown as Record<string, unknown>).mainSidebarCollapsed = true;
    const { fake } = await mount(state, { update_settings_patch: state });
    expect(screen.queryByRole("complementary", { name: "侧栏" })).toBeNull();
    await userEvent.setup().click(screen.getByRole("button", { name: "左右布局" }));
    await waitFor(() =>
      expect(fake.callsOf("update_settings_patch")).toEqual([
        { patch: { workspaceContentLayoutMode: "horizontal" }, expectedDatabasePath: "/data/甲库/甲库.mvlb" },
      ]),
    );
  });

  it("keeps the browser card in the side column and brings it back when the browser asks for its resources", async () => {
    const state = makeLibraryState();
    const collapsed = makeLibraryState();
    (collapsed.settings as unknown as Record<string, unknown>).mainSidebarCollapsed = true;
    const browserStatus = { isOpen: true, isLoading: false, statusText: "已捕获 1 个视频资源", isCreatorHomepage: false,
      capturedResources: [{ id: "r1", url: "https://www.douyin.com/media/a.mp4", host: "www.douyin.com", mediaType: "MP4",
        pageTitle: "作品", sizeStatus: "约 1.9 MB", recommended: false }] };
    const { fake } = await mount(collapsed, { update_settings_patch: state, get_douyin_browser_status: browserStatus });
    expect(screen.queryByRole("complementary", { name: "侧栏" })).toBeNull();
    act(() => fake.send("douyin-browser-toolbar-action", { action: "resources" }));
    await waitFor(() =>
      expect(fake.callsOf("update_settings_patch")).toEqual([
        { patch: { mainSidebarCollapsed: false }, expectedDatabasePath: "/data/甲库/甲库.mvlb" },
      ]),
    );
    const side = await screen.findByRole("complementary", { name: "侧栏" });
    const card = within(side).getByRole("region", { name: "内置浏览器" });
    expect(within(card).getByTestId("browser-status").textContent).toBe("已捕获 1 个视频资源");
    expect(within(card).getByText("约 1.9 MB")).toBeTruthy();
  });

  it("shows the browser's failures on the status line, also without a library", async () => {
    const { fake } = await mount(makeState());
    act(() => fake.send("douyin-browser-toolbar-action", { action: "error:内置浏览器只允许 HTTPS 页面" }));
    expect(screen.getByTestId("status-line").textContent).toBe("内置浏览器操作失败：内置浏览器只允许 HTTPS 页面");
    act(() => fake.send("douyin-browser-toolbar-action", { action: "open-attachments" }));
    expect(screen.getByTestId("status-line").textContent).toBe("请先打开视频库，再使用附件文件夹");
  });

  it("shows the shell's lifecycle messages, and the tray's task outcomes switch to the task centre", async () => {
    const { fake } = await mount(makeLibraryState());
    const tasksTab = () => screen.getByTestId("tab-tasks").getAttribute("aria-selected");
    act(() => fake.send("movuna-lifecycle-action", { action: "error", message: "托盘粘贴失败：剪贴板里没有可读取的文字" }));
    expect(screen.getByTestId("status-line").textContent).toBe("托盘粘贴失败：剪贴板里没有可读取的文字");
    expect(tasksTab()).toBe("false");
    act(() => fake.send("movuna-lifecycle-action", { action: "tasks", message: "已识别 3 个链接并加入任务中心" }));
    expect(screen.getByTestId("status-line").textContent).toBe("已识别 3 个链接并加入任务中心");
    expect(tasksTab()).toBe("true");
    act(() => fake.send("movuna-lifecycle-action", { action: "focus", message: "已切回正在运行的 Movuna" }));
    expect(screen.getByTestId("status-line").textContent).toBe("已切回正在运行的 Movuna");
  });

  it("shows how far the transcript storage job is on the status line", async () => {
    const { fake } = await mount(makeLibraryState());
    act(() => fake.send("movuna-transcript-storage-progress", { done: 256, total: 10000 }));
    expect(screen.getByTestId("status-line").textContent).toBe("正在整理文稿 256 / 10000");
    act(() => fake.send("movuna-transcript-storage-progress", { done: "x", total: 10000 }));
    expect(screen.getByTestId("status-line").textContent).toBe("正在整理文稿 256 / 10000");
  });

  it("watches the clipboard only while automatic clipboard downloads are on", async () => {
    const link = "https://www.bilibili.com/video/BV1xx411c7mD";
    for (const on of [true, false]) {
      vi.useFakeTimers({ shouldAdvanceTime: true });
      const state = makeLibraryState();
      Object.assign(state.settings, { autoDownloadFromClipboard: on, clipboardPollSeconds: 2, clipboardAutoDetectBilibili: true });
      const answer = makeLibraryState({ statusText: "已添加下载任务" });
      const { fake } = await mount(state, { read_clipboard_text: `看看 ${link}`, add_batch_download_tasks: answer });
      await act(() => vi.advanceTimersByTimeAsync(1000));
      expect(fake.callsOf("read_clipboard_text")).toEqual([]);
      await act(() => vi.advanceTimersByTimeAsync(11000));
      if (on) {
        expect(fake.callsOf("read_clipboard_text").length).toBeGreaterThanOrEqual(5);
        expect(fake.callsOf("add_batch_download_tasks")).toEqual([{ links: [link], queueOnly: false, allowDuplicate: false }]);
        expect(screen.getByTestId("status-line").textContent).toBe("已添加下载任务");
      } else {
        expect(fake.callsOf("read_clipboard_text")).toEqual([]);
      }
      cleanup();
      vi.useRealTimers();
    }
  });

  it("says when a drop carried no local paths", async () => {
    const { fake } = await mount(makeLibraryState());
    act(() => fake.send(FileDropEvent, { paths: [] }));
    expect(screen.getByTestId("status-line").textContent).toBe("当前拖拽内容未提供本地文件路径");
  });

  it("选择 → 全选 and 取消选择 select and clear the rows of the list", async () => {
    const user = userEvent.setup();
    await mount(makeLibraryState({ videos: ["a", "b", "c"].map((id) => makeRecord(id, { fileName: `${id}.mp4` })) }));
    await user.click(screen.getByRole("button", { name: "选择" }));
    await user.click(await screen.findByRole("menuitem", { name: "全选" }));
    await waitFor(() => expect(screen.getByTestId("batch-bar").textContent).toContain("已选 3 项"));
    await user.click(screen.getByRole("button", { name: "选择" }));
    await user.click(await screen.findByRole("menuitem", { name: "取消选择" }));
    await waitFor(() => expect(screen.getByTestId("batch-bar").textContent).toContain("已选 0 项"));
  });

  it("shows the trash tab with its empty states", async () => {
    await mount(makeLibraryState());
    await userEvent.setup().click(screen.getByTestId("tab-trash"));
    expect(screen.getByTestId("trash-empty").textContent).toBe(
      "回收站为空删除后的视频会进入回收站，可在这里恢复、仅删记录，或彻底删除本地文件。",
    );
    expect(screen.getByTestId("trash-archive").textContent).toContain("当前没有任务历史。");
  });
});

describe("status line", () => {
  it("asks about the preferences window's unsaved edits before switching, and has them dropped", async () => {
    const user = userEvent.setup();
    const entry = { id: "r1", displayName: "乙库", rootPath: "/data/乙库", databasePath: "/data/乙库/乙库.mvlb", openedAt: "" };
    const asked: string[] = [];
    const answers = [false, true];
    const fake = fakeBridge({
      notify_action: null,
      get_runtime_state_delta: deltaOf(makeState({ recentRepositories: [entry] })),
      open_video_library: makeLibraryState(),
      inspect_movuna_open_context: () => Promise.reject("无"),
      inspect_movuna_files: [],
    });
    const emitted: Array<[string, unknown]> = [];
    fake.bridge.emit = async (event, payload) => void emitted.push([event, payload]);
    const client = createStateClient({ bridge: fake.bridge, lightweight: false });
    client.start();
    render(
      <BridgeProvider bridge={fake.bridge}>
        <StateClientProvider client={client}>
          <Workspace confirm={(q) => (asked.push(q), answers.shift() ?? false)} prompt={() => null} alert={() => undefined} />
        </StateClientProvider>
      </BridgeProvider>,
    );
    const button = await screen.findByRole("button", { name: "乙库" });
    act(() => fake.send("movuna-settings-dirty", { dirty: true }));
    await user.click(button);
    const question = "设置中还有未保存修改。是否丢弃修改并继续切换最近视频库？";
    expect([asked, fake.callsOf("open_video_library"), emitted]).toEqual([[question], [], []]);
    await user.click(button);
    await waitFor(() => expect(fake.callsOf("open_video_library")).toEqual([{ path: "/data/乙库/乙库.mvlb" }]));
    expect([asked, emitted]).toEqual([[question, question], [["movuna-settings-discard", undefined]]]);
  });

  it("sends the list's held-back sort before another library opens", async () => {
    const user = userEvent.setup();
    const entry = { id: "r2", displayName: "乙库", rootPath: "/data/乙库", databasePath: "/data/乙库/乙库.mvlb", openedAt: "" };
    const state = makeLibraryState({ recentRepositories: [entry], videos: [makeRecord("v1", { likeCount: 3 }), makeRecord("v2", { likeCount: 9 })] });
    const { fake } = await mount(state, {
      update_settings_patch: state,
      open_video_library: state,
      inspect_movuna_open_context: () => Promise.reject("无"),
      inspect_movuna_files: [],
    });
    await user.click(await waitFor(() => document.querySelector(`.records-th[data-column="likeCount"]`) as HTMLElement));
    await user.click(screen.getByTestId("recent-toggle"));
    await user.click(within(screen.getByRole("complementary", { name: "侧栏" })).getByRole("button", { name: "切换" }));
    await waitFor(() => expect(fake.callsOf("open_video_library")).toHaveLength(1));
    const order = fake.calls.map(([name]) => name).filter((name) => name === "update_settings_patch" || name === "open_video_library");
    expect(order).toEqual(["update_settings_patch", "open_video_library"]);
    expect(fake.callsOf("update_settings_patch")[0]).toMatchObject({ patch: { completedSortMode: "likeCountHighest" } });
  });

  it("keeps a step's own wording over the status text of the answer it applied", async () => {
    const user = userEvent.setup();
    const entry = { id: "r1", displayName: "旧库", rootPath: "/gone/旧库", databasePath: "/gone/旧库/旧库.mvlb", openedAt: "" };
    await mount(
      makeState({ recentRepositories: [entry] }),
      {
        open_video_library: () => Promise.reject("视频库不存在"),
        remove_recent_repository: makeState({ statusText: "已移除最近视频库" }),
      },
      [true],
    );
    await user.click(screen.getByRole("button", { name: "旧库" }));
    await waitFor(() => expect(screen.getByTestId("status-line").textContent).toBe("已移除失效最近视频库：旧库"));
    expect(screen.getByTestId("no-recent")).toBeTruthy();
  });
});
