// A task as the back end writes a fresh download, with the fields a test cares about replaced.

import type { DownloadTaskSnapshot } from "../bridge/generated/commands";

export function makeTask(overrides: Partial<DownloadTaskSnapshot> = {}): DownloadTaskSnapshot {
  return {
    id: "00000000-0000-4000-8000-000000000001",
    folderId: "",
    link: "https://example.test/v/1",
    sourcePlatform: null,
    resolutionText: null,
    sequenceDate: "20261217",
    sequenceNumber: 1,
    createdAt: "1765900000",
    stateRaw: "queued",
    progress: 0,
    downloadedBytes: null,
    totalBytes: null,
    speedBytesPerSecond: null,
    message: "等待下载",
    downloadedVideoPath: null,
    videoFirstFramePath: null,
    postCoverPath: null,
    transcriptText: null,
    likeCount: null,
    commentCount: null,
    shareCount: null,
    favoriteCount: null,
    playCount: null,
    authorNickname: null,
    publishTimestamp: null,
    publishText: null,
    postCoverUrl: null,
    contentType: null,
    remark: null,
    customFieldValues: {},
    videoDurationSeconds: null,
    completedAt: null,
    failedAt: null,
    deletedAt: null,
    ...overrides,
  };
}
