// "一键优化视频库": fill in missing first frames, warm the thumbnail cache of the list, icon and flow
// views, and store the new first frames in one save at the end (or on cancel). React-free: the dialog
// feeds it the bridge and reads its snapshots.
//
// Runs on the window's event loop. Pause and cancel are flags read between items; at most four
// thumbnail requests are in flight.

import type { AppState } from "../../bridge/generated/commands";
import type { VideoItem } from "../records/recordTypes";
import { coverPathOf, firstFramePathOf, firstNonBlank } from "../records/recordFields";
import { failureText } from "../../shared/actionRunner";

export type OptimizationPhase = "inspecting" | "firstFrames" | "thumbnails" | "saving" | "completed" | "failed";

export interface OptimizationSnapshot {
  phase: OptimizationPhase;
  paused: boolean;
  text: string;
  done: number;
  total: number;
  newFrames: number;
  reusedFrames: number;
  frameFailures: number;
  cacheOk: number;
  cacheBad: number;
}

export interface FirstFrameUpdate {
  id: string;
  videoFirstFramePath: string;
}

type Invoke = (command: string, args: Record<string, unknown>) => Promise<unknown>;

export interface OptimizationHost {
  invoke: Invoke;
  state: AppState;
  readOnly: boolean;
  apply(state: AppState): void;
  windowStatus(text: string): void;
  onChange(snapshot: OptimizationSnapshot): void;
  sleep?(ms: number): Promise<void>;
  now?(): number;
}

export const ImageSizes: ReadonlyArray<readonly [number, number]> = [
  [160, 120], // list
  [384, 512], // icon
  [240, 320], // flow
];
export const MaxThumbnailRequests = 4;
const PausePollMs = 100;
const TextRefreshMs = 250;

export const OptimizationTexts = {
  readOnly: "当前是只读视图，无法优化视频库。",
  cancelled: "视频库优化已取消，已完成的首帧和缓存会保留。",
  paused: "优化已暂停，已完成的首帧和图片缓存会保留。",
  resumed: "正在从剩余项目继续优化视频库。",
  saving: "正在一次性保存视频首帧关联和优化结果。",
  complete: "本地视频首帧已经完整，准备检查图片缓存。",
  noImages: "没有需要生成的图片缓存。",
} as const;

interface ImageJob {
  id: string;
  path: string;
  kind: "videoFirstFrame" | "postCover";
  width: number;
  height: number;
}

class Cancelled extends Error {}

export function recordName(record: VideoItem): string {
  return firstNonBlank(record.fileName, record.title) || "未知视频";
}

export class Optimization {
  private snapshot: OptimizationSnapshot = {
    phase: "inspecting",
    paused: false,
    text: "",
    done: 0,
    total: 0,
    newFrames: 0,
    reusedFrames: 0,
    frameFailures: 0,
    cacheOk: 0,
    cacheBad: 0,
  };
  private cancelled = false;
  private stored = false;
  private readonly updates: FirstFrameUpdate[] = [];
  private lastText = 0;
  private readonly sleep: (ms: number) => Promise<void>;
  private readonly now: () => number;

  constructor(private readonly host: OptimizationHost) {
    this.sleep = host.sleep ?? ((ms) => new Promise((resolve) => setTimeout(resolve, ms)));
    this.now = host.now ?? (() => Date.now());
  }

  current(): OptimizationSnapshot {
    return this.snapshot;
  }

  isRunning(): boolean {
    return this.snapshot.phase !== "completed" && this.snapshot.phase !== "failed";
  }

  pause(): void {
    if (!this.isRunning() || this.snapshot.paused) return;
    this.set({ paused: true, text: OptimizationTexts.paused });
  }

  resume(): void {
    if (!this.snapshot.paused) return;
    this.set({ paused: false, text: OptimizationTexts.resumed });
  }

  cancel(): void {
    this.cancelled = true;
  }

