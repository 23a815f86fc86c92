// @vitest-environment node
import { describe, expect, it } from "vitest";
import type { DownloadTaskSnapshot, VideoItem } from "../../bridge/generated/commands";
import { makeTask } from "../../testing/tasks";
import {
  availableActions,
  kindText,
  progressPercent,
  sequenceText,
  taskTitle,
  titleIndex,
  transferText,
  visibleTasks,
} from "./taskLogic";

describe("task controls", () => {
  // Each row: the task's state and hidden keys, and the controls the back end would accept.
  const rows: Array<[string, string, Record<string, string>, string[]]> = [
    ["queued download", "queued", {}, ["pause", "cancel", "delete"]],
    ["downloading download", "downloading", {}, ["pause", "cancel", "delete"]],
    ["paused download", "paused", {}, ["resume", "retry", "cancel", "delete"]],
    ["failed download", "failed", {}, ["retry", "cancel", "delete"]],
    ["cancelled download", "cancelled", {}, ["retry", "delete"]],
    ["completed download", "completed", {}, ["delete"]],
    ["queued metadata refresh", "queued", { __taskKind: "metadata" }, ["cancel", "delete"]],
    ["paused metadata refresh", "paused", { __taskKind: "metadata" }, ["retry", "cancel", "delete"]],
    ["downloading browser capture", "downloading", { __sourceMode: "browserCapture" }, ["cancel", "delete"]],
    ["failed browser capture", "failed", { __sourceMode: "browserCapture" }, ["cancel", "delete"]],
    ["paused transcription", "paused", { __taskKind: "transcription" }, ["resume", "retry", "cancel", "delete"]],
    ["failed batch report", "failed", { __taskKind: "thumbnail", __taskActivity: "1" }, ["delete"]],
  ];
  it.each(rows)("%s", (_name, stateRaw, customFieldValues, expected) => {
    expect(availableActions(makeTask({ stateRaw, customFieldValues }))).toEqual(expected);
  });
});

describe("the listed tasks", () => {
  it("drops hidden tasks and orders the rest newest first, ties in list order", () => {
    const tasks = [
      makeTask({ id: "a", createdAt: "100" }),
      makeTask({ id: "b", createdAt: "300", customFieldValues: { __taskCenterHidden: "1" } }),
      makeTask({ id: "c", createdAt: "200" }),
      makeTask({ id: "d", createdAt: "200" }),
      makeTask({ id: "e", createdAt: "400", customFieldValues: { __taskCenterHidden: " TRUE " } }),
      makeTask({ id: "f", createdAt: "400", customFieldValues: { __taskCenterHidden: "0" } }),
    ];
    expect(visibleTasks(tasks).map((t) => t.id)).toEqual(["f", "c", "d", "a"]);
  });

  it("names each kind as the archive does", () => {
    const kinds: Array<[string | undefined, string]> = [
      [undefined, "视频下载"],
      ["download", "视频下载"],
      ["metadata", "元数据识别"],
      ["transcription", "语音识别"],
      ["ocr", "OCR 字幕识别"],
      ["thumbnail", "封面/首帧"],
    ];
    for (const [kind, text] of kinds) {
      expect(kindText(makeTask({ customFieldValues: kind ? { __taskKind: kind } : {} })), String(kind)).toBe(text);
    }
  });
});

describe("progress and transfer", () => {
  const rows: Array<[string, Partial<DownloadTaskSnapshot>, number | null, string]> = [
    ["nothing reported", { progress: null }, null, ""],
    ["bytes, total and speed", { stateRaw: "downloading", progress: 0.256, downloadedBytes: 1536, totalBytes: 3 * 1024 * 1024, speedBytesPerSecond: 512 }, 26, "1.5 KB / 3.0 MB · 512 B/s"],
    ["speed of a paused task is not shown", { stateRaw: "paused", progress: 0.5, downloadedBytes: 2048, totalBytes: 4096, speedBytesPerSecond: 900 }, 50, "2.0 KB / 4.0 KB"],
    ["bytes without a total", { stateRaw: "downloading", progress: 0.1, downloadedBytes: 5 * 1024 ** 3 }, 10, "5.00 GB"],
    ["out of range progress is clamped", { progress: 1.7 }, 100, ""],
  ];
  it.each(rows)("%s", (_name, fields, percent, transfer) => {
    const task = makeTask(fields);
    expect(progressPercent(task)).toBe(percent);
    expect(transferText(task)).toBe(transfer);
  });

  it("writes the sequence number with three digits and none for a reported batch", () => {
    expect(sequenceText(makeTask({ sequenceNumber: 7 }))).toBe("#007");
    expect(sequenceText(makeTask({ sequenceNumber: 0 }))).toBe("");
  });
});

describe("task titles", () => {
  const videos = [
    { id: "AAAAAAAA-0000-4000-8000-000000000009", title: "猫咪日常", downloadedVideoPath: "/lib/v/1.mp4" },
    { id: "bbbbbbbb-0000-4000-8000-000000000009", title: "  ", downloadedVideoPath: "/lib/v/2.mp4" },
  ] as unknown as VideoItem[];
  const index = titleIndex(videos);
  const rows: Array<[string, Partial<DownloadTaskSnapshot>, string]> = [
    ["the record a recognition task works on", { customFieldValues: { __taskVideoId: "aaaaaaaa-0000-4000-8000-000000000009" } }, "猫咪日常"],
    ["the record of a finished download", { downloadedVideoPath: "/lib/v/1.mp4" }, "猫咪日常"],
    ["a blank record title falls back to the link", { downloadedVideoPath: "/lib/v/2.mp4" }, "https://example.test/v/1"],
    ["the share text's first line", { publishText: "\n  看这个 https://example.test/v/1 \n第二行" }, "看这个 https://example.test/v/1"],
    ["a share text naming several links gives the link", { publishText: "两个 https://example.test/v/1 HTTP://example.test/v/2" }, "https://example.test/v/1"],
    ["a long share text is shortened", { publishText: "字".repeat(90) }, `${"字".repeat(80)}…`],
    ["the link otherwise", {}, "https://example.test/v/1"],
  ];
  it.each(rows)("%s", (_name, fields, title) => {
    expect(taskTitle(makeTask(fields), index)).toBe(title);
  });
});
