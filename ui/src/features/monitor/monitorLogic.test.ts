// @vitest-environment node
import { describe, expect, it } from "vitest";
import { cpuText, healthFix, memoryText, progressPercent, rowActions, uptimeText } from "./monitorLogic";

describe("monitor logic", () => {
  it("offers one button per capability in action order", () => {
    const cases: Array<[Parameters<typeof rowActions>[0], string[]]> = [
      [{ canPause: true, canResume: false, canCancel: true, canRetry: false, canCopyLog: true }, ["暂停", "取消", "复制日志"]],
      [{ canPause: false, canResume: true, canCancel: true, canRetry: false, canCopyLog: true }, ["继续", "取消", "复制日志"]],
      [{ canPause: false, canResume: false, canCancel: false, canRetry: true, canCopyLog: true }, ["重试", "复制日志"]],
      [{ canPause: false, canResume: false, canCancel: false, canRetry: false, canCopyLog: false }, []],
    ];
    for (const [caps, labels] of cases) expect(rowActions(caps).map((a) => a.label)).toEqual(labels);
  });

  it("formats the sample", () => {
    const rows: Array<[string, string]> = [
      [cpuText(null), "不可用"],
      [cpuText(12.345), "12.3%"],
      [cpuText(180), "180.0%"],
      [memoryText(0), "不可用"],
      [memoryText(300 * 1024 * 1024), "300 MB"],
      [memoryText(1.5 * 1024 * 1024 * 1024), "1.50 GB"],
      [uptimeText(0), "0 秒"],
      [uptimeText(75), "1 分 15 秒"],
      [uptimeText(3 * 3600 + 120), "3 小时 2 分"],
    ];
    for (const [got, want] of rows) expect(got).toBe(want);
    expect([null, -1, 0.256, 2].map((p) => progressPercent(p))).toEqual([null, 0, 26, 100]);
  });

  it("tells the fix actions apart", () => {
    expect(healthFix("repair:yt-dlp")).toEqual({ kind: "repair", tool: "yt-dlp" });
    expect(healthFix("repair:ffmpeg")).toEqual({ kind: "repair", tool: "ffmpeg" });
    expect(healthFix("bilibiliLogin")).toEqual({ kind: "bilibiliLogin" });
    expect(healthFix("yuanbaoLogin")).toEqual({ kind: "yuanbaoLogin" });
    expect(healthFix("transcription")).toEqual({ kind: "transcription" });
    expect(healthFix("other")).toEqual({ kind: "refresh" });
  });
});
