// The window's copy of the application state, kept current from the back end's deltas: a request at
// start, every 15 seconds and on each change event newer than the copy, one in flight and one queued.
// The copy is never loaded whole (at 10,000 records that is tens of MB): the first delta brings every
// section, later ones only what changed. A command's whole-state answer replaces the copy.
//
// The video list comes in pages. Departures from the plain protocol, each mending a fault of it:
// - A list already shown is assembled beside it and swapped in whole. Replacing it with the first page
//   and regrowing it would shrink a long list to 256 rows at every background save, and a selection
//   that drops rows leaving the list would lose every selected row past the first page. The first load
//   shows its first page at once and grows as pages arrive.
// - A page refused because the list changed meanwhile asks for a new delta at once: retrying the same
//   token can only fail again, and the newer list is on its way anyway.
// - A whole-state answer ends a running page loop, so older pages never replace a newer list.
// - Answers carry no revision, so a delta asked for before an answer was applied cannot tell whether it
//   is older than the answer: it is dropped and asked for again. Whole-state answers of calls in flight
//   side by side come here in the order the back end made them (the bridge settles answers in the
//   order they arrived), so the last one applied is the newest.

import type { Bridge } from "../bridge/bridge";
import type { AppState, RuntimeStateCursor, RuntimeStateDelta, RuntimeVideoPage, VideoItem } from "../bridge/generated/commands";
import { applyAnswerKeepingRecords, applySections, applyWholeState, EmptyCursor, isStale, shareRecords, stateFromFirstDelta } from "./reducers";
import { createSerialRunner } from "./serialRunner";

export const RuntimeStateChangedEvent = "movuna-runtime-state-changed";
export const VideoListChangedText = "视频列表已更新，请重新加载";
export const PollIntervalMs = 15000;
export const PageLimit = 512;
const RetryDelaysMs = [250, 500];
// Deltas and pages are asked for with every member named, so that the bridge does not hold them as its
// last answer: the held answer stays the last whole state a command gave, and the next command's
// answer (a sort saved, a record edited) is then made from it, fetching only what changed. A held page
// of 512 records instead had every later answer fetched and parsed whole, all 10,000 records of it,
// beside the copy already held.
const DeltaMembers: ReadonlyArray<keyof RuntimeStateDelta & string> = ["cursor", "tasks", "logs", "library", "videos", "assets", "settings"];
const PageMembers: ReadonlyArray<keyof RuntimeVideoPage & string> = ["revision", "token", "offset", "total", "items"];

export interface StateClientOptions {
  bridge: Bridge;
  // Preferences and monitor windows: no video list, no cover assets.
  lightweight: boolean;
  // Settles once the page has drawn what it holds. The first load waits for it before asking for its
  // second page, so that the first rows are on screen before the rest of the list is read and rendered.
  painted?: () => Promise<void>;
}

export interface StateClient {
  start(): () => void;
  getState(): AppState | null;
  subscribe(listener: () => void): () => void;
  // Asks for a delta now (or once more after the one in flight).
  refresh(): Promise<void>;
  // A command's answer: replaces the copy and ends any page loop.
  applyWholeState(answer: AppState): void;
  // A command's answer without the records (a settings patch): replaces the rest of the copy; the
  // records and any page loop of them go on.
  applyAnswerKeepingRecords(answer: Omit<AppState, "videos">): void;
  // Held while this window saves settings: deltas keep their settings out of the copy meanwhile.
  holdSettings(): () => void;
  // Lines for the window's status line (the video list's failure line).
  listenNotices(listener: (text: string) => void): () => void;
}

