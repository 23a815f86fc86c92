// The library workspace in the real window: the welcome screen, creating a library through the system
// folder picker and the naming dialog, library files, import, the task-centre count of a running
// download, the layout kept over a restart, the switch guard, a stale recent library and a damaged
// library opened read only. One application serves the cases until the restart the layout case needs.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { randomUUID } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { basename, dirname, join } from "node:path";
import { after, before, test } from "node:test";
import { launcherPath } from "./speech.mjs";
import { Driver, answerPicker, dropProxyEnvironment, pickerShown, readJson, saveScreenshot, waitFor, xdotool } from "./webdriver.mjs";

const app = process.env.MOVUNA_APP;
const root = mkdtempSync(join(tmpdir(), "movuna-e2e-workspace-"));
const dataRoot = join(root, "data");
const places = join(root, "places");
const statePath = join(dataRoot, "state.json");
let driver;
let server;
let base;

dropProxyEnvironment();

// The first transfer of "/paced.mp4" sends a part of the file and then holds the connection open, so
// the download stays running while the page is looked at.
let clip;
function serve(request, response) {
  response.writeHead(200, { "content-type": "video/mp4", "content-length": clip.length });
  if (request.url === "/paced.mp4") response.write(clip.subarray(0, Math.floor(clip.length / 4)));
  else response.end(clip);
}

async function start() {
  driver = await Driver.start();
  await driver.newSession(launcherPath(app), ["--allow-webdriver-automation"]);
  await waitFor(async () => (await driver.title()).startsWith("Movuna - "), "the page title");
}

async function stop() {
  await driver?.stop();
  driver = null;
}

function readState() {
  return readJson(statePath);
}

// Replaces state.json whole, as a save does.
function writeState(value) {
  writeFileSync(`${statePath}.tmp`, JSON.stringify(value, null, 2));
  renameSync(`${statePath}.tmp`, statePath);
}

// One command through the page's bridge; answers the value or fails with the refusal.
function invoke(cmd, args = {}) {
  return driver.invokeOk(cmd, args);
}

function statusLine() {
  return driver.statusLine();
}

async function waitForStatus(expected, budget = 20000) {
  return waitFor(async () => ((await statusLine()) === expected ? true : null), `the status line "${expected}"`, budget);
}

async function waitForText(css, expected, budget = 20000) {
  return waitFor(async () => ((await driver.text(await driver.find(css))) === expected ? true : null), `${css} = "${expected}"`, budget);
}

async function clickButton(label) {
  await driver.click(await waitFor(() => driver.findButton(label), `the button "${label}"`));
}

async function enabled(element) {
  return driver.sessionRequest("GET", `/element/${element}/enabled`);
}

async function waitForAlert(what) {
  return waitFor(async () => await driver.alertText(), what);
}

// The GTK file chooser, driven like a person would: found by its title, given the keyboard (there is
// no window manager to do that on a click), Ctrl+L, the path typed, Return (answerPicker), or Escape to
// cancel, only while the chooser has the keyboard.
async function cancelPicker(title) {
  const id = await waitFor(() => pickerShown(title), `the picker "${title}"`);
  xdotool("windowfocus", "--sync", id);
  await waitFor(() => {
    if (!pickerShown(title)) return true;
    if (xdotool("getwindowfocus") === id) xdotool("key", "Escape");
    return null;
  }, `the picker "${title}" to close`);
}

before(async () => {
  assert.ok(app, "MOVUNA_APP must name the built application");
  mkdirSync(places, { recursive: true });
  const clipPath = join(root, "clip.mp4");
  execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=duration=2:size=320x240:rate=25",
    "-f", "lavfi", "-i", "sine=duration=2", "-shortest", "-pix_fmt", "yuv420p", clipPath]);
  clip = readFileSync(clipPath);
  server = createServer(serve);
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  base = `http://127.0.0.1:${server.address().port}`;
  // Everything the web view keeps (local storage included) stays inside this run's folder.
  process.env.MOVUNA_USER_DATA_ROOT = dataRoot;
  process.env.XDG_DATA_HOME = join(root, "xdg-data");
  process.env.XDG_CACHE_HOME = join(root, "xdg-cache");
  process.env.XDG_CONFIG_HOME = join(root, "xdg-config");
  // Pickers without a folder of their own open in the home folder: this run's.
  process.env.HOME = join(root, "home");
  mkdirSync(process.env.HOME, { recursive: true });
  await start();
});

after(async () => {
  await stop();
  server?.closeAllConnections?.();
  server?.close();
  rmSync(root, { recursive: true, force: true });
});

