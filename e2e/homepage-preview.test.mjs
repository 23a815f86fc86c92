// 主页识别 in the preferences window, in the real application: a pasted share text with a Douyin
// creator's homepage link is listed through yt-dlp into the work selection dialog, and the checked works
// become download tasks. yt-dlp is a stand-in the test writes into the user-data "bin" folder: it notes its
// arguments and prints the flat playlist of two works, so nothing leaves the machine.

import assert from "node:assert/strict";
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { decodePng, distinctColours } from "./png.mjs";
import { writeOpenLibraryState } from "./record-library.mjs";
import { launcherPath } from "./speech.mjs";
import { Driver, dropProxyEnvironment, readJson, waitFor, xdotool } from "./webdriver.mjs";

const app = process.env.MOVUNA_APP;
const home = mkdtempSync(join(tmpdir(), "movuna-e2e-homepage-"));
const root = join(home, "data");
const library = join(root, "lib");
// The user-data root's own "bin" folder, where the listing looks for yt-dlp first.
const tools = join(root, "bin");
const argsFile = join(home, "ytdlp-args.txt");
const Homepage = "https://www.douyin.com/user/MS4wLjABAAAAe2eCreator";
const Works = ["7300000000000000101", "7300000000000000102"];
let driver;
let mainHandle;

dropProxyEnvironment();

const readState = () => readJson(join(root, "state.json"));

// Painting lags the DOM, and a window just brought forward is painted late: the picture is taken once
// two shots in a row agree.
async function screenshot(name) {
  let png;
  let previous;
  await waitFor(async () => {
    previous = png;
    png = await driver.screenshot();
    return distinctColours(decodePng(png)) > 20 && previous?.equals(png) ? true : null;
  }, "the window to be painted");
  const artifacts = join(dirname(fileURLToPath(import.meta.url)), "artifacts");
  mkdirSync(artifacts, { recursive: true });
  writeFileSync(join(artifacts, name), png);
}

function script(source, args = []) {
  return driver.sessionRequest("POST", "/execute/sync", { script: source, args });
}

before(async () => {
  mkdirSync(tools, { recursive: true });
  const playlist = {
    uploader: "测试博主",
    entries: Works.map((id, i) => ({ id, url: `https://www.douyin.com/video/${id}`, title: `作品 ${i + 1}`, upload_date: "20240501" })),
  };
  writeFileSync(join(home, "playlist.json"), JSON.stringify(playlist));
  writeFileSync(join(tools, "yt-dlp"), `#!/bin/sh
case "$1" in --version) echo 2099.01.01; exit 0;; esac
printf '%s\\n' "$*" >> '${argsFile}'
cat '${join(home, "playlist.json")}'
`);
  chmodSync(join(tools, "yt-dlp"), 0o755);
  writeOpenLibraryState(root, library, { settings: { userDataRootPath: root } });
  Object.assign(process.env, { HOME: home, MOVUNA_USER_DATA_ROOT: root, XDG_DATA_HOME: join(home, "xdg-data"), XDG_CACHE_HOME: join(home, "xdg-cache") });
  driver = await Driver.start();
  await driver.newSession(launcherPath(app), ["--allow-webdriver-automation"]);
  await waitFor(async () => (await driver.title()).startsWith("Movuna - lib - "), "the page title");
  mainHandle = await driver.sessionRequest("GET", "/window");
});

after(async () => {
  await driver?.stop();
  rmSync(home, { recursive: true, force: true });
});

test("a pasted homepage share text opens the work selection dialog, whose works become tasks", async () => {
  const main = xdotool("search", "--onlyvisible", "--name", "^Movuna - lib").split("\n")[0];
  xdotool("windowfocus", "--sync", main);
  xdotool("key", "--clearmodifiers", "ctrl+comma");
  const prefs = await waitFor(async () => (await driver.sessionRequest("GET", "/window/handles")).find((h) => h !== mainHandle),
    "the preferences window");
  await driver.sessionRequest("POST", "/window", { handle: prefs });
  await driver.click(await waitFor(() => driver.find("[data-testid='prefs-section-creator']"), "the 主页识别 section"));
  const box = await waitFor(() => driver.find("input[aria-label='博主主页链接或分享文案']"), "the homepage box");
  await driver.fill(box, `长按复制此条消息，打开抖音搜索，查看TA的更多作品。 ${Homepage}?from=share`);
  await driver.click(await driver.findButton("识别主页"));

  const dialog = await waitFor(() => driver.find("[role='dialog']"), "the selection dialog", 60000).catch(async (error) => {
    const status = await script("return document.querySelector(\"[data-testid='prefs-status']\")?.textContent ?? null;");
    let runs = "none";
    try {
      runs = readFileSync(argsFile, "utf8");
    } catch {
      // yt-dlp never ran
    }
    throw new Error(`${error.message}; the status line reads ${JSON.stringify(status)}; yt-dlp runs: ${runs}`);
  });
  const text = await script("return arguments[0].innerText;", [{ "element-6066-11e4-a52e-4f735466cecf": dialog }]);
  assert.ok(text.includes("选择要下载的主页作品"), text);
  assert.ok(text.includes("作品 1") && text.includes("作品 2"), text);
  const runs = readFileSync(argsFile, "utf8").trim().split("\n");
  assert.ok(runs[0].includes("--flat-playlist") && runs[0].includes(Homepage), runs[0]);
  await screenshot("homepage-preview-dialog.png");

  await driver.click(await driver.findButton("加入下载（2）"));
  await waitFor(() => (Works.every((id) => readState()?.downloadTaskHistory?.some((task) => task.link.includes(id))) ? true : null),
    "the two works as download tasks", 30000);
  await waitFor(async () => (await script("return document.querySelector(\"[role='dialog']\") === null;")) || null, "the dialog closed");
});
