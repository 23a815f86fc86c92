// @vitest-environment node
import { describe, expect, it } from "vitest";
import type { Bridge } from "../../bridge/bridge";
import { createOpenTargetDrain, handleOpenTarget, type OpenTarget } from "./openTargets";

type Answer = (args: unknown) => unknown;

// A bridge whose commands answer from a table; a missing command answers as the back end does for a
// command that is not finished yet.
function fakeBridge(answers: Record<string, Answer>) {
  const calls: Array<[string, unknown]> = [];
  const bridge: Bridge = {
    invoke: (async (name: string, args: unknown) => {
      calls.push([name, args]);
      const answer = answers[name];
      if (!answer) throw `该功能尚未完成：${name}`;
      return answer(args);
    }) as Bridge["invoke"],
    listen: () => () => undefined,
    emit: async () => undefined,
  };
  return { bridge, calls };
}

const fail = (sentence: string) => () => {
  throw sentence;
};

describe("handleOpenTarget", () => {
  const cases: Array<{
    name: string;
    target: OpenTarget;
    answers: Record<string, Answer>;
    confirm?: boolean;
    expected: string | null;
    calls: Array<[string, unknown]>;
  }> = [
    { name: "open", target: { kind: "open", value: "/a.mp4" }, answers: {}, expected: "已打开链接中的文件", calls: [] },
    {
      name: "reveal",
      target: { kind: "reveal", value: "/a.mp4" },
      answers: {},
      expected: "已在资源管理器定位链接中的文件",
      calls: [],
    },
    {
      name: "link while adding is not finished",
      target: { kind: "link", value: "https://v.example/1" },
      answers: {},
      expected: "该功能尚未完成：add_download_task",
      calls: [["add_download_task", { link: "https://v.example/1", allowDuplicate: false }]],
    },
    {
      name: "link added",
      target: { kind: "link", value: "https://v.example/1" },
      answers: { add_download_task: () => ({ statusText: "已添加下载任务" }) },
      expected: "已添加下载任务",
      calls: [["add_download_task", { link: "https://v.example/1", allowDuplicate: false }]],
    },
    {
      name: "link downloaded before, confirmed",
      target: { kind: "link", value: "https://v.example/1" },
      answers: {
        add_download_task: (args) => {
          if ((args as { allowDuplicate: boolean }).allowDuplicate) return { statusText: "" };
          throw "该链接已下载过；请确认重复下载后再加入队列";
        },
      },
      confirm: true,
      expected: "已处理再次启动传入的链接",
      calls: [
        ["add_download_task", { link: "https://v.example/1", allowDuplicate: false }],
        ["add_download_task", { link: "https://v.example/1", allowDuplicate: true }],
      ],
    },
    {
      name: "link downloaded before, declined",
      target: { kind: "link", value: "https://v.example/1" },
      answers: { add_download_task: fail("该链接已下载过；请确认重复下载后再加入队列") },
      confirm: false,
      expected: "该链接已下载过；请确认重复下载后再加入队列",
      calls: [["add_download_task", { link: "https://v.example/1", allowDuplicate: false }]],
    },
    {
      name: "library file while inspecting is not finished",
      target: { kind: "libraryFile", value: "/l/a.mvlb" },
      answers: {},
      expected: "该功能尚未完成：inspect_movuna_open_context",
      calls: [["inspect_movuna_open_context", { path: "/l/a.mvlb" }]],
    },
    {
      name: "library file of a known library, opening not finished",
      target: { kind: "libraryFile", value: "/l/a.mvlb" },
      answers: { inspect_movuna_open_context: () => ({ isInsideKnownRepository: true, suggestedMode: "x" }) },
      confirm: true,
      expected: "该功能尚未完成：open_video_library",
      calls: [
        ["inspect_movuna_open_context", { path: "/l/a.mvlb" }],
        ["open_video_library", { path: "/l/a.mvlb" }],
      ],
    },
    {
      name: "library file suggested as a library, opened",
      target: { kind: "libraryFile", value: "/l/a.mvlb" },
      answers: {
        inspect_movuna_open_context: () => ({ isInsideKnownRepository: false, suggestedMode: "repository" }),
        open_video_library: () => ({ statusText: null }),
      },
      confirm: true,
      expected: "已打开再次启动传入的 Movuna 文件",
      calls: [
        ["inspect_movuna_open_context", { path: "/l/a.mvlb" }],
        ["open_video_library", { path: "/l/a.mvlb" }],
      ],
    },
    {
      name: "library switch declined",
      target: { kind: "libraryFile", value: "/l/a.mvlb" },
      answers: { inspect_movuna_open_context: () => ({ suggestedMode: "repository" }) },
      confirm: false,
      expected: null,
      calls: [["inspect_movuna_open_context", { path: "/l/a.mvlb" }]],
    },
    {
      name: "standalone library file",
      target: { kind: "libraryFile", value: "/x/a.mvlb" },
      answers: { inspect_movuna_open_context: () => ({ suggestedMode: "standaloneNeedsChoice" }) },
      expected: "已接收再次启动传入的独立 Movuna 文件，请选择打开方式",
      calls: [["inspect_movuna_open_context", { path: "/x/a.mvlb" }]],
    },
  ];
  for (const row of cases) {
    it(row.name, async () => {
      const { bridge, calls } = fakeBridge(row.answers);
      const questions: string[] = [];
      const text = await handleOpenTarget(bridge, row.target, (question) => {
        questions.push(question);
        return row.confirm ?? false;
      });
      expect(text).toBe(row.expected);
      expect(calls).toEqual(row.calls);
      expect(questions.length > 0).toBe(row.confirm !== undefined);
    });
  }
});

