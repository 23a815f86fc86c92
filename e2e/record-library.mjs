// A library written to disk before the application starts: the four library folders, real media made
// by ffmpeg, a library file holding the records, and a state.json that has it open. Shared by the record
// list's end-to-end test and its benchmark.

import { execFileSync } from "node:child_process";
import { randomUUID } from "node:crypto";
import { linkSync, mkdirSync, readdirSync, renameSync, writeFileSync } from "node:fs";
import { join } from "node:path";

export const MaterialFolder = "视频下载与文稿";
export const FirstFrameFolder = "视频首帧";
export const CoverFolder = "封面图";
const AttachmentFolder = "附件";

function ffmpeg(...args) {
  execFileSync("ffmpeg", ["-v", "error", "-y", ...args], { timeout: 120000 });
}

// An H.264/AAC mp4 with a key frame every second, so the player can seek anywhere.
export function makeClip(path, seconds) {
  ffmpeg("-f", "lavfi", "-i", `testsrc=duration=${seconds}:size=320x240:rate=25`,
    "-f", "lavfi", "-i", `sine=frequency=440:duration=${seconds}`,
    "-shortest", "-c:v", "libx264", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac", "-movflags", "+faststart", path);
}

// `count` different JPEG pictures from one ffmpeg run, named by `names` (without extension), in `dir`.
// `source` is a lavfi picture source whose content changes every frame.
export function makePictures(dir, names, source, size) {
  mkdirSync(dir, { recursive: true });
  const scratch = join(dir, ".making");
  mkdirSync(scratch, { recursive: true });
  ffmpeg("-f", "lavfi", "-i", `${source}=size=${size}:rate=1:duration=${names.length}`, "-q:v", "5", join(scratch, "p%05d.jpg"));
  const made = readdirSync(scratch).sort();
  names.forEach((name, i) => renameSync(join(scratch, made[i % made.length]), join(dir, `${name}.jpg`)));
  return names.map((name) => join(dir, `${name}.jpg`));
}

export function stemOf(fileName) {
  return fileName.replace(/\.[^.]*$/, "");
}

// The library folder, its file and an open state. `records` are full records (the back end's keys);
// each video is a hard link to `clip` unless the record's video is meant to be missing (`keepMissing`
// ids); links keep a 10,000-record library small.
// Answers the library file's path.
export function writeLibrary({ dataRoot, root, name, records, clip, keepMissing = new Set(), settings = {} }) {
  for (const folder of [MaterialFolder, AttachmentFolder, FirstFrameFolder, CoverFolder]) {
    mkdirSync(join(root, folder), { recursive: true });
  }
  if (clip) {
    for (const record of records) {
      if (record.downloadedVideoPath && !keepMissing.has(record.id)) linkSync(clip, record.downloadedVideoPath);
    }
  }
  const databasePath = join(root, `20250301-${records.length}条-${name}.mvlb`);
  const now = new Date().toISOString();
  const metadata = { displayName: name, rootPath: root, databasePath, createdAt: now, updatedAt: now };
  const database = { schemaVersion: 2, compatibilityVersion: 1, repositoryMetadata: metadata, settings, videos: records };
  const pkg = { formatVersion: 1, databaseName: name, exportedAt: now, packagePurpose: "workingLibrary", state: database };
  writeFileSync(databasePath, JSON.stringify(pkg));
  mkdirSync(dataRoot, { recursive: true });
  const state = {
    settings,
    activeLibrary: { displayName: name, rootPath: root, databasePath, statusText: "已打开", readOnly: false },
    openMode: "repository",
    statusText: "",
    recentRepositories: [{ id: randomUUID(), displayName: name, rootPath: root, databasePath, openedAt: now }],
    videos: records,
  };
  writeFileSync(join(dataRoot, "state.json"), JSON.stringify(state));
  return databasePath;
}

// An empty library file named "lib.mvlb" in `library` and a state.json in `dataRoot` that has it open,
// with `state`'s keys (settings, videos, logs…) beside it: the start of most end-to-end files.
export function writeOpenLibraryState(dataRoot, library, state = {}) {
  mkdirSync(library, { recursive: true });
  writeFileSync(join(library, "lib.mvlb"), "{}");
  writeFileSync(join(dataRoot, "state.json"), JSON.stringify({
    activeLibrary: { displayName: "lib", rootPath: library, databasePath: join(library, "lib.mvlb"), statusText: "已打开", readOnly: false },
    ...state,
  }));
}

// A record with every key the back end writes, the given ones on top.
export function recordOf(fields) {
  return {
    id: fields.id,
    sequenceDate: "20250301",
    sequenceNumber: 1,
    title: null,
    originalTitle: null,
    fileName: "",
    platform: "",
    authorNickname: null,
    authorId: null,
    authorHomepage: null,
    sourceLink: null,
    shareLink: null,
    publishTime: null,
    downloadTime: null,
    durationText: null,
    durationSeconds: null,
    resolutionText: null,
    fileSizeText: null,
    fileSizeBytes: null,
    videoFirstFramePath: null,
    postCoverPath: null,
    postCoverUrl: null,
    downloadedVideoPath: null,
    transcriptPath: null,
    ocrTranscriptPath: null,
    link: null,
    publishText: null,
    transcriptText: null,
    ocrText: null,
    transcriptSource: null,
    tags: [],
    downloadStatus: "completed",
    transcriptionStatus: null,
    ocrStatus: null,
    ocrRecognizedAt: null,
    deleted: false,
    deletedAt: null,
    contentType: null,
    playCount: null,
    likeCount: null,
    commentCount: null,
    shareCount: null,
    favoriteCount: null,
    customFieldValues: {},
    fieldSources: {},
    parseConfidence: {},
    remark: null,
    ...fields,
  };
}
