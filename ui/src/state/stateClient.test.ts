import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { RuntimeStateDelta, VideoItem } from "../bridge/generated/commands";
import { deferred, fakeBridge, makeState } from "../testing/fakeBridge";
import { createStateClient, PageLimit, RuntimeStateChangedEvent, VideoListChangedText } from "./stateClient";

const video = (n: number) => ({ id: `v${n}`, title: `视频${n}` }) as unknown as VideoItem;
const videos = (from: number, to: number) => Array.from({ length: to - from }, (_, i) => video(from + i));

function cursor(revision: number, tokens: Record<string, string> = {}) {
  return {
    revision,
    tasksToken: "t",
    logsToken: "l",
    libraryToken: "b",
    videosToken: "v",
    assetsToken: "a",
    settingsToken: "s",
    ...tokens,
  };
}

// A first delta: every section present.
function fullDelta(revision: number, items: VideoItem[], total = items.length, token = "v1"): RuntimeStateDelta {
  const base = makeState({ statusText: "就绪" });
  return {
    cursor: cursor(revision, { videosToken: token }),
    tasks: { downloadTaskHistory: [], deletedTaskHistory: [], statusText: "就绪" },
    logs: { reset: true, total: 1, entries: [{ id: "log1", title: "启动" }] },
    library: { activeLibrary: null, recentRepositories: [], openMode: "", videoCount: total },
    videos: { revision, token, offset: 0, total, items },
    assets: { libraryCoverAssetsByTaskId: {} },
    settings: base.settings,
  } as unknown as RuntimeStateDelta;
}

function emptyDelta(revision: number, sections: Partial<RuntimeStateDelta> = {}): RuntimeStateDelta {
  return {
    cursor: cursor(revision),
    tasks: null,
    logs: null,
    library: null,
    videos: null,
    assets: null,
    settings: null,
    ...sections,
  } as RuntimeStateDelta;
}

function page(revision: number, offset: number, items: VideoItem[], total: number, token = "v1") {
  return { revision, token, offset, total, items };
}

// Answers queued deltas in order, then repeats the last.
function deltaQueue(...deltas: RuntimeStateDelta[]) {
  return () => (deltas.length > 1 ? deltas.shift() : deltas[0]);
}

