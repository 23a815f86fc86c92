import { describe, expect, it } from "vitest";
import type { AppState } from "../../bridge/generated/commands";
import { Optimization, type OptimizationSnapshot, progressPercent } from "./optimization";

interface Call {
  command: string;
  args: Record<string, unknown>;
}

// A library of records; ids "n…" need a first frame, "h…" have one; "x" has no local video.
function library(needing: number, having: number): AppState {
  const videos = [
    ...Array.from({ length: needing }, (_, i) => ({ id: `n${i}`, fileName: `n${i}.mp4`, downloadedVideoPath: `/lib/n${i}.mp4`, videoFirstFramePath: null, postCoverPath: null })),
    ...Array.from({ length: having }, (_, i) => ({ id: `h${i}`, fileName: `h${i}.mp4`, downloadedVideoPath: `/lib/h${i}.mp4`, videoFirstFramePath: `/lib/h${i}.jpg`, postCoverPath: `/lib/c${i}.jpg` })),
    { id: "x", fileName: "x.mp4", downloadedVideoPath: null, videoFirstFramePath: null, postCoverPath: null },
  ];
  return { videos, settings: { thumbnailQuality: 0 }, statusText: "" } as unknown as AppState;
}

// A bridge whose answers the test releases one by one.
function harness(state: AppState, failFrames: string[] = []) {
  const calls: Call[] = [];
  const pending: Array<() => void> = [];
  let inFlight = 0;
  let maxInFlight = 0;
  const snapshots: OptimizationSnapshot[] = [];
  const applied: AppState[] = [];
  const statuses: string[] = [];
  const invoke = (command: string, args: Record<string, unknown>) =>
    new Promise<unknown>((resolve, reject) => {
      calls.push({ command, args });
      inFlight += 1;
      maxInFlight = Math.max(maxInFlight, inFlight);
      pending.push(() => {
        inFlight -= 1;
        if (command === "generate_video_first_frame_for_optimization") {
          const id = String(args.id);
          if (failFrames.includes(id)) reject("ffmpeg 失败");
          else resolve(`/lib/视频首帧/${id}-首帧.jpg`);
        } else if (command === "prepare_thumbnail") resolve("/cache/t.jpg");
        else resolve({ ...state, statusText: command });
      });
    });
  const run = new Optimization({
    invoke,
    state,
    readOnly: false,
    apply: (next) => applied.push(next),
    windowStatus: (text) => statuses.push(text),
    onChange: (s) => snapshots.push(s),
    sleep: () => new Promise((resolve) => setTimeout(resolve, 0)),
    now: () => 0,
  });
  const settle = async () => {
    // Releases answers until the run is idle.
    for (let round = 0; round < 1000; round++) {
      await new Promise((resolve) => setTimeout(resolve, 0));
      const next = pending.shift();
      if (next) next();
      else if (!run.isRunning()) return;
    }
  };
  return { run, calls, pending, snapshots, applied, statuses, settle, maxInFlight: () => maxInFlight };
}

