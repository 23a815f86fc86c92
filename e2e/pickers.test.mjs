// The dialog plugin's file pickers in the real application: the page calls "plugin:dialog|open" and
// "plugin:dialog|save" through its bridge and the desktop's own chooser answers, driven with xdotool as
// a person would (Ctrl+L, a typed path, Return; Escape to cancel). Also: the window follows the page's
// title, and the application's page shows local images and plays local video from file:// addresses.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { Driver, waitFor } from "./webdriver.mjs";

const app = process.env.MOVUNA_APP;
const artifacts = join(dirname(fileURLToPath(import.meta.url)), "artifacts");
const root = mkdtempSync(join(tmpdir(), "movuna-e2e-pickers-"));
const home = join(root, "home");
// A folder and files whose names need care: spaces, "#", "%", Chinese.
const folder = join(root, "素材 #1");
const clipName = "甲 视频%1.mp4";
let driver;

// One command through the page's bridge, answered when the command answers: {ok, value}.
async function invoke(cmd, args) {
  const message = JSON.stringify({ kind: "invoke", cmd, args });
  const script = `const done = arguments[arguments.length - 1];
    Promise.resolve(window.webkit.messageHandlers.movuna.postMessage(arguments[0]))
      .then((answer) => done(String(answer)), (error) => done(JSON.stringify({ ok: false, value: String(error) })));`;
  return JSON.parse(await driver.sessionRequest("POST", "/execute/async", { script, args: [message] }));
}

function xdotool(...args) {
  return execFileSync("xdotool", args, { encoding: "utf8", timeout: 20000 }).trim();
}

// The chooser's X window, found by its title.
async function chooser(title) {
  return waitFor(() => {
    try {
      return xdotool("search", "--onlyvisible", "--name", `^${title}$`).split("\n")[0] || null;
    } catch {
      return null; // not mapped yet
    }
  }, `the chooser "${title}"`);
}

function screenshotScreen(name) {
  mkdirSync(artifacts, { recursive: true });
  execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "x11grab", "-video_size", "1920x1080", "-i", process.env.DISPLAY,
    "-frames:v", "1", join(artifacts, name)]);
}

// Focuses the chooser with a click into it, then types `path` into its location field and accepts.
async function typePath(title, path, screenshot) {
  const id = await chooser(title);
  xdotool("mousemove", "--window", id, "300", "12", "click", "1");
  xdotool("key", "--clearmodifiers", "ctrl+l");
  xdotool("type", "--delay", "15", path);
  if (screenshot) screenshotScreen(screenshot);
  xdotool("key", "Return");
}

before(async () => {
  assert.ok(app, "MOVUNA_APP must name the built application");
  mkdirSync(home, { recursive: true });
  mkdirSync(folder, { recursive: true });
  execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=duration=2:size=320x240:rate=25",
    "-f", "lavfi", "-i", "sine=duration=2", "-shortest", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac",
    join(folder, clipName)]);
  execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48", "-frames:v", "1",
    join(folder, "封面 #2?.png")]);
  writeFileSync(join(home, "家里的.txt"), "x");
  process.env.MOVUNA_USER_DATA_ROOT = join(root, "data");
  process.env.HOME = home;
  process.env.XDG_DATA_HOME = join(root, "xdg-data");
  process.env.XDG_CACHE_HOME = join(root, "xdg-cache");
  process.env.XDG_CONFIG_HOME = join(root, "xdg-config");
  driver = await Driver.start();
  await driver.newSession(app, ["--allow-webdriver-automation"]);
  await waitFor(async () => (await driver.sessionRequest("GET", "/title")) === "Movuna", "the page title");
  // A chooser waits for the person: the bridge's answer may come long after the call.
  await driver.sessionRequest("POST", "/timeouts", { script: 120000 });
});

after(async () => {
  await driver?.stop();
  rmSync(root, { recursive: true, force: true });
});