function delay(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

export function createStateClient({ bridge, lightweight, painted }: StateClientOptions): StateClient {
  let cursor: RuntimeStateCursor = EmptyCursor;
  let lastRevision = 0;
  let state: AppState | null = null;
  let settingsHolds = 0;
  // Bumped by every newer video list; a page loop of an older one stops at its next step.
  let videosGeneration = 0;
  // Counts the whole-state answers applied; a delta asked for before the latest one is not applied.
  let answersApplied = 0;
  let videosShown = false;
  const listeners = new Set<() => void>();
  const noticeListeners = new Set<(text: string) => void>();
  const notice = (text: string) => {
    for (const listener of noticeListeners) listener(text);
  };

  const publish = (next: AppState) => {
    state = next;
    for (const listener of listeners) listener();
  };
  const setVideos = (videos: VideoItem[]) => {
    if (state) publish({ ...state, videos: shareRecords(state.videos, videos) });
  };

  async function fetchPage(token: string, offset: number, generation: number): Promise<RuntimeVideoPage | "stop"> {
    for (let attempt = 0; ; attempt += 1) {
      try {
        const page = await bridge.invoke("get_runtime_video_page", { token, offset, limit: PageLimit }, { members: PageMembers });
        return generation === videosGeneration ? page : "stop";
      } catch (error: unknown) {
        if (generation !== videosGeneration) return "stop";
        if (error === VideoListChangedText) {
          void refresh();
          return "stop";
        }
        if (attempt >= RetryDelaysMs.length) throw error;
        await delay(RetryDelaysMs[attempt]);
        if (generation !== videosGeneration) return "stop";
      }
    }
  }

  async function loadRest(first: RuntimeVideoPage, generation: number, growInPlace: boolean) {
    if (growInPlace && painted) await painted();
    let items = first.items;
    while (items.length < first.total) {
      let page: RuntimeVideoPage | "stop";
      try {
        page = await fetchPage(first.token, items.length, generation);
      } catch (error: unknown) {
        setVideos(items);
        notice(`视频列表后续数据加载失败，当前仅显示 ${items.length}/${first.total} 条：${String(error)}`);
        return;
      }
      if (page === "stop" || page.revision < lastRevision) return;
      if (page.items.length === 0) break;
      items = [...items, ...page.items];
      if (growInPlace) setVideos(items);
    }
    if (!growInPlace) setVideos(items);
  }

  function receiveVideos(page: RuntimeVideoPage) {
    videosGeneration += 1;
    const complete = page.items.length >= page.total;
    const growInPlace = !videosShown;
    if (complete || growInPlace) {
      setVideos(page.items);
      videosShown = true;
    }
    if (!complete) void loadRest(page, videosGeneration, growInPlace);
  }

  function applyDelta(delta: RuntimeStateDelta) {
    if (isStale(delta, lastRevision)) return;
    const base = state ?? stateFromFirstDelta(delta);
    if (!base) return;
    cursor = delta.cursor;
    lastRevision = delta.cursor.revision;
    publish(state ? applySections(state, delta, { holdSettings: settingsHolds > 0 }) : base);
    if (delta.videos) receiveVideos(delta.videos);
  }

  const refresh = createSerialRunner(async () => {
    const answersBefore = answersApplied;
    let delta: RuntimeStateDelta;
    try {
      delta = await bridge.invoke("get_runtime_state_delta", { cursor, lightweight }, { members: DeltaMembers });
    } catch {
      // The copy stays as last applied; the next event or poll asks again.
      return;
    }
    // A command answered with the whole state while this delta was on its way: the delta may have been
    // read before that command saved, and applying it would put the older records back over the
    // answer's (a saved document showed its old text again). It is dropped unapplied, its cursor too,
    // and one more delta follows, asked after the answer and so at least as new as it.
    if (answersBefore !== answersApplied) {
      void refresh();
      return;
    }
    applyDelta(delta);
  });

  return {
    start() {
      const stopListening = bridge.listen(RuntimeStateChangedEvent, (payload) => {
        const revision = (payload as { revision?: unknown } | null)?.revision;
        if (typeof revision === "number" && revision > lastRevision) void refresh();
      });
      const timer = setInterval(() => void refresh(), PollIntervalMs);
      void refresh();
      return () => {
        stopListening();
        clearInterval(timer);
        videosGeneration += 1;
      };
    },
    getState: () => state,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    refresh,
    applyWholeState(answer) {
      answersApplied += 1;
      videosGeneration += 1;
      videosShown = true;
      const next = applyWholeState(answer, state);
      // The bridge makes its next answer from this one, reusing what did not change: handing it the
      // records held here (equal in value) leaves the page holding one copy of them, not two.
      if (Array.isArray(answer.videos)) answer.videos = next.videos;
      publish(next);
    },
    applyAnswerKeepingRecords(answer) {
      // A delta asked for before this answer may hold the older sections: it is dropped and asked again.
      answersApplied += 1;
      // Without a copy yet the first delta brings every section, read after this save.
      if (state === null) return;
      publish(applyAnswerKeepingRecords(answer, state));
    },
    listenNotices(listener) {
      noticeListeners.add(listener);
      return () => noticeListeners.delete(listener);
    },
    holdSettings() {
      settingsHolds += 1;
      let released = false;
      return () => {
        if (!released) settingsHolds -= 1;
        released = true;
      };
    },
  };
}