test("the welcome screen explains libraries", async () => {
  assert.equal(await driver.title(), "Movuna - 未打开视频库");
  assert.equal(await driver.text(await driver.find("h1")), "Movuna");
  const body = await driver.text(await driver.find("body"));
  for (const line of [
    "Movuna 视频库",
    "最近视频库",
    "还没有最近视频库，先创建一个新的 Movuna 视频库，或打开已有视频库。",
    "先设置一个视频库，视频、文稿、字幕、附件、视频首帧、封面图和 Movuna 文件都会统一保存在视频库里。",
    "在指定文件夹下创建新的 Movuna 视频库，自动生成“视频下载与文稿”“附件”“视频首帧”“封面图”和 .mvlb Movuna 文件。",
    "打开已有视频库文件夹，或打开别人发来的 .mvlb / .movunadb Movuna 文件。",
    "视频库中会包含：视频下载与文稿、附件、视频首帧、封面图、Movuna 文件（.mvlb）。",
  ]) {
    assert.ok(body.includes(line), `missing: ${line}`);
  }
  await saveScreenshot(driver, "workspace-welcome.png");
});

let libraryA;

test("a library is created through the folder picker and the naming dialog", async () => {
  await clickButton("创建视频库");
  await cancelPicker("选择视频库要存放的位置");
  await waitForStatus("已取消：选择视频库位置");

  await clickButton("创建视频库");
  await answerPicker("选择视频库要存放的位置", places);
  const input = await waitFor(() => driver.find('input[aria-label="视频库名称"]'), "the naming dialog");
  assert.equal(await driver.text(await driver.findXPath("//h2[normalize-space(.)='给视频库起个名字']")), "给视频库起个名字");
  await driver.sessionRequest("POST", `/element/${input}/clear`, {});
  await driver.sendKeys(input, "甲库\uE007"); // Enter
  await waitForText('[data-testid="library-name"]', "当前视频库：甲库");
  libraryA = readState().activeLibrary;
  assert.equal(libraryA.rootPath, join(places, "甲库"));
  assert.equal(await driver.text(await driver.find('[data-testid="naming-mode"]')), "自动命名");
  await waitFor(async () => (await driver.title()) === `Movuna - 甲库 - ${basename(libraryA.databasePath)}`, "the window title");
  await saveScreenshot(driver, "workspace-library.png");
});

test("＋ 新建 Movuna 文件 adds a library file to the open library", async () => {
  await clickButton("＋ 新建 Movuna 文件");
  assert.equal(await waitForAlert("the file-name prompt"), "在“甲库”中创建一个空白 Movuna 文件。请输入文件名：");
  await driver.sendAlertText("乙文件");
  await driver.acceptAlert();
  const opened = await waitFor(() => {
    const library = readState()?.activeLibrary;
    return library && basename(library.databasePath).startsWith("乙文件") ? library : null;
  }, "the new file opened");
  assert.equal(dirname(opened.databasePath), libraryA.rootPath);
  await waitFor(async () => (await driver.title()) === `Movuna - 甲库 - ${basename(opened.databasePath)}` || null, "the title naming the new file");
  libraryA = opened;
});

test("导入本地视频 imports the picked file and the screen stays usable", async () => {
  const video = join(root, "import.mp4"); // typed by xdotool: ASCII, which it never drops
  writeFileSync(video, clip);
  await clickButton("导入本地视频");
  await answerPicker("导入本地视频", video);
  await waitForStatus("本地导入完成：成功 1，跳过 0，转写入队 0，OCR 入队 0，失败 0", 60000);
  assert.equal(await enabled(await driver.findButton("导入本地视频")), true);
  await driver.click(await driver.find('[data-testid="tab-trash"]'));
  await waitFor(() => driver.find('[data-testid="trash-view"]'), "the trash tab");
  await driver.click(await driver.find('[data-testid="tab-completed"]'));
});

test("a running download shows in the task centre's count without a reload", async () => {
  await invoke("add_download_task", { link: `${base}/paced.mp4` });
  await waitForText('[data-testid="tab-tasks"]', "任务中心1", 60000);
  await saveScreenshot(driver, "workspace-running-download.png");
  await invoke("pause_all_download_tasks");
  await waitForText('[data-testid="tab-tasks"]', "任务中心", 30000);
});

test("the chosen layout survives a restart", async () => {
  await clickButton("左右布局");
  await waitFor(() => readState()?.settings?.workspaceContentLayoutMode === "horizontal" || null, "the saved layout");
  await stop();
  await start();
  await waitForText('[data-testid="library-name"]', "当前视频库：甲库");
  const pressed = await driver.findXPath("//button[normalize-space(.)='左右布局']");
  assert.equal(await driver.sessionRequest("GET", `/element/${pressed}/attribute/aria-pressed`), "true");
});

// Opens the first library again through the bridge. Leaving a library saves it, and a save may give
// its file a new name: the recent list follows it.
async function reopenFirstLibrary() {
  const entry = readState().recentRepositories.find((r) => r.rootPath === libraryA.rootPath);
  libraryA = (await invoke("open_video_library", { path: entry.databasePath })).activeLibrary;
}