describe("library optimisation", () => {
  it("counts new and reused frames and failures, keeps four requests in flight, stores once", async () => {
    const h = harness(library(3, 2), ["n1"]);
    const done = h.run.run();
    await h.settle();
    await done;
    const s = h.run.current();
    expect(s.phase).toBe("completed");
    expect([s.newFrames, s.reusedFrames, s.frameFailures]).toEqual([2, 2, 1]);
    // Images: n0 and n2 first frames, h0/h1 first frames and covers; three sizes each.
    expect(s.cacheOk).toBe(6 * 3);
    expect(s.total).toBe(3 + 18);
    expect(s.done).toBe(s.total);
    expect(progressPercent(s)).toBe(100);
    expect(h.maxInFlight()).toBe(4);
    const stores = h.calls.filter((c) => c.command === "apply_video_first_frame_optimization");
    expect(stores).toEqual([
      {
        command: "apply_video_first_frame_optimization",
        args: {
          updates: [
            { id: "n0", videoFirstFramePath: "/lib/视频首帧/n0-首帧.jpg" },
            { id: "n2", videoFirstFramePath: "/lib/视频首帧/n2-首帧.jpg" },
          ],
          failedCount: 1,
        },
      },
    ]);
    const thumb = h.calls.find((c) => c.command === "prepare_thumbnail");
    expect(thumb?.args).toMatchObject({ quality: 80, taskId: "n0", imageKind: "videoFirstFrame", pixelWidth: 160, pixelHeight: 120 });
    expect(s.text).toBe("已补全首帧 2 个，图片缓存成功 18 个，跳过或失败 1 个。");
    expect(h.statuses).toEqual(["一键优化视频库完成：已补全首帧 2 个，图片缓存成功 18 个，跳过或失败 1 个。"]);
    expect(h.applied).toHaveLength(1);
  });

  it("a complete library goes straight to the cache step and reloads instead of storing", async () => {
    const h = harness(library(0, 1));
    const done = h.run.run();
    await h.settle();
    await done;
    expect(h.calls.map((c) => c.command).filter((c) => c !== "prepare_thumbnail")).toEqual(["load_app_state"]);
    expect(h.snapshots.some((s) => s.text === "本地视频首帧已经完整，准备检查图片缓存。")).toBe(true);
    expect(h.run.current().phase).toBe("completed");
  });

  it("cancelling before any first frame reloads and reports cancellation", async () => {
    const h = harness(library(2, 0));
    h.run.cancel();
    const done = h.run.run();
    await h.settle();
    await done;
    expect(h.calls.map((c) => c.command)).toEqual(["load_app_state"]);
    expect(h.run.current()).toMatchObject({ phase: "failed", text: "视频库优化已取消，已完成的首帧和缓存会保留。" });
  });

  it("pause holds the next item; cancel while paused stores what was done", async () => {
    const h = harness(library(3, 0));
    const done = h.run.run();
    await new Promise((resolve) => setTimeout(resolve, 0));
    h.run.pause();
    expect(h.run.current()).toMatchObject({ paused: true, text: "优化已暂停，已完成的首帧和图片缓存会保留。" });
    // The first request was already out; it completes, and nothing new starts while paused.
    h.pending.shift()?.();
    for (let i = 0; i < 5; i++) await new Promise((resolve) => setTimeout(resolve, 0));
    expect(h.calls.filter((c) => c.command === "generate_video_first_frame_for_optimization")).toHaveLength(1);
    h.run.resume();
    expect(h.run.current().text).toBe("正在从剩余项目继续优化视频库。");
    for (let i = 0; i < 3; i++) await new Promise((resolve) => setTimeout(resolve, 0));
    h.run.pause();
    h.pending.shift()?.();
    for (let i = 0; i < 3; i++) await new Promise((resolve) => setTimeout(resolve, 0));
    h.run.cancel();
    await h.settle();
    await done;
    const stores = h.calls.filter((c) => c.command === "apply_video_first_frame_optimization");
    expect(stores).toHaveLength(1);
    expect((stores[0].args.updates as unknown[]).length).toBe(2);
    expect(h.calls.filter((c) => c.command === "generate_video_first_frame_for_optimization")).toHaveLength(2);
    expect(h.run.current()).toMatchObject({ phase: "failed", paused: false, text: "视频库优化已取消，已完成的首帧和缓存会保留。" });
  });

  it("a read-only view fails at once", async () => {
    const run = new Optimization({
      invoke: () => Promise.reject(new Error("never")),
      state: library(1, 0),
      readOnly: true,
      apply: () => undefined,
      windowStatus: () => undefined,
      onChange: () => undefined,
    });
    await run.run();
    expect(run.current()).toMatchObject({ phase: "failed", text: "当前是只读视图，无法优化视频库。" });
  });
});