describe("createOpenTargetDrain", () => {
  it("handles the drained targets in order and skips what it cannot read", async () => {
    const { bridge } = fakeBridge({
      consume_lifecycle_open_targets: () => [
        { kind: "open", value: "/a.mp4" },
        { kind: "other", value: "x" },
        { kind: "libraryFile", value: "/l/a.mvlb" },
      ],
    });
    const seen: string[] = [];
    await createOpenTargetDrain(bridge, (text) => seen.push(text), () => true)();
    expect(seen).toEqual(["已打开链接中的文件", "该功能尚未完成：inspect_movuna_open_context"]);
  });

  it("runs one drain at a time", async () => {
    let release: (value: unknown) => void = () => undefined;
    let drains = 0;
    let inFlight = 0;
    let mostInFlight = 0;
    const { bridge } = fakeBridge({
      consume_lifecycle_open_targets: async () => {
        drains += 1;
        inFlight += 1;
        mostInFlight = Math.max(mostInFlight, inFlight);
        const taken =
          drains > 1
            ? []
            : await new Promise((resolve) => {
                release = resolve;
              });
        inFlight -= 1;
        return taken;
      },
    });
    const seen: string[] = [];
    const drain = createOpenTargetDrain(bridge, (text) => seen.push(text), () => true);
    const first = drain();
    await drain(); // an announcement during the drain starts no second one alongside it
    await drain();
    expect(drains).toBe(1);
    release([{ kind: "reveal", value: "/a.mp4" }]);
    await first;
    // The announcements during it bring one more drain after it, however many there were.
    expect(drains).toBe(2);
    expect(mostInFlight).toBe(1);
    expect(seen).toEqual(["已在资源管理器定位链接中的文件"]);
    await drain();
    expect(drains).toBe(3);
  });

  it("takes what was queued and announced while it was handling earlier targets", async () => {
    // The back end's queue: a drain takes all of it.
    let queue: unknown[] = [{ kind: "link", value: "https://v.example/1" }];
    let drain: () => Promise<void> = async () => undefined;
    const { bridge, calls } = fakeBridge({
      consume_lifecycle_open_targets: () => {
        const taken = queue;
        queue = [];
        return taken;
      },
      add_download_task: (args) => {
        const { link } = args as { link: string };
        if (link === "https://v.example/1") {
          // A second launch hands over another link while the first one is being added.
          queue.push({ kind: "link", value: "https://v.example/2" });
          void drain();
        }
        return { statusText: `已添加 ${link}` };
      },
    });
    const seen: string[] = [];
    drain = createOpenTargetDrain(bridge, (text) => seen.push(text), () => true);
    await drain();
    expect(queue).toEqual([]);
    expect(calls.filter(([name]) => name === "add_download_task").map(([, args]) => args)).toEqual([
      { link: "https://v.example/1", allowDuplicate: false },
      { link: "https://v.example/2", allowDuplicate: false },
    ]);
    expect(seen).toEqual(["已添加 https://v.example/1", "已添加 https://v.example/2"]);
  });

  it("shows the refusal of the drain itself", async () => {
    const { bridge } = fakeBridge({ consume_lifecycle_open_targets: fail("待打开项目状态锁已损坏") });
    const seen: string[] = [];
    await createOpenTargetDrain(bridge, (text) => seen.push(text), () => true)();
    expect(seen).toEqual(["待打开项目状态锁已损坏"]);
  });
});
