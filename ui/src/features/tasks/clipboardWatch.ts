// The main window's watch of the system clipboard ("自动下载剪贴板链接"): while the setting is on and an
// editable library is open, the clipboard's text is read every `clipboardPollSeconds`, and the
// short-video links in it of the platforms switched on for the clipboard are queued. A link seen in this
// run, already held by a task or already in the library is not queued again; hand-pasted links (the
// link box, the tray) do not pass through here and ignore the switches.
//
// Finding the links and telling their platform mirror the back end, so that the watch takes exactly the
// links the add command will: `extractVideoLinks` mirrors downloader::links::extract_video_links,
// `inferPlatform` downloader::platform::infer_platform, `canonicalDownloadLink` and `sameDownloadLink`
// downloader::links::canonical_download_link and download_links_equal. Both sides are tested against
// tests/fixtures/clipboard_link_cases.json.

import type { Bridge } from "../../bridge/bridge";
import type { AppSettings, AppState } from "../../bridge/generated/commands";

// Texts above the add command's own cap are refused there; the watch does not look at them at all.
export const ClipboardTextCapBytes = 64 * 1024;
// The add command's answer once the safe exit has begun: the watch ends for good.
export const ExitingText = "Movuna 正在安全退出，已停止接收新任务";

type SwitchKey =
  | "clipboardAutoDetectDouyin"
  | "clipboardAutoDetectWeChatChannels"
  | "clipboardAutoDetectXiaohongshu"
  | "clipboardAutoDetectBilibili"
  | "clipboardAutoDetectKuaishou"
  | "clipboardAutoDetectYouTube"
  | "clipboardAutoDetectOtherVideo";

// The platform labels of the back end, each with the switch that lets the clipboard take its links.
const PlatformSwitches: Record<string, SwitchKey> = {
  抖音: "clipboardAutoDetectDouyin",
  视频号: "clipboardAutoDetectWeChatChannels",
  小红书: "clipboardAutoDetectXiaohongshu",
  B站: "clipboardAutoDetectBilibili",
  快手: "clipboardAutoDetectKuaishou",
  YouTube: "clipboardAutoDetectYouTube",
  其他: "clipboardAutoDetectOtherVideo",
};

const UrlPunctuation = "!#$%&'()*+,-./:;=?@_~";
const Wrappers = "\"'()<>[]";
const Trailing = "!),.:;?]}";

function isUrlChar(c: string): boolean {
  return (c >= "a" && c <= "z") || (c >= "A" && c <= "Z") || (c >= "0" && c <= "9") || UrlPunctuation.includes(c);
}

// ASCII letters only, as the back end lowers them: a link is compared byte for byte there.
function asciiLower(text: string): string {
  return text.replace(/[A-Z]/g, (c) => c.toLowerCase());
}

// Unicode white space (White_Space), as the back end's trim takes it; unlike \s it has U+0085 and
// lacks U+FEFF.
function isWhiteSpace(c: number): boolean {
  if (c <= 0x20) return c === 0x20 || (c >= 0x09 && c <= 0x0d);
  if (c < 0x85) return false;
  return (
    c === 0x85 || c === 0xa0 || c === 0x1680 || (c >= 0x2000 && c <= 0x200a) || c === 0x2028 || c === 0x2029 ||
    c === 0x202f || c === 0x205f || c === 0x3000
  );
}

function trim(text: string): string {
  let start = 0;
  let end = text.length;
  while (start < end && isWhiteSpace(text.charCodeAt(start))) start += 1;
  while (end > start && isWhiteSpace(text.charCodeAt(end - 1))) end -= 1;
  return text.slice(start, end);
}

export function cleanExtractedUrl(text: string): string {
  let cleaned = trim(text);
  let start = 0;
  let end = cleaned.length;
  while (start < end && Wrappers.includes(cleaned[start])) start += 1;
  while (end > start && Wrappers.includes(cleaned[end - 1])) end -= 1;
  while (end > start && Trailing.includes(cleaned[end - 1])) end -= 1;
  cleaned = cleaned.slice(start, end);
  return cleaned;
}

// The http(s) links of a text in order of first appearance, without repeats; "http://" links that
// stand before the last "https://" link are passed over.
export function extractVideoLinks(input: string): string[] {
  const text = trim(input.replace(/\]\(/g, " "));
  const links: string[] = [];
  const seen = new Set<string>();
  let position = 0;
  // The next "https://" at or after the position, searched again only once the position has passed
  // it, so a text full of "http://" links is not searched again and again.
  let nextHttps: number | null = null;
  while (position < text.length) {
    if (nextHttps === null || (nextHttps >= 0 && nextHttps < position)) nextHttps = text.indexOf("https://", position);
    let match = nextHttps;
    if (match < 0) match = text.indexOf("http://", position);
    if (match < 0) break;
    let end = match;
    while (end < text.length && isUrlChar(text[end])) end += 1;
    const candidate = cleanExtractedUrl(text.slice(match, end));
    const acceptable =
      (candidate.length >= 7 && candidate.startsWith("http://")) || (candidate.length >= 8 && candidate.startsWith("https://"));
    if (acceptable && !seen.has(candidate)) {
      seen.add(candidate);
      links.push(candidate);
    }
    position = Math.max(end, match + 1);
  }
  return links;
}

