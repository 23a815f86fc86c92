// @vitest-environment node
import { describe, expect, it, vi } from "vitest";
import cases from "../../../../tests/fixtures/clipboard_link_cases.json";
import type { AppState } from "../../bridge/generated/commands";
import { fakeBridge, makeLibraryState } from "../../testing/fakeBridge";
import { makeTask } from "../../testing/tasks";
import {
  canonicalDownloadLink,
  clipboardLinksToQueue,
  createClipboardWatch,
  extractVideoLinks,
  inferPlatform,
  pollDelayMs,
} from "./clipboardWatch";

const AllOn = {
  autoDownloadFromClipboard: true,
  clipboardPollSeconds: 1,
  clipboardAutoDetectDouyin: true,
  clipboardAutoDetectWeChatChannels: true,
  clipboardAutoDetectXiaohongshu: true,
  clipboardAutoDetectBilibili: true,
  clipboardAutoDetectKuaishou: true,
  clipboardAutoDetectYouTube: true,
  clipboardAutoDetectOtherVideo: false,
};

function stateWith(settings: Record<string, unknown> = {}, overrides: Record<string, unknown> = {}): AppState {
  const state = makeLibraryState(overrides);
  return { ...state, settings: { ...state.settings, ...AllOn, ...settings } } as AppState;
}

describe("the clipboard watch's mirror of the back end's link rules", () => {
  it.each(cases.extract)("finds the links of $name", ({ text, links }) => {
    expect(extractVideoLinks(text)).toEqual(links);
  });
  it.each(cases.platforms)("tells the platform of $link", ({ link, platform }) => {
    expect(inferPlatform(link)).toBe(platform);
  });
  it.each(cases.canonical)("writes $link canonically", ({ link, canonical }) => {
    expect(canonicalDownloadLink(link)).toBe(canonical);
  });
});

describe("clipboardLinksToQueue", () => {
  const douyin = "https://v.douyin.com/iRNBho6w/";
  const bilibili = "https://www.bilibili.com/video/BV1xx411c7mD";
  const other = "https://vimeo.com/123";

  it("takes only the platforms switched on for the clipboard", () => {
    const text = `看 ${douyin} 和 ${bilibili} 还有 ${other} 以及 https://`;
    const rows: Array<[Record<string, unknown>, string[]]> = [
      [{}, [douyin, bilibili]],
      [{ clipboardAutoDetectDouyin: false }, [bilibili]],
      [{ clipboardAutoDetectBilibili: false, clipboardAutoDetectOtherVideo: true }, [douyin, other]],
      [{ clipboardAutoDetectDouyin: false, clipboardAutoDetectBilibili: false }, []],
    ];
    for (const [settings, expected] of rows) {
      expect(clipboardLinksToQueue(text, stateWith(settings), new Set()), JSON.stringify(settings)).toEqual(expected);
    }
  });

  it("leaves out links seen in this run, held by a live or completed task, or in the library", () => {
    const seen = new Set<string>();
    const state = stateWith({}, {
      downloadTaskHistory: [
        makeTask({ link: "https://www.youtube.com/watch?v=queued", stateRaw: "queued" }),
        makeTask({ link: "https://www.youtube.com/watch?v=done", stateRaw: "completed" }),
        makeTask({ link: "https://www.youtube.com/watch?v=failed", stateRaw: "failed" }),
        makeTask({ link: "https://www.youtube.com/watch?v=gone", stateRaw: "paused", deletedAt: "1" }),
      ],
      videos: [{ sourceLink: null, shareLink: "https://www.youtube.com/watch?v=shared#t=3", link: null }],
    });
    const text = ["queued", "done", "failed", "gone", "shared", "new"].map((v) => `https://www.youtube.com/watch?v=${v}`).join(" ");
    expect(clipboardLinksToQueue(text, state, seen)).toEqual([
      "https://www.youtube.com/watch?v=failed",
      "https://www.youtube.com/watch?v=gone",
      "https://www.youtube.com/watch?v=new",
    ]);
    // The same links, written another way, a second time: nothing.
    expect(clipboardLinksToQueue(text.replace(/www\.youtube\.com/g, "WWW.YouTube.com"), stateWith(), seen)).toEqual([]);
  });

  it("does not look at a text above the add command's cap", () => {
    const text = `${bilibili} ${"字".repeat(22 * 1024)}`;
    expect(clipboardLinksToQueue(text, stateWith(), new Set())).toEqual([]);
  });
});