const settle = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("state client", () => {
  it("paints from the first delta and never loads the whole state", async () => {
    const { bridge, calls } = fakeBridge({ get_runtime_state_delta: fullDelta(5, videos(0, 3)) });
    const client = createStateClient({ bridge, lightweight: false });
    const stop = client.start();
    await settle();
    const state = client.getState();
    expect(state?.statusText).toBe("就绪");
    expect(state?.videos.map((v) => v.id)).toEqual(["v0", "v1", "v2"]);
    expect(state?.runtimeLogs).toHaveLength(1);
    expect(calls.map(([name]) => name)).toEqual(["get_runtime_state_delta"]);
    expect(calls[0][1]).toEqual({
      cursor: { revision: 0, tasksToken: "", logsToken: "", libraryToken: "", videosToken: "", assetsToken: "", settingsToken: "" },
      lightweight: false,
    });
    stop();
  });

  it("sends the cursor it applied last and drops a delta older than it", async () => {
    const { bridge, callsOf } = fakeBridge({
      get_runtime_state_delta: deltaQueue(
        fullDelta(10, []),
        emptyDelta(7, { tasks: { downloadTaskHistory: [], deletedTaskHistory: [], statusText: "旧的" } }),
        emptyDelta(12, { tasks: { downloadTaskHistory: [], deletedTaskHistory: [], statusText: "新的" } }),
      ),
    });
    const client = createStateClient({ bridge, lightweight: true });
    await client.refresh();
    await client.refresh();
    expect(client.getState()?.statusText).toBe("就绪");
    await client.refresh();
    expect(client.getState()?.statusText).toBe("新的");
    const sent = callsOf("get_runtime_state_delta") as Array<{ cursor: { revision: number }; lightweight: boolean }>;
    expect(sent.map((args) => args.cursor.revision)).toEqual([0, 10, 10]);
    expect(sent.every((args) => args.lightweight)).toBe(true);
  });

  it("keeps one request in flight and one queued, however many triggers come", async () => {
    const answers = [deferred<RuntimeStateDelta>(), deferred<RuntimeStateDelta>()];
    let requests = 0;
    const { bridge } = fakeBridge({ get_runtime_state_delta: () => answers[requests++]?.promise ?? fullDelta(9, []) });
    const client = createStateClient({ bridge, lightweight: false });
    const first = client.refresh();
    void client.refresh();
    void client.refresh();
    void client.refresh();
    expect(requests).toBe(1);
    answers[0].resolve(fullDelta(3, []));
    await settle();
    expect(requests).toBe(2);
    answers[1].resolve(emptyDelta(4));
    await first;
    expect(requests).toBe(2);
  });

  it("asks on a newer change event and every 15 seconds, not on an event it has seen", async () => {
    const { bridge, send, callsOf } = fakeBridge({ get_runtime_state_delta: fullDelta(20, []) });
    const client = createStateClient({ bridge, lightweight: false });
    const stop = client.start();
    await settle();
    expect(callsOf("get_runtime_state_delta")).toHaveLength(1);
    send(RuntimeStateChangedEvent, { revision: 20 });
    await settle();
    expect(callsOf("get_runtime_state_delta")).toHaveLength(1);
    send(RuntimeStateChangedEvent, { revision: 21 });
    await settle();
    expect(callsOf("get_runtime_state_delta")).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(15000);
    expect(callsOf("get_runtime_state_delta")).toHaveLength(3);
    stop();
    await vi.advanceTimersByTimeAsync(30000);
    expect(callsOf("get_runtime_state_delta")).toHaveLength(3);
  });

  it("keeps the last state when a delta fails", async () => {
    let fail = false;
    const { bridge } = fakeBridge({
      get_runtime_state_delta: () => {
        if (fail) throw "运行状态缓存锁已损坏";
        return fullDelta(2, videos(0, 2));
      },
    });
    const client = createStateClient({ bridge, lightweight: false });
    await client.refresh();
    const before = client.getState();
    fail = true;
    await client.refresh();
    expect(client.getState()).toBe(before);
  });

  it("keeps its settings out of deltas while a settings save of this window is in flight", async () => {
    const changed = { ...makeState().settings, mainSidebarCollapsed: true };
    const { bridge } = fakeBridge({
      get_runtime_state_delta: deltaQueue(fullDelta(1, []), emptyDelta(2, { settings: changed }), emptyDelta(3, { settings: changed })),
    });
    const client = createStateClient({ bridge, lightweight: false });
    await client.refresh();
    const release = client.holdSettings();
    await client.refresh();
    expect(client.getState()?.settings.mainSidebarCollapsed).toBe(false);
    release();
    await client.refresh();
    expect(client.getState()?.settings.mainSidebarCollapsed).toBe(true);
  });

  it("grows the first list page by page as the pages arrive", async () => {
    const pages = [deferred(), deferred()];
    let asked = 0;
    const { bridge, callsOf } = fakeBridge({
      get_runtime_state_delta: fullDelta(4, videos(0, 2), 5),
      get_runtime_video_page: () => pages[asked++].promise,
    });
    const client = createStateClient({ bridge, lightweight: false });
    await client.refresh();
    expect(client.getState()?.videos).toHaveLength(2);
    pages[0].resolve(page(4, 2, videos(2, 4), 5));
    await settle();
    expect(client.getState()?.videos).toHaveLength(4);
    pages[1].resolve(page(4, 4, videos(4, 5), 5));
    await settle();
    expect(client.getState()?.videos.map((v) => v.id)).toEqual(["v0", "v1", "v2", "v3", "v4"]);
    expect(callsOf("get_runtime_video_page")).toEqual([
      { token: "v1", offset: 2, limit: PageLimit },
      { token: "v1", offset: 4, limit: PageLimit },
    ]);
  });

  it("asks for the second page of the first list only once the first rows are painted", async () => {
    const painted = deferred<void>();
    const { bridge, callsOf } = fakeBridge({
      get_runtime_state_delta: fullDelta(4, videos(0, 2), 3),
      get_runtime_video_page: page(4, 2, videos(2, 3), 3),
    });
    const client = createStateClient({ bridge, lightweight: false, painted: () => painted.promise });
    await client.refresh();
    await settle();
    expect(client.getState()?.videos).toHaveLength(2);
    expect(callsOf("get_runtime_video_page")).toEqual([]);
    painted.resolve();
    await settle();
    expect(client.getState()?.videos.map((v) => v.id)).toEqual(["v0", "v1", "v2"]);
  });

  it("a reloaded list and a whole-state answer keep the record objects that did not change", async () => {
    const changed = { ...video(1), title: "改过的标题" } as VideoItem;
    const { bridge } = fakeBridge({
      get_runtime_state_delta: deltaQueue(
        fullDelta(1, videos(0, 3)),
        emptyDelta(2, { videos: page(2, 0, [video(0), changed, video(2)], 3, "v2"), cursor: cursor(2, { videosToken: "v2" }) }),
      ),
    });
    const client = createStateClient({ bridge, lightweight: false });
    await client.refresh();
    const held = client.getState()!.videos;
    await client.refresh();
    const reloaded = client.getState()!.videos;
    expect(reloaded[0]).toBe(held[0]);
    expect(reloaded[1]).not.toBe(held[1]);
    expect(reloaded[1].title).toBe("改过的标题");
    expect(reloaded[2]).toBe(held[2]);
    const answer = makeState({ videos: [video(0), changed, video(2)], statusText: "已保存" });
    client.applyWholeState(answer);
    expect(client.getState()!.videos).toBe(reloaded);
    // The answer the bridge keeps to make the next one from now holds these records, not copies.
    expect(answer.videos).toBe(reloaded);
  });

  it("assembles a newer list beside the one shown and swaps it in whole", async () => {
    const next = deferred();
    const { bridge } = fakeBridge({
      get_runtime_state_delta: deltaQueue(
        fullDelta(1, videos(0, 5)),
        emptyDelta(2, { videos: page(2, 0, videos(0, 2), 6, "v2"), cursor: cursor(2, { videosToken: "v2" }) }),
      ),
      get_runtime_video_page: () => next.promise,
    });
    const client = createStateClient({ bridge, lightweight: false });
    await client.refresh();
    await client.refresh();
    // Never shrunk to the first page of the newer list.
    expect(client.getState()?.videos).toHaveLength(5);
    next.resolve(page(2, 2, videos(2, 6), 6, "v2"));
    await settle();
    expect(client.getState()?.videos.map((v) => v.id)).toEqual(["v0", "v1", "v2", "v3", "v4", "v5"]);
  });

  it("retries a failed page after 250 and 500 ms", async () => {
    let attempts = 0;
    const { bridge } = fakeBridge({
      get_runtime_state_delta: fullDelta(1, videos(0, 1), 2),
      get_runtime_video_page: () => {
        attempts += 1;
        if (attempts < 3) throw "读取失败";
        return page(1, 1, videos(1, 2), 2);
      },
    });
    const client = createStateClient({ bridge, lightweight: false });
    await client.refresh();
    expect(attempts).toBe(1);
    await vi.advanceTimersByTimeAsync(249);
    expect(attempts).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(attempts).toBe(2);
    await vi.advanceTimersByTimeAsync(499);
    expect(attempts).toBe(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(attempts).toBe(3);
    expect(client.getState()?.videos).toHaveLength(2);
  });

  it("shows what it got with the failure line after the third failure", async () => {
    const seen: string[] = [];
    const next = deferred();
    let attempts = 0;
    const { bridge } = fakeBridge({
      get_runtime_state_delta: deltaQueue(
        fullDelta(1, videos(0, 4)),
        emptyDelta(2, { videos: page(2, 0, videos(10, 12), 5, "v2") }),
      ),
      get_runtime_video_page: () => {
        attempts += 1;
        if (attempts === 1) return next.promise;
        throw "磁盘读取失败";
      },
    });
    const client = createStateClient({ bridge, lightweight: false });
    client.listenNotices((text) => seen.push(text));
    await client.refresh();
    await client.refresh();
    next.resolve(page(2, 2, videos(12, 13), 5, "v2"));
    await vi.advanceTimersByTimeAsync(1000);
    expect(attempts).toBe(4);
    expect(client.getState()?.videos.map((v) => v.id)).toEqual(["v10", "v11", "v12"]);
    expect(seen).toEqual(["视频列表后续数据加载失败，当前仅显示 3/5 条：磁盘读取失败"]);
  });

  it("asks for a new delta at once when a page is refused for a changed list, without retrying", async () => {
    const seen: string[] = [];
    let pageCalls = 0;
    const { bridge, callsOf } = fakeBridge({
      get_runtime_state_delta: deltaQueue(fullDelta(1, videos(0, 1), 3), emptyDelta(2)),
      get_runtime_video_page: () => {
        pageCalls += 1;
        throw VideoListChangedText;
      },
    });
    const client = createStateClient({ bridge, lightweight: false });
    client.listenNotices((text) => seen.push(text));
    await client.refresh();
    await settle();
    expect(callsOf("get_runtime_state_delta")).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(2000);
    expect(pageCalls).toBe(1);
    expect(seen).toEqual([]);
  });

  it("abandons a page loop when a newer list arrives or a page is older than the state", async () => {
    const oldPage = deferred();
    const { bridge } = fakeBridge({
      get_runtime_state_delta: deltaQueue(
        fullDelta(1, videos(0, 1), 3),
        emptyDelta(5, { videos: page(5, 0, videos(20, 22), 2, "v5") }),
      ),
      get_runtime_video_page: () => oldPage.promise,
    });
    const client = createStateClient({ bridge, lightweight: false });
    await client.refresh();
    await client.refresh();
    expect(client.getState()?.videos.map((v) => v.id)).toEqual(["v20", "v21"]);
    oldPage.resolve(page(1, 1, videos(1, 3), 3));
    await settle();
    expect(client.getState()?.videos.map((v) => v.id)).toEqual(["v20", "v21"]);
  });

  it("ends a running page loop when a command answers with the whole state", async () => {
    const pending = deferred();
    const { bridge } = fakeBridge({
      get_runtime_state_delta: fullDelta(1, videos(0, 1), 3),
      get_runtime_video_page: () => pending.promise,
    });
    const client = createStateClient({ bridge, lightweight: false });
    await client.refresh();
    client.applyWholeState(makeState({ videos: videos(30, 32), statusText: "已导入" }));
    pending.resolve(page(1, 1, videos(1, 3), 3));
    await settle();
    expect(client.getState()?.videos.map((v) => v.id)).toEqual(["v30", "v31"]);
    expect(client.getState()?.statusText).toBe("已导入");
  });

  it("drops a delta asked for before a whole-state answer landed and asks again", async () => {
    const saved = { ...video(1), title: "新的文稿" } as VideoItem;
    const inFlight = deferred<RuntimeStateDelta>();
    let requests = 0;
    const { bridge, send, callsOf } = fakeBridge({
      get_runtime_state_delta: () => {
        requests += 1;
        if (requests === 1) return fullDelta(3, [video(0), video(1)], 2, "v1");
        if (requests === 2) return inFlight.promise;
        return emptyDelta(9, { videos: page(9, 0, [video(0), saved], 2, "v3") });
      },
    });
    const client = createStateClient({ bridge, lightweight: false });
    const stop = client.start();
    await settle();
    // A change event's delta is read before the save and answers after it.
    send(RuntimeStateChangedEvent, { revision: 5 });
    await settle();
    expect(requests).toBe(2);
    client.applyWholeState(makeState({ videos: [video(0), saved], statusText: "已保存" }));
    inFlight.resolve(emptyDelta(6, { videos: page(6, 0, [video(0), video(1)], 2, "v2") }));
    await settle();
    expect(client.getState()?.videos.map((v) => v.title)).toEqual(["视频0", "新的文稿"]);
    expect(client.getState()?.statusText).toBe("已保存");
    // The dropped delta's cursor was not taken: the next one is asked from the last applied.
    expect(requests).toBe(3);
    const sent = callsOf("get_runtime_state_delta") as Array<{ cursor: { revision: number; videosToken: string } }>;
    expect(sent[2].cursor).toMatchObject({ revision: 3, videosToken: "v1" });
    expect(client.getState()?.videos[1]).toEqual(saved);
    stop();
  });

  it("takes an answer without records over the copy, keeps the records, and drops a delta asked for before it", async () => {
    const inFlight = deferred<RuntimeStateDelta>();
    let requests = 0;
    const { bridge, send } = fakeBridge({
      get_runtime_state_delta: () => {
        requests += 1;
        if (requests === 1) return fullDelta(3, [video(0), video(1)], 2, "v1");
        if (requests === 2) return inFlight.promise;
        return emptyDelta(9);
      },
    });
    const client = createStateClient({ bridge, lightweight: false });
    const stop = client.start();
    await settle();
    const records = client.getState()?.videos;
    send(RuntimeStateChangedEvent, { revision: 5 });
    await settle();
    expect(requests).toBe(2);
    const { videos: _none, ...answer } = makeState({ statusText: "设置已保存", settings: { ...makeState().settings, thumbnailQuality: 61 } });
    client.applyAnswerKeepingRecords(answer);
    // The delta read before the save would put the older status line back.
    inFlight.resolve(emptyDelta(6, { tasks: { downloadTaskHistory: [], deletedTaskHistory: [], statusText: "较早的状态" } }));
    await settle();
    expect(client.getState()?.statusText).toBe("设置已保存");
    expect(client.getState()?.settings.thumbnailQuality).toBe(61);
    // The same record objects: nothing was parsed again or compared.
    expect(client.getState()?.videos).toBe(records);
    expect(requests).toBe(3);
    stop();
  });

  it("asks for deltas and pages with every member named, so the bridge keeps holding the last whole state", async () => {
    const { bridge: inner } = fakeBridge({
      get_runtime_state_delta: fullDelta(2, videos(0, 1), 2),
      get_runtime_video_page: page(2, 1, videos(1, 2), 2),
    });
    const named: Array<[string, readonly string[] | undefined]> = [];
    const bridge = {
      ...inner,
      invoke: ((name: string, args: never, options?: { members?: readonly string[] }) => {
        named.push([name, options?.members]);
        return inner.invoke(name as never, args, options);
      }) as typeof inner.invoke,
    };
    const client = createStateClient({ bridge, lightweight: false });
    await client.refresh();
    await settle();
    expect(client.getState()?.videos.map((v) => v.id)).toEqual(["v0", "v1"]);
    expect(named).toEqual([
      ["get_runtime_state_delta", ["cursor", "tasks", "logs", "library", "videos", "assets", "settings"]],
      ["get_runtime_video_page", ["revision", "token", "offset", "total", "items"]],
    ]);
  });
});