async function openRecentFromSideCard(name) {
  const toggle = await driver.find('[data-testid="recent-toggle"]');
  if ((await driver.text(toggle)) === "切换") await driver.click(toggle);
  const row = await waitFor(
    () => driver.findXPath(`//li[contains(@class,'recent__item')][span[normalize-space(.)='${name}']]//button[normalize-space(.)='切换']`),
    `the recent entry ${name}`,
  );
  await driver.click(row);
}

test("switching libraries asks first while two tasks run, and pauses them when accepted", async () => {
  // A second library to switch to, then back to the first.
  await invoke("create_video_library", { parentDir: places, name: "乙库" });
  await reopenFirstLibrary();
  const running = [randomUUID(), randomUUID()];
  const current = readState();
  current.downloadTaskHistory = running.map((id, i) => ({
    id, link: `https://v.example.com/video/${i}`, stateRaw: "downloading", progress: 0.3, sequenceNumber: i + 1,
  }));
  writeState(current);
  // The page is asked for the outside change as its poll would ask.
  await waitFor(async () => {
    await driver.askPageForState();
    return (await driver.text(await driver.find('[data-testid="tab-tasks"]'))) === "任务中心2" ? true : null;
  }, "the task centre's count of 2", 30000);

  await openRecentFromSideCard("乙库");
  assert.equal(await waitForAlert("the switch question"), "当前还有 2 个任务正在进行。切换最近视频库会先停止这些任务并保留记录，是否继续？");
  await driver.dismissAlert();
  await waitFor(async () => (await driver.findButton("切换")) && true, "the screen after declining");
  assert.equal(readState().activeLibrary.rootPath, libraryA.rootPath);
  assert.deepEqual(readState().downloadTaskHistory.map((t) => t.stateRaw), ["downloading", "downloading"]);
  assert.equal(await driver.text(await driver.find('[data-testid="library-name"]')), "当前视频库：甲库");

  await driver.click(await driver.findXPath(
    "//li[contains(@class,'recent__item')][span[normalize-space(.)='乙库']]//button[normalize-space(.)='切换']"));
  await waitForAlert("the switch question again");
  await driver.acceptAlert();
  await waitForText('[data-testid="library-name"]', "当前视频库：乙库");
  // The tasks of the library left were paused before it was left.
  await reopenFirstLibrary();
  const paused = readState().downloadTaskHistory.filter((t) => running.includes(t.id)).map((t) => t.stateRaw);
  assert.deepEqual(paused, ["paused", "paused"]);
});

test("a recent library whose folder was removed can be kept or removed from the list", async () => {
  const gone = await invoke("create_video_library", { parentDir: places, name: "丙库" });
  await reopenFirstLibrary();
  rmSync(gone.activeLibrary.rootPath, { recursive: true, force: true });
  await waitForText('[data-testid="library-name"]', "当前视频库：甲库");

  await openRecentFromSideCard("丙库");
  const question = await waitForAlert("the removal question");
  assert.ok(question.startsWith("最近视频库打开失败："), question);
  assert.ok(question.endsWith("路径可能已经失效。是否从最近列表移除“丙库”？"), question);
  await driver.dismissAlert();
  await waitFor(() => readState()?.recentRepositories?.some((r) => r.rootPath === gone.activeLibrary.rootPath) || null, "the entry kept");

  await driver.click(await driver.findXPath(
    "//li[contains(@class,'recent__item')][span[normalize-space(.)='丙库']]//button[normalize-space(.)='切换']"));
  await waitForAlert("the removal question again");
  await driver.acceptAlert();
  await waitForStatus("已移除失效最近视频库：丙库");
  assert.equal(readState().recentRepositories.some((r) => r.rootPath === gone.activeLibrary.rootPath), false);
});

test("a damaged library opens read only with its changing actions disabled", async () => {
  // Two saves: the second keeps the first file as the last-good copy.
  await invoke("save_video_library");
  const saved = (await invoke("save_video_library")).activeLibrary;
  await invoke("create_video_library", { parentDir: places, name: "丁库" });
  writeFileSync(saved.databasePath, "{ damaged");
  assert.ok(existsSync(saved.databasePath));

  await openRecentFromSideCard("甲库");
  await waitFor(async () => (await driver.text(await driver.find(".strip"))).includes("只读") || null, "the read-only mark");
  assert.equal(readState().openMode, "recoveredLastGoodReadOnly");
  for (const label of ["＋ 新建 Movuna 文件", "导入本地视频", "扫描视频库"]) {
    assert.equal(await enabled(await driver.findButton(label)), false, label);
  }
  assert.equal(await enabled(await driver.find('[data-testid="database-file-name"]')), false);
  assert.equal(readFileSync(saved.databasePath, "utf8"), "{ damaged");
  await saveScreenshot(driver, "workspace-read-only.png");
});