  async run(): Promise<void> {
    try {
      if (this.host.readOnly) {
        this.set({ phase: "failed", text: OptimizationTexts.readOnly });
        return;
      }
      const candidates = this.host.state.videos.filter((video) => firstNonBlank(video.downloadedVideoPath) !== "");
      const needing = candidates.filter((video) => firstFramePathOf(video) === "");
      const frames = new Map<string, string>();
      this.set({
        reusedFrames: candidates.length - needing.length,
        total: needing.length,
        text: needing.length > 0 ? `需要补全 ${needing.length} 个视频首帧。` : OptimizationTexts.complete,
      });

      if (needing.length > 0) this.set({ phase: "firstFrames" });
      for (const [index, video] of needing.entries()) {
        await this.checkpoint();
        try {
          const path = await this.host.invoke("generate_video_first_frame_for_optimization", { id: video.id });
          if (typeof path === "string" && path.trim() !== "") {
            this.updates.push({ id: video.id, videoFirstFramePath: path });
            frames.set(video.id, path);
            this.set({ newFrames: this.snapshot.newFrames + 1 });
          } else {
            this.set({ frameFailures: this.snapshot.frameFailures + 1 });
          }
        } catch {
          this.set({ frameFailures: this.snapshot.frameFailures + 1 });
        }
        this.set({ done: this.snapshot.done + 1, text: `视频首帧 ${index + 1} / ${needing.length}：${recordName(video)}` });
      }

      const jobs: ImageJob[] = [];
      for (const video of candidates) {
        const frame = frames.get(video.id) ?? firstFramePathOf(video);
        const cover = coverPathOf(video);
        for (const [path, kind] of [
          [frame, "videoFirstFrame"],
          [cover, "postCover"],
        ] as const) {
          if (path === "") continue;
          for (const [width, height] of ImageSizes) jobs.push({ id: video.id, path, kind, width, height });
        }
      }
      this.set({
        phase: "thumbnails",
        total: needing.length + jobs.length,
        text: jobs.length > 0 ? `准备生成 ${jobs.length} 个列表、高清图标和流畅图标缓存。` : OptimizationTexts.noImages,
      });
      await this.warm(jobs);
      await this.checkpoint();

      this.set({ phase: "saving", text: OptimizationTexts.saving });
      await this.store();
      const bad = this.snapshot.frameFailures + this.snapshot.cacheBad;
      const summary = `已补全首帧 ${this.snapshot.newFrames} 个，图片缓存成功 ${this.snapshot.cacheOk} 个，跳过或失败 ${bad} 个。`;
      this.set({ phase: "completed", paused: false, text: summary });
      this.host.windowStatus(`一键优化视频库完成：${summary}`);
    } catch (error: unknown) {
      if (error instanceof Cancelled) {
        try {
          await this.store();
          this.set({ phase: "failed", paused: false, text: OptimizationTexts.cancelled });
        } catch (storeError: unknown) {
          this.set({ phase: "failed", paused: false, text: `视频库优化失败：${failureText(storeError)}` });
        }
        return;
      }
      this.set({ phase: "failed", paused: false, text: `视频库优化失败：${failureText(error)}` });
    }
  }

  // Waits while paused; throws once cancelled.
  private async checkpoint(): Promise<void> {
    while (this.snapshot.paused && !this.cancelled) await this.sleep(PausePollMs);
    if (this.cancelled) throw new Cancelled();
  }

  private async warm(jobs: ImageJob[]): Promise<void> {
    const quality = this.host.state.settings.thumbnailQuality || 80;
    let next = 0;
    const worker = async () => {
      for (;;) {
        while (this.snapshot.paused && !this.cancelled) await this.sleep(PausePollMs);
        if (this.cancelled || next >= jobs.length) return;
        const job = jobs[next++];
        try {
          await this.host.invoke("prepare_thumbnail", {
            imagePath: job.path,
            quality,
            taskId: job.id,
            imageKind: job.kind,
            pixelWidth: job.width,
            pixelHeight: job.height,
          });
          this.snapshot = { ...this.snapshot, cacheOk: this.snapshot.cacheOk + 1 };
        } catch {
          this.snapshot = { ...this.snapshot, cacheBad: this.snapshot.cacheBad + 1 };
        }
        this.snapshot = { ...this.snapshot, done: this.snapshot.done + 1 };
        this.cacheText(false);
      }
    };
    await Promise.all(Array.from({ length: Math.min(MaxThumbnailRequests, jobs.length) }, worker));
    if (jobs.length > 0) this.cacheText(true);
  }

  private cacheText(force: boolean): void {
    const at = this.now();
    if (!force && at - this.lastText < TextRefreshMs) {
      this.host.onChange(this.snapshot);
      return;
    }
    this.lastText = at;
    const s = this.snapshot;
    this.set({ text: `图片缓存 ${s.done} / ${s.total}，成功 ${s.cacheOk}，跳过或失败 ${s.cacheBad}` });
  }

  // One store of the first frames; afterwards only reloads.
  private async store(): Promise<void> {
    let next: unknown;
    if (!this.stored && this.updates.length > 0) {
      this.stored = true;
      next = await this.host.invoke("apply_video_first_frame_optimization", {
        updates: this.updates,
        failedCount: this.snapshot.frameFailures,
      });
    } else {
      next = await this.host.invoke("load_app_state", {});
    }
    if (next && typeof next === "object") this.host.apply(next as AppState);
  }

  private set(change: Partial<OptimizationSnapshot>): void {
    this.snapshot = { ...this.snapshot, ...change };
    this.host.onChange(this.snapshot);
  }
}

export function progressPercent(snapshot: OptimizationSnapshot): number {
  if (snapshot.total === 0) return snapshot.phase === "completed" ? 100 : 0;
  return Math.round((snapshot.done / snapshot.total) * 100);
}

export function optimizationTitle(snapshot: OptimizationSnapshot): string {
  if (snapshot.phase === "completed") return "视频库优化完成";
  if (snapshot.phase === "failed") return "视频库优化失败";
  return snapshot.paused ? "优化已暂停" : "正在一键优化视频库";
}
