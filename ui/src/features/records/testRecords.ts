// Records for the tests, shaped as the back end sends them: every key present, absent values null.
// Tests name only the fields they look at. Counts may be given as text and unknown keys added, as
// records written by older versions and other tools carry them, to exercise the defensive reading.

import type { CountKey } from "./recordFields";
import type { VideoItem } from "./recordTypes";

export type RecordFields = { [K in keyof VideoItem]?: K extends CountKey ? VideoItem[K] | string : VideoItem[K] } & Record<string, unknown>;

export function makeRecord(id: string, fields: RecordFields = {}): VideoItem {
  const record = {
    id,
    sequenceDate: "",
    sequenceNumber: 0,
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
    downloadStatus: null,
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
  return record as VideoItem;
}
