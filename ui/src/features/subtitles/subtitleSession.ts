// The subtitle of the video a window shows: loading it, saving edits after a pause in typing, and taking
// the other window's saves. A load generation and a session revision make sure that a late answer for
// an earlier video or an earlier revision never replaces the current document.

import {
  createDebouncedSaver,
  emptyDocument,
  parseSrt,
  sameSession,
  sameVideo,
  serializeSrt,
  type DebouncedSaver,
  type SubtitleDocument,
  type SubtitleSaveState,
} from "./srtModel";

export const SrtSavedEvent = "movuna-srt-saved";
// A save that failed; the draft stays and goes out again with the next flush or edit.
export const SaveFailedPrefix = "SRT 字幕保存失败：";

export interface SrtSavedPayload {
  videoId: string;
  path: string;
  srtText: string;
}

export interface SubtitleSessionState {
  doc: SubtitleDocument;
  saveState: SubtitleSaveState;
  error: string;
}

export interface SubtitleSessionHost {
  load: (videoId: string) => Promise<{ srtText: string; path: string }>;
  save: (videoId: string, srtText: string) => Promise<{ srtText: string; path: string }>;
  // Tells the other window about a save.
  announce: (payload: SrtSavedPayload) => void;
  onChange: (state: SubtitleSessionState) => void;
  onMessage: (text: string) => void;
  delayMs?: number;
}

export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

export class SubtitleSession {
  private state: SubtitleSessionState = { doc: emptyDocument(), saveState: "saved", error: "" };
  private generation = 0;
  private readonly saver: DebouncedSaver;
  videoId = "";
  readOnly = false;

  constructor(private readonly host: SubtitleSessionHost) {
    this.saver = createDebouncedSaver((doc) => this.saveNow(doc), host.delayMs ?? 450);
  }

  get current(): SubtitleSessionState {
    return this.state;
  }

  private set(next: Partial<SubtitleSessionState>) {
    this.state = { ...this.state, ...next };
    this.host.onChange(this.state);
  }

  hasPendingSave(): boolean {
    return this.saver.hasPendingSave();
  }

  // Flushes the pending save; on failure keeps the draft and tells why with `failurePrefix`.
  async flush(failurePrefix: string): Promise<boolean> {
    try {
      await this.saver.flush();
      return true;
    } catch (error) {
      this.set({ saveState: "error", error: errorText(error) });
      this.host.onMessage(`${failurePrefix}${errorText(error)}`);
      return false;
    }
  }

  // Loads the subtitle of `videoId`; false when the previous video's draft could not be saved.
  async switchTo(videoId: string, readOnly: boolean): Promise<boolean> {
    const generation = ++this.generation;
    if (!(await this.flush("切换视频前保存 SRT 字幕失败，未保存草稿已保留："))) return false;
    if (generation !== this.generation) return false;
    this.videoId = videoId;
    this.readOnly = readOnly;
    this.set({ doc: emptyDocument({ videoId, revision: generation }), saveState: "saved", error: "" });
    if (videoId.trim() === "") return true;
    try {
      const answer = await this.host.load(videoId);
      if (generation !== this.generation) return true;
      const cues = answer.srtText.trim() === "" ? [] : parseSrt(answer.srtText);
      this.set({ doc: { cues, session: { videoId, revision: generation } } });
    } catch (error) {
      if (generation === this.generation) this.host.onMessage(`字幕加载失败：${errorText(error)}`);
    }
    return true;
  }

  change(doc: SubtitleDocument) {
    if (this.readOnly || this.videoId.trim() === "") return;
    const next = { cues: doc.cues, session: this.state.doc.session };
    this.set({ doc: next, saveState: "dirty" });
    this.saver.schedule(next);
  }

  commit(): Promise<boolean> {
    return this.flush(SaveFailedPrefix);
  }

  cancelEdit(doc: SubtitleDocument) {
    this.saver.cancel();
    const session = { ...this.state.doc.session, revision: this.state.doc.session.revision + 1 };
    this.set({ doc: { cues: doc.cues, session }, saveState: "saved", error: "" });
  }

  // The other window saved the subtitle of this video.
  receiveSaved(payload: SrtSavedPayload) {
    if (!sameVideo(payload.videoId, this.videoId)) return;
    this.saver.cancel();
    const session = { videoId: this.videoId, revision: this.state.doc.session.revision + 1 };
    try {
      const cues = payload.srtText.trim() === "" ? [] : parseSrt(payload.srtText);
      this.set({ doc: { cues, session }, saveState: "saved", error: "" });
      this.host.onMessage("");
    } catch (error) {
      this.host.onMessage(`同步主窗口字幕失败：${errorText(error)}`);
    }
  }

  private async saveNow(doc: SubtitleDocument): Promise<void> {
    const videoId = doc.session.videoId;
    if (videoId.trim() === "" || this.readOnly) return;
    const matches = () => sameSession(doc.session, this.state.doc.session);
    this.set({ saveState: "saving" });
    try {
      const answer = await this.host.save(videoId, serializeSrt(doc.cues));
      if (matches()) {
        const cues = answer.srtText.trim() === "" ? [] : parseSrt(answer.srtText);
        // Edits typed while the save ran stay: only the saved copy's own text is replaced.
        if (this.saver.hasPendingSave()) this.set({ saveState: "dirty" });
        else this.set({ doc: { cues, session: doc.session }, saveState: "saved", error: "" });
      }
      this.host.announce({ videoId, path: answer.path, srtText: answer.srtText });
    } catch (error) {
      if (matches()) this.set({ saveState: "error", error: errorText(error) });
      throw error;
    }
  }
}

export function snapshotOf(answer: unknown): { srtText: string; path: string } {
  const record = (typeof answer === "object" && answer !== null ? answer : {}) as Record<string, unknown>;
  return {
    srtText: typeof record.srtText === "string" ? record.srtText : "",
    path: typeof record.path === "string" ? record.path : "",
  };
}
