// @vitest-environment node
import { describe, expect, it } from "vitest";
import type { AppState } from "../../bridge/generated/commands";
import { fakeBridge, makeLibraryState } from "../../testing/fakeBridge";
import { type GuardHost, switchGuard } from "./switchGuard";

const tasks = (...states: string[]) => states.map((stateRaw, i) => ({ id: `t${i}`, stateRaw }));

function guardHost(options: { states: string[]; answers?: boolean[]; dirty?: boolean; pause?: unknown }) {
  const fake = fakeBridge({
    pause_all_download_tasks:
      options.pause ?? (() => makeLibraryState({ downloadTaskHistory: tasks(...options.states.map(() => "paused")) })),
  });
  const answers = [...(options.answers ?? [])];
  const questions: string[] = [];
  const lines: string[] = [];
  const order: string[] = [];
  let state: AppState = makeLibraryState({ downloadTaskHistory: tasks(...options.states) });
  let discarded = false;
  const host: GuardHost = {
    bridge: fake.bridge,
    state: () => state,
    status: (text) => lines.push(text),
    confirm: (question) => {
      questions.push(question);
      return answers.shift() ?? false;
    },
    apply: (next) => {
      state = next;
    },
    preferencesDirty: () => options.dirty === true && !discarded,
    discardPreferences: () => {
      discarded = true;
    },
    settled: async () => {
      order.push("settled");
    },
  };
  return { host, fake, questions, lines, order, current: () => state, discarded: () => discarded };
}

describe("switch guard", () => {
  it("goes on without asking when no task runs", async () => {
    const g = guardHost({ states: ["paused", "completed", "failed"] });
    expect(await switchGuard(g.host, "切换视频库")).toBe(true);
    expect(g.questions).toEqual([]);
    expect(g.fake.calls).toEqual([]);
    expect(g.order).toEqual(["settled"]);
  });

  it("changes nothing when the user declines to stop the running tasks", async () => {
    const g = guardHost({ states: ["downloading", "queued", "paused"], answers: [false] });
    expect(await switchGuard(g.host, "切换视频库")).toBe(false);
    expect(g.questions).toEqual(["当前还有 2 个任务正在进行。切换视频库会先停止这些任务并保留记录，是否继续？"]);
    expect(g.fake.calls).toEqual([]);
  });

  it("pauses the running tasks before going on when accepted", async () => {
    const g = guardHost({ states: ["downloading", "downloading"], answers: [true] });
    expect(await switchGuard(g.host, "切换最近视频库")).toBe(true);
    expect(g.lines).toEqual(["正在停止当前任务..."]);
    expect(g.fake.callsOf("pause_all_download_tasks")).toEqual([{}]);
    expect(g.current().downloadTaskHistory.map((t) => t.stateRaw)).toEqual(["paused", "paused"]);
  });

  it("stops with the sentence when pausing fails", async () => {
    const g = guardHost({ states: ["downloading"], answers: [true], pause: () => Promise.reject("状态锁已损坏") });
    expect(await switchGuard(g.host, "切换视频库")).toBe(false);
    expect(g.lines).toEqual(["正在停止当前任务...", "状态锁已损坏"]);
  });

  it("asks about unsaved preferences first", async () => {
    const declined = guardHost({ states: [], dirty: true, answers: [false] });
    expect(await switchGuard(declined.host, "新建视频库")).toBe(false);
    expect(declined.questions).toEqual(["设置中还有未保存修改。是否丢弃修改并继续新建视频库？"]);
    expect(declined.order).toEqual([]);
    const accepted = guardHost({ states: [], dirty: true, answers: [true] });
    expect(await switchGuard(accepted.host, "新建视频库")).toBe(true);
    expect(accepted.discarded()).toBe(true);
  });
});
