// @vitest-environment node
import { describe, expect, it } from "vitest";
import {
  activeTranscriptKind,
  cellText,
  formatTimeText,
  isVideoMissing,
  readNumber,
  readTimeMs,
  transcriptCharCount,
} from "./recordFields";
import type { VideoItem } from "./recordTypes";
import { makeRecord, type RecordFields } from "./testRecords";

// Extra keys are what older library files carry beside the named fields.
const rec = (fields: RecordFields): VideoItem => makeRecord("r", fields);

describe("readNumber", () => {
  it.each([
    [12, 12],
    ["34", 34],
    ["1,234", 1234],
    ["12m", 12],
    ["12M", 12],
    ["3.5万", 3.5],
    ["", null],
    ["  ", null],
    ["abc", null],
    [null, null],
    [Number.NaN, null],
  ])("%j → %j", (input, expected) => {
    expect(readNumber(input)).toBe(expected);
  });
});

describe("time reading and formatting", () => {
  const local = (y: number, mo: number, d: number, h = 0, mi = 0, s = 0) => new Date(y, mo - 1, d, h, mi, s).getTime();
  it.each([
    ["2024-03-05", local(2024, 3, 5)],
    ["2024.03.05", local(2024, 3, 5)],
    ["2024年3月5日", local(2024, 3, 5)],
    ["2024-03-05 08:09:10", local(2024, 3, 5, 8, 9, 10)],
    ["2024年3月5日 08:09", local(2024, 3, 5, 8, 9)],
    ["1709625600", 1709625600000],
    ["1709625600123", 1709625600123],
    ["2024-02-30", null],
    ["昨天", null],
    ["", null],
  ])("reads %j", (input, expected) => {
    expect(readTimeMs(input)).toBe(expected);
  });

  it.each([
    ["2024.3.5", "2024-03-05"],
    ["2024-03-05 8:09:10", "2024-03-05 08:09:10"],
    [String(local(2024, 3, 5, 8, 9, 10) / 1000), "2024-03-05 08:09:10"],
    ["刚刚", "刚刚"],
    ["", ""],
  ])("formats %j as %j", (input, expected) => {
    expect(formatTimeText(input)).toBe(expected);
  });
});

describe("active transcript", () => {
  const srt = { __sensevoiceSrtPath: "/v/a.srt" };
  it.each([
    ["speech when present", rec({ transcriptText: "说话" }), "speech"],
    ["OCR-only record", rec({ ocrText: "字幕" }), "ocrSubtitle"],
    ["OCR text in the hidden key", rec({ customFieldValues: { __ocrSubtitleText: "字幕" } }), "ocrSubtitle"],
    ["source ocr wins over speech", rec({ transcriptText: "说话", ocrText: "字幕", transcriptSource: "ocr" }), "ocrSubtitle"],
    ["source ocr without OCR text", rec({ transcriptText: "说话", transcriptSource: "ocrSubtitle" }), "speech"],
    ["hidden source srt with a file", rec({ transcriptText: "说话", customFieldValues: { ...srt, __transcriptSource: "srt" } }), "srtSubtitle"],
    ["srt without speech", rec({ customFieldValues: srt }), "srtSubtitle"],
    ["nothing at all", rec({}), "speech"],
  ])("%s", (_name, record, kind) => {
    expect(activeTranscriptKind(record)).toBe(kind);
  });

  it("counts the non-blank characters of the active text", () => {
    expect(transcriptCharCount(rec({ transcriptText: "  你好 世界\n ab  " }))).toBe(6);
    expect(transcriptCharCount(rec({ ocrText: "😀 字" }))).toBe(2);
  });

  // The count by code unit against its definition: code points of the trimmed text that \s does not match.
  it.each([
    ["every blank the language knows", "\t\n\v\f\r \u00a0\u1680\u2000\u2005\u200a\u2028\u2029\u202f\u205f\u3000\ufeff字"],
    ["near misses of blanks", "\u0008\u000e\u001f\u180e\u200b\u200c\u2060\u1fff\u200ba"],
    ["astral characters", "𠀀𝒜 😀\u3000😀"],
    ["lone surrogates", "\ud800 a\udc00\udbff"],
    ["a high surrogate ending the text", "字\ud83d"],
  ])("%s", (_name, text) => {
    let expected = 0;
    for (const ch of text.trim()) if (!/\s/u.test(ch)) expected += 1;
    expect(transcriptCharCount(rec({ transcriptText: text }))).toBe(expected);
  });
});

describe("cellText", () => {
  it.each([
    ["sequence", rec({ sequenceNumber: 7 }), "007"],
    ["sequence", rec({ sequenceNumber: 7, videoNumber: "V-9" }), "V-9"],
    ["sequence", rec({ customFieldValues: { libraryIndex: "L3" } }), "L3"],
    ["fileName", rec({ downloadedVideoPath: "/lib/视频 #1?.mp4", fileName: "x.mp4" }), "视频 #1?.mp4"],
    ["fileName", rec({ downloadedVideoPath: "C:\\lib\\a.mp4" }), "a.mp4"],
    ["fileName", rec({ fileName: "  " }), "-"],
    ["downloadTime", rec({ completedAt: "2024-03-05 08:09:10" }), "2024-03-05 08:09:10"],
    ["downloadTime", rec({ sequenceDate: "2024-03-05" }), "2024-03-05"],
    ["downloadTime", rec({}), "-"],
    ["publishTime", rec({ customFieldValues: { __browserCapturePublishDate: "3天前" } }), "3天前"],
    ["videoDuration", rec({ durationText: "01:02" }), "01:02"],
    ["resolution", rec({ customFieldValues: { resolution: "1920x1080" } }), "1920x1080"],
    ["fileSize", rec({ fileSizeBytes: 2_500_000_000 }), "2.5 GB"],
    ["fileSize", rec({ fileSizeBytes: 1_234_567 }), "1.2 MB"],
    ["fileSize", rec({ fileSizeBytes: 2048 }), "2.0 KB"],
    ["fileSize", rec({ fileSizeBytes: 12 }), "12 B"],
    ["fileSize", rec({ fileSizeText: "3MB", fileSizeBytes: 1 }), "3MB"],
    ["transcriptCharCount", rec({}), "未识别"],
    ["transcriptCharCount", rec({ transcriptText: "一二三" }), "3"],
    ["likeCount", rec({ likeCount: "1,234" }), "1234"],
    ["playCount", rec({}), "-"],
    ["contentType", rec({}), "未分类"],
    ["contentType", rec({ customFieldValues: { 类型: "教剪辑" } }), "教剪辑"],
    ["remark", rec({ customFieldValues: { 备注: "看过" } }), "看过"],
    ["remark", rec({}), "-"],
    ["link", rec({ sourceLink: "https://b23.tv/x" }), "https://b23.tv/x"],
    ["author", rec({ authorNickname: "<b>甲</b>" }), "<b>甲</b>"],
    ["custom3", rec({ customFieldValues: { custom3: " 空格 " } }), " 空格 "],
  ])("%s of %j", (column, record, expected) => {
    expect(cellText(record, column)).toBe(expected);
  });
});

describe("missing video", () => {
  it.each([
    [rec({ customFieldValues: { __localVideoMissing: "true" } }), true],
    [rec({ customFieldValues: { __repositoryMaterialMode: "missing" } }), true],
    [rec({ downloadStatus: "missing" }), true],
    [rec({ downloadStatus: "completed", downloadedVideoPath: "/a.mp4" }), false],
  ])("%j → %s", (record, missing) => {
    expect(isVideoMissing(record)).toBe(missing);
  });
});