// The platform label of a link: the first of the platforms whose marks it contains.
export function inferPlatform(link: string): string {
  const lower = asciiLower(link);
  const has = (needle: string) => lower.includes(needle);
  if (has("douyin")) return "抖音";
  if (has("bilibili") || has("b23.tv")) return "B站";
  if (has("xiaohongshu") || has("xhslink") || has("rednote")) return "小红书";
  if (has("youtube") || has("youtu.be")) return "YouTube";
  if (has("kuaishou")) return "快手";
  if (has("weixin") || has("channels") || has("finder.video.qq.com") || has("findermp.video.qq.com") || has("stodownload")) {
    return "视频号";
  }
  return "其他";
}

// The link in the URL Standard's serialisation without its fragment, or null when it is no http(s)
// link with a host.
export function canonicalDownloadLink(link: string): string | null {
  let parsed: URL;
  try {
    parsed = new URL(cleanExtractedUrl(link));
  } catch {
    return null;
  }
  if ((parsed.protocol !== "http:" && parsed.protocol !== "https:") || parsed.hostname === "") return null;
  parsed.hash = "";
  return parsed.href;
}

export function sameDownloadLink(a: string, b: string): boolean {
  const left = canonicalDownloadLink(a);
  const right = canonicalDownloadLink(b);
  if (left !== null && right !== null) return left === right;
  return asciiLower(trim(a)) === asciiLower(trim(b));
}

// Whether a task or a record of the library already holds the link: a task that is queued,
// downloading or paused (not deleted), a completed task, or a record's source, share or download link.
export function linkAlreadyKnown(state: AppState, link: string): boolean {
  for (const task of state.downloadTaskHistory) {
    const live = task.stateRaw === "queued" || task.stateRaw === "downloading" || task.stateRaw === "paused";
    if (((live && task.deletedAt === null) || task.stateRaw === "completed") && sameDownloadLink(task.link, link)) return true;
  }
  return state.videos.some((video) =>
    [video.sourceLink, video.shareLink, video.link].some((known) => known !== null && sameDownloadLink(known, link)),
  );
}

// Which platforms the clipboard takes, as one short text.
function switchesOf(settings: AppSettings): string {
  return Object.values(PlatformSwitches)
    .map((key) => (settings[key] ? "1" : "0"))
    .join("");
}

// The links of a clipboard text to queue now. Every link of a switched-on platform joins `seen`, queued
// or not, so a link is looked at once per run however long it stays on the clipboard.
export function clipboardLinksToQueue(text: string, state: AppState, seen: Set<string>): string[] {
  if (new TextEncoder().encode(text).length > ClipboardTextCapBytes) return [];
  const out: string[] = [];
  for (const link of extractVideoLinks(text)) {
    if (!state.settings[PlatformSwitches[inferPlatform(link)]]) continue;
    // The add command refuses a link without a canonical form (a bare scheme).
    const key = canonicalDownloadLink(link);
    if (key === null || seen.has(key)) continue;
    seen.add(key);
    if (!linkAlreadyKnown(state, link)) out.push(link);
  }
  return out;
}

// The time between two reads, or null when the watch is off: the setting, clamped as the settings
// repair clamps it (1 to 10 seconds).
export function pollDelayMs(settings: AppSettings): number | null {
  if (!settings.autoDownloadFromClipboard) return null;
  const seconds = Number.isFinite(settings.clipboardPollSeconds) ? Math.round(settings.clipboardPollSeconds) : 1;
  return Math.min(10, Math.max(1, seconds)) * 1000;
}

export interface ClipboardWatchHost {
  bridge: Bridge;
  // The newest state the window holds.
  state: () => AppState | null;
  // Takes the whole state the add command answered.
  apply: (state: AppState) => void;
  // Shows a refusal on the window's status line.
  say: (text: string) => void;
}

export interface ClipboardWatch {
  // One read of the clipboard and the queueing of what it brings; false once the watch has ended.
  tick(): Promise<boolean>;
}

// The reading and queueing, without timers (the hook schedules the ticks).
export function createClipboardWatch(host: ClipboardWatchHost): ClipboardWatch {
  const seen = new Set<string>();
  let lastRead: string | null = null;
  let ended = false;
  return {
    async tick() {
      if (ended) return false;
      let text: string;
      try {
        text = await host.bridge.invoke("read_clipboard_text", {});
      } catch (error: unknown) {
        // A clipboard that cannot be opened now may open on the next read; nothing to tell the user.
        console.warn("读取剪贴板失败", error);
        return true;
      }
      const state = host.state();
      if (typeof text !== "string" || !state) return true;
      // The same text under the same switches as last time brings nothing new.
      const read = `${switchesOf(state.settings)}\n${text}`;
      if (read === lastRead) return true;
      lastRead = read;
      const links = clipboardLinksToQueue(text, state, seen);
      if (links.length === 0) return true;
      try {
        host.apply(await host.bridge.invoke("add_batch_download_tasks", { links, queueOnly: false, allowDuplicate: false }));
      } catch (error: unknown) {
        const sentence = typeof error === "string" ? error : String(error);
        if (sentence === ExitingText) ended = true;
        host.say(sentence);
      }
      return !ended;
    },
  };
}