test("an open picker opens in the default folder and answers the typed Chinese file name", async () => {
  const answer = invoke("plugin:dialog|open", { options: {
    title: "导入本地视频", defaultPath: folder, multiple: false,
    filters: [{ name: "视频文件", extensions: ["mp4", "mov"] }] } });
  // A bare name is taken in the folder the chooser shows: the default folder.
  await typePath("导入本地视频", clipName, "picker-open.png");
  assert.deepEqual(await answer, { ok: true, value: join(folder, clipName) });
});

test("a multiple open picker answers a list, a full typed path works from anywhere", async () => {
  const answer = invoke("plugin:dialog|open", { options: { title: "选择要关联的附件", multiple: true } });
  await typePath("选择要关联的附件", join(folder, "封面 #2?.png"));
  assert.deepEqual(await answer, { ok: true, value: [join(folder, "封面 #2?.png")] });
});

test("without a default path the picker opens in the home folder", async () => {
  const answer = invoke("plugin:dialog|open", { options: { title: "打开 Movuna 文件" } });
  await typePath("打开 Movuna 文件", "家里的.txt");
  assert.deepEqual(await answer, { ok: true, value: join(home, "家里的.txt") });
});

test("a save picker proposes the default name in its folder", async () => {
  const answer = invoke("plugin:dialog|save", { options: {
    title: "导出表格", defaultPath: join(folder, "Movuna-导出表格 #1.xls"),
    filters: [{ name: "Excel HTML 表格", extensions: ["xls"] }] } });
  const id = await chooser("导出表格");
  xdotool("mousemove", "--window", id, "300", "12", "click", "1");
  await new Promise((r) => setTimeout(r, 300)); // let the chooser draw before the picture
  screenshotScreen("picker-save.png");
  xdotool("key", "Return");
  assert.deepEqual(await answer, { ok: true, value: join(folder, "Movuna-导出表格 #1.xls") });
});

test("Escape cancels: the answer is null", async () => {
  const answer = invoke("plugin:dialog|open", { options: { title: "选择视频库要存放的位置", directory: true } });
  const id = await chooser("选择视频库要存放的位置");
  xdotool("mousemove", "--window", id, "300", "12", "click", "1");
  xdotool("key", "Escape");
  assert.deepEqual(await answer, { ok: true, value: null });
});

test("options of the wrong shape are refused with a sentence and show no chooser", async () => {
  assert.deepEqual(await invoke("plugin:dialog|open", { options: { multiple: "yes" } }),
    { ok: false, value: "文件选择参数无效：multiple 应为 true 或 false" });
});

test("the window's title follows the page's title", async () => {
  await driver.sessionRequest("POST", "/execute/sync", { script: "document.title = 'Movuna - 甲库 - 甲库.mvlb';", args: [] });
  await waitFor(() => {
    try {
      return xdotool("search", "--name", "^Movuna - 甲库 - 甲库\\.mvlb$");
    } catch {
      return null;
    }
  }, "the window title");
});

test("the application's page shows a file:// image and plays a file:// video", async () => {
  // The page's own address rule: every path segment percent-encoded.
  const url = (path) => "file://" + path.split("/").map(encodeURIComponent).join("/");
  const script = `const [imageUrl, videoUrl] = arguments; const done = arguments[arguments.length - 1];
    const img = document.createElement("img");
    img.id = "local-image";
    img.onerror = () => done({ error: "image" });
    img.onload = () => {
      const video = document.createElement("video");
      video.muted = true;
      video.onerror = () => done({ width: img.naturalWidth, error: "video " + (video.error && video.error.code) });
      video.onloadedmetadata = () => done({ width: img.naturalWidth, duration: video.duration, videoWidth: video.videoWidth });
      video.src = videoUrl;
      document.body.appendChild(video);
    };
    img.src = imageUrl;
    document.body.prepend(img);`;
  const result = await driver.sessionRequest("POST", "/execute/async", {
    script, args: [url(join(folder, "封面 #2?.png")), url(join(folder, clipName))] });
  assert.deepEqual(result, { width: 64, duration: 2, videoWidth: 320 });
  await new Promise((r) => setTimeout(r, 300));
  mkdirSync(artifacts, { recursive: true });
  writeFileSync(join(artifacts, "file-url-media.png"), await driver.screenshot());
});