describe("pollDelayMs", () => {
  it("is off with the setting off and clamps the interval", () => {
    const rows: Array<[Record<string, unknown>, number | null]> = [
      [{ autoDownloadFromClipboard: false, clipboardPollSeconds: 3 }, null],
      [{ clipboardPollSeconds: 3 }, 3000],
      [{ clipboardPollSeconds: 0 }, 1000],
      [{ clipboardPollSeconds: 25 }, 10000],
    ];
    for (const [settings, expected] of rows) expect(pollDelayMs(stateWith(settings).settings)).toBe(expected);
  });
});

describe("createClipboardWatch", () => {
  const link = "https://www.bilibili.com/video/BV1xx411c7mD";

  function watchOver(clipboard: () => unknown, add: (args: unknown) => unknown, state = stateWith()) {
    const { bridge, callsOf } = fakeBridge({ read_clipboard_text: clipboard, add_batch_download_tasks: add });
    const applied: AppState[] = [];
    const said: string[] = [];
    const watch = createClipboardWatch({ bridge, state: () => state, apply: (s) => applied.push(s), say: (t) => said.push(t) });
    return { watch, callsOf, applied, said };
  }

  it("queues new links once, through the batch add without duplicates, and applies the answer", async () => {
    let text = `快看 ${link}`;
    const answer = stateWith({}, { statusText: "已添加下载任务" });
    const { watch, callsOf, applied, said } = watchOver(() => text, () => answer);
    expect(await watch.tick()).toBe(true);
    expect(await watch.tick()).toBe(true);
    text = `${link} 再发一次`;
    expect(await watch.tick()).toBe(true);
    expect(callsOf("read_clipboard_text")).toHaveLength(3);
    expect(callsOf("add_batch_download_tasks")).toEqual([{ links: [link], queueOnly: false, allowDuplicate: false }]);
    expect(applied).toEqual([answer]);
    expect(said).toEqual([]);
  });

  it("looks at the same text again once another platform is switched on", async () => {
    const kuaishou = "https://v.kuaishou.com/abc";
    const state = stateWith({ clipboardAutoDetectKuaishou: false });
    const { watch, callsOf } = watchOver(() => `${link} ${kuaishou}`, () => stateWith(), state);
    await watch.tick();
    await watch.tick();
    expect(callsOf("add_batch_download_tasks")).toEqual([{ links: [link], queueOnly: false, allowDuplicate: false }]);
    Object.assign(state.settings, { clipboardAutoDetectKuaishou: true });
    await watch.tick();
    expect(callsOf("add_batch_download_tasks")).toEqual([
      { links: [link], queueOnly: false, allowDuplicate: false },
      { links: [kuaishou], queueOnly: false, allowDuplicate: false },
    ]);
  });

  it("shows a refusal, keeps going after a clipboard failure, and ends once the exit has begun", async () => {
    const answers = ["剪贴板暂时不可用", `${link}`, "https://youtu.be/dQw4w9WgXcQ", "https://youtu.be/other"];
    let reads = 0;
    const refusals = ["新增下载任务不可用：当前是只读视图", "Movuna 正在安全退出，已停止接收新任务"];
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const { watch, callsOf, said } = watchOver(
      () => {
        const text = answers[reads++];
        if (reads === 1) throw text;
        return text;
      },
      () => {
        throw refusals.shift();
      },
    );
    expect(await watch.tick()).toBe(true);
    expect(await watch.tick()).toBe(true);
    expect(await watch.tick()).toBe(false);
    expect(await watch.tick()).toBe(false);
    expect(reads).toBe(3);
    expect(callsOf("add_batch_download_tasks")).toHaveLength(2);
    expect(said).toEqual(["新增下载任务不可用：当前是只读视图", "Movuna 正在安全退出，已停止接收新任务"]);
  });
});
