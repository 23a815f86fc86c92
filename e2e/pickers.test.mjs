// The dialog plugin's file pickers in the real application: the page calls "plugin:dialog|open" and
// "plugin:dialog|save" through its bridge and the desktop's own chooser answers, driven with xdotool as
// a person would (Ctrl+L, a typed path, Return; Escape to cancel). Also: the window follows the page's
// title, the application's page shows local images and plays local video from file:// addresses, and
// files dropped on the window reach the page with their paths.

import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath, pathToFileURL } from "node:url";
import { launcherPath } from "./speech.mjs";
import { Driver, typeText, waitFor } from "./webdriver.mjs";

const app = process.env.MOVUNA_APP;
const artifacts = join(dirname(fileURLToPath(import.meta.url)), "artifacts");
const root = mkdtempSync(join(tmpdir(), "movuna-e2e-pickers-"));
const home = join(root, "home");
// A folder and files whose names need care: spaces, "#", "%", Chinese.
const folder = join(root, "素材 #1");
const clipName = "甲 视频%1.mp4";
const dragSource = join(root, "drag-source");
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

// An X window found by its title (a chooser, the drag helper).
async function windowNamed(title) {
  return waitFor(() => {
    try {
      return xdotool("search", "--onlyvisible", "--name", `^${title}$`).split("\n")[0] || null;
    } catch {
      return null; // not mapped yet
    }
  }, `the window "${title}"`);
}

function screenshotScreen(name) {
  mkdirSync(artifacts, { recursive: true });
  execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "x11grab", "-video_size", "1920x1080", "-i", process.env.DISPLAY,
    "-frames:v", "1", join(artifacts, name)]);
}

// Gives the keyboard to a window; there is no window manager to do it on a click.
function focus(id) {
  xdotool("windowfocus", "--sync", id);
}

// Focuses the chooser, then types `path` into its location field and accepts.
async function typePath(title, path, screenshot) {
  const id = await windowNamed(title);
  focus(id);
  xdotool("key", "--clearmodifiers", "ctrl+l");
  typeText(path);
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
  execFileSync("sh", ["-c", `cc -o "${dragSource}" "${join(dirname(fileURLToPath(import.meta.url)), "drag-source.c")}" $(pkg-config --cflags --libs gtk+-3.0)`]);
  process.env.MOVUNA_USER_DATA_ROOT = join(root, "data");
  process.env.HOME = home;
  process.env.XDG_DATA_HOME = join(root, "xdg-data");
  process.env.XDG_CACHE_HOME = join(root, "xdg-cache");
  process.env.XDG_CONFIG_HOME = join(root, "xdg-config");
  driver = await Driver.start();
  await driver.newSession(launcherPath(app), ["--allow-webdriver-automation"]);
  await waitFor(async () => (await driver.sessionRequest("GET", "/title")).startsWith("Movuna"), "the page title");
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
  const id = await windowNamed("导出表格");
  focus(id);
  await new Promise((r) => setTimeout(r, 300)); // let the chooser draw before the picture
  screenshotScreen("picker-save.png");
  xdotool("key", "Return");
  assert.deepEqual(await answer, { ok: true, value: join(folder, "Movuna-导出表格 #1.xls") });
});

test("Escape cancels: the answer is null", async () => {
  const answer = invoke("plugin:dialog|open", { options: { title: "选择视频库要存放的位置", directory: true } });
  const id = await windowNamed("选择视频库要存放的位置");
  focus(id);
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
      const report = () => done({ width: img.naturalWidth, duration: video.duration, videoWidth: video.videoWidth });
      // A loaded machine may tell the duration before the picture's size, which a resize event then brings.
      video.onloadedmetadata = () => video.videoWidth > 0 ? report() : video.addEventListener("resize", report, { once: true });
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
  // The probes leave the page as it was: the drop tests aim at the middle of the application's page.
  await driver.sessionRequest("POST", "/execute/sync", {
    script: `document.getElementById("local-image")?.remove(); document.querySelectorAll("body > video").forEach((v) => v.remove());`,
    args: [] });
});

// Drags from the helper window (top left corner) onto the middle of the main window.
async function dragOntoMainWindow(helperArgs) {
  const source = spawn(dragSource, helperArgs, { stdio: "ignore" });
  try {
    await windowNamed("drag-source");
    const geometry = xdotool("search", "--onlyvisible", "--name", "^Movuna", "getwindowgeometry", "--shell");
    const value = (key) => Number(geometry.match(new RegExp(`^${key}=(\\d+)`, "m"))[1]);
    const [x, y] = [value("X") + Math.floor(value("WIDTH") / 2), value("Y") + Math.floor(value("HEIGHT") / 2)];
    xdotool("mousemove", "100", "100", "mousedown", "1");
    for (const [mx, my] of [[110, 110], [130, 130], [200, 200], [x - 40, y - 40], [x - 10, y - 10], [x, y]]) {
      xdotool("mousemove", String(mx), String(my));
      await new Promise((r) => setTimeout(r, 150));
    }
    xdotool("mouseup", "1");
  } finally {
    await new Promise((r) => setTimeout(r, 300));
    source.kill();
  }
}

test("a file dropped on the window reaches the page with its local path; text brings none", async () => {
  await driver.sessionRequest("POST", "/execute/sync", { script: `window.__drops = [];
    const previous = window.__movunaReceiveEvent;
    window.__movunaReceiveEvent = (name, payload) => {
      if (name === "movuna-file-drop") window.__drops.push(payload);
      if (previous) previous(name, payload);
    };`, args: [] });
  const drops = () => driver.sessionRequest("POST", "/execute/sync", { script: "return window.__drops;", args: [] });
  const clip = join(folder, clipName);
  await dragOntoMainWindow([pathToFileURL(clip).href, "https://example.invalid/a.mp4"]);
  await waitFor(async () => (await drops()).length === 1, "the drop event");
  assert.deepEqual(await drops(), [{ paths: [clip] }]);
  screenshotScreen("file-drop.png");
  // The view stays on the application's page instead of showing the dropped file.
  assert.equal(await driver.sessionRequest("GET", "/url"), "movuna-app://localhost/index.html");

  // A page takes other drops only where it says so, as the workspace's drop area does.
  await driver.sessionRequest("POST", "/execute/sync", { script: `
    document.addEventListener("dragover", (event) => event.preventDefault());
    document.addEventListener("drop", (event) => event.preventDefault());`, args: [] });
  await dragOntoMainWindow(["--text", "只是一段文字"]);
  await waitFor(async () => (await drops()).length === 2, "the second drop event");
  assert.deepEqual((await drops())[1], { paths: [] });
});
