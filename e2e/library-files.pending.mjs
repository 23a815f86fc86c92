// Library files from elsewhere, in the real window: a portable file with embedded covers looked at
// through "仅查看数据" from the welcome screen and left byte for byte as it was, the same file turned
// into a library with its videos relinked by copy, "从 Movuna 文件追加" with a library file and a table,
// and the user-data folder moved through the command bridge and used after a restart.
//
// The portable file comes from another installation of the application: a first run makes a library of
// three clips, and its library file gets the covers embedded as a portable export carries them. The
// remaining cases share the second run; the last one restarts it.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, renameSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { Driver, dropProxyEnvironment, readJson, saveScreenshot, waitFor } from "./webdriver.mjs";

const app = process.env.MOVUNA_APP;
const root = mkdtempSync(join(tmpdir(), "movuna-e2e-files-"));
const dataRoot = join(root, "xdg-data", "MovunaData");
const statePath = () => join(dataRoot, "state.json");
const elsewhere = join(root, "elsewhere");
const portable = join(elsewhere, "别人的库.mvlb");
const clips = join(root, "clips");
let driver;
let otherLibrary;

dropProxyEnvironment();

async function invoke(cmd, args = {}) {
  const envelope = await driver.invoke(cmd, args);
  assert.equal(envelope.ok, true, `${cmd}: ${JSON.stringify(envelope.value)}`);
  return envelope.value;
}

async function statusLine() {
  return driver.text(await driver.find('[data-testid="status-line"]'));
}

async function waitForStatus(expected, budget = 60000) {
  let last = "";
  try {
    return await waitFor(async () => ((last = await statusLine()) === expected ? true : null), `the status line "${expected}"`, budget);
  } catch (error) {
    throw new Error(`${error.message} (it says "${last}")`);
  }
}

async function clickButton(label) {
  await driver.click(await waitFor(() => driver.findButton(label), `the button "${label}"`));
}

async function menuItem(menu, label) {
  await clickButton(menu);
  const item = await waitFor(() => driver.findXPath(`//*[@role='menuitem'][normalize-space(.)='${label}']`), `the menu item "${label}"`);
  await driver.click(item);
}

async function answerAlert(expectIncludes, accept = true, text = null) {
  const shown = await waitFor(async () => await driver.alertText(), "a dialog of the page");
  for (const part of expectIncludes) assert.ok(shown.includes(part), `"${shown}" lacks "${part}"`);
  if (text !== null) await driver.sendAlertText(text);
  if (accept) await driver.acceptAlert();
  else await driver.dismissAlert();
}

function xdotool(...args) {
  return execFileSync("xdotool", args, { encoding: "utf8", timeout: 20000 }).trim();
}

function pickerShown(title) {
  try {
    return xdotool("search", "--onlyvisible", "--name", `^${title}$`).split("\n")[0] || null;
  } catch {
    return null;
  }
}

async function answerPicker(title, path) {
  const id = await waitFor(() => pickerShown(title), `the picker "${title}"`);
  xdotool("windowfocus", "--sync", id);
  xdotool("key", "--clearmodifiers", "ctrl+l");
  xdotool("type", "--delay", "100", path);
  xdotool("key", "Return");
}

function setEnvironment(name) {
  delete process.env.MOVUNA_USER_DATA_ROOT; // the pointer file of a moved folder must be able to act
  process.env.XDG_DATA_HOME = join(root, name === "main" ? "xdg-data" : `${name}-data`);
  process.env.XDG_CACHE_HOME = join(root, `${name}-cache`);
  process.env.XDG_CONFIG_HOME = join(root, `${name}-config`);
  process.env.HOME = join(root, `${name}-home`);
  mkdirSync(process.env.HOME, { recursive: true });
}

async function launch() {
  driver = await Driver.start();
  await driver.newSession(app, ["--allow-webdriver-automation"]);
  await waitFor(async () => (await driver.title()).startsWith("Movuna - "), "the page title");
}

function makeClip(path, seconds) {
  execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", `testsrc=duration=${seconds}:size=320x240:rate=25`,
    "-f", "lavfi", "-i", `sine=duration=${seconds}`, "-shortest", "-pix_fmt", "yuv420p", path]);
}

function fileFacts(path) {
  return { bytes: readFileSync(path).toString("base64"), mtime: statSync(path).mtimeMs };
}

before(async () => {
  assert.ok(app, "MOVUNA_APP must name the built application");
  mkdirSync(clips, { recursive: true });
  mkdirSync(elsewhere, { recursive: true });
  ["a", "b", "c"].forEach((name, i) => makeClip(join(clips, `${name}.mp4`), 2 + i));
  const cover = join(root, "cover.jpg");
  execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=96x72", "-frames:v", "1", "-q:v", "20", cover]);

  // Another installation makes the library the file comes from.
  setEnvironment("other");
  await launch();
  mkdirSync(join(root, "other-places"), { recursive: true });
  otherLibrary = (await invoke("create_video_library", { parentDir: join(root, "other-places"), name: "别人的库" })).activeLibrary;
  const imported = await invoke("import_local_videos", { paths: ["a", "b", "c"].map((n) => join(clips, `${n}.mp4`)) });
  assert.equal(imported.videos.length, 3);
  // The save names the file after its records ("…-3条-…"): read the path it answers.
  const saved = await invoke("save_video_library");
  await driver.stop();

  // Its file as a portable export carries it: compressed covers embedded for every task, links set.
  const text = JSON.parse(readFileSync(saved.activeLibrary.databasePath, "utf8"));
  text.packagePurpose = "portableExport";
  const covers = {};
  for (const task of text.state.downloadTaskHistory) covers[task.id] = { fileExtension: "jpg", mimeType: "image/jpeg", base64Data: readFileSync(cover).toString("base64") };
  text.coverAssetsByTaskID = covers;
  text.state.videos.forEach((video, i) => (video.link = `https://v.example/${i + 1}`));
  writeFileSync(portable, JSON.stringify(text, null, 2));

  setEnvironment("main");
  await launch();
});

after(async () => {
  await driver?.stop();
  rmSync(root, { recursive: true, force: true });
});

test("仅查看数据 shows a portable file read only with its covers from the cache folder", async () => {
  const before = fileFacts(portable);
  await clickButton("打开 Movuna 文件");
  await answerPicker("打开 Movuna 文件", portable);
  await clickButton("仅查看数据");
  await waitFor(async () => ((await statusLine()).startsWith("已只读打开独立 Movuna 文件：") ? true : null), "the read-only status");
  const state = readJson(statePath());
  assert.equal(state.openMode, "standaloneReadOnlyDatabase");
  assert.equal(state.standaloneDatabaseSummaryText, "共 3 条记录，已链接 3 条，缺失视频 0 条。");
  const cache = join(dataRoot, "cache", "StandaloneDatabases");
  for (const video of state.videos) {
    assert.ok(video.postCoverPath.startsWith(cache), `${video.fileName}: ${video.postCoverPath}`);
    assert.ok(existsSync(video.postCoverPath));
  }
  assert.deepEqual(readdirSync(elsewhere).sort(), ["别人的库.mvlb"]);
  await saveScreenshot(driver, "library-files-read-only.png");

  const save = await driver.invoke("save_video_library", {});
  assert.equal(save.ok, false);
  const imported = await driver.invoke("import_local_videos", { paths: [join(clips, "a.mp4")] });
  assert.equal(imported.ok, false);
  assert.equal(fileFacts(portable).bytes, before.bytes);
  assert.equal(fileFacts(portable).mtime, before.mtime);
});

test("重新链接视频并转为视频库 with copy finds every video", async () => {
  const before = fileFacts(portable);
  // The videos are gone from where the file says they are.
  const material = join(root, "material");
  renameSync(join(otherLibrary.rootPath, "视频下载与文稿"), material);
  const target = join(root, "converted");
  mkdirSync(target, { recursive: true });

  await clickButton("打开 Movuna 文件");
  await answerPicker("打开 Movuna 文件", portable);
  await clickButton("重新链接视频并转为视频库");
  await answerPicker("选择要转入的视频库文件夹", target);
  await answerPicker("选择包含视频素材的文件夹", material);
  await answerAlert([], true, "copy");
  await waitFor(async () => ((await statusLine()).includes("独立 Movuna 文件重链后自动补全视频首帧") || (await statusLine()) === "独立 Movuna 文件已转为视频库" ? true : null),
    "the conversion to finish");
  const state = readJson(statePath());
  assert.equal(state.openMode, "repository");
  assert.equal(state.activeLibrary.databasePath, join(target, "别人的库.mvlb"));
  assert.equal(state.videos.length, 3);
  for (const video of state.videos) {
    assert.ok(video.downloadedVideoPath.startsWith(join(target, "视频下载与文稿")), video.downloadedVideoPath);
    assert.ok(existsSync(video.downloadedVideoPath));
  }
  assert.equal(fileFacts(portable).bytes, before.bytes);
  await saveScreenshot(driver, "library-files-converted.png");
});

test("从 Movuna 文件追加 counts a library file with one record present, then a table", async () => {
  mkdirSync(join(root, "places"), { recursive: true });
  await invoke("create_video_library", { parentDir: join(root, "places"), name: "追加目标" });
  const first = join(root, "first.csv");
  writeFileSync(first, "标题,平台,链接\n已有,抖音,https://v.example/2\n");
  await invoke("append_movuna_file_to_active_library", { path: first });

  await menuItem("视频库", "从 Movuna 文件追加");
  await answerPicker("从 Movuna 文件追加", portable);
  await answerAlert(["别人的库.mvlb", "不会清空现有记录"]);
  await waitForStatus("追加完成：读取 3 条，成功 2 条，重复 1 条，失败/无效 0 条；迁移封面 3 个、文稿 0 个，资源失败 0 个");

  const table = join(root, "more.csv");
  writeFileSync(table, "标题,平台,链接\n新的,抖音,https://v.example/9\n重复,抖音,https://v.example/1\n");
  await menuItem("视频库", "从 Movuna 文件追加");
  await answerPicker("从 Movuna 文件追加", table);
  await answerAlert(["more.csv"]);
  await waitForStatus("追加完成：读取 2 条，成功 1 条，重复 1 条，失败/无效 0 条；迁移封面 0 个、文稿 0 个，资源失败 0 个");
  assert.equal(readJson(statePath()).videos.length, 4);
  await saveScreenshot(driver, "library-files-appended.png");
});

test("migrate_user_data_root moves the data and the restarted app uses the new folder", async () => {
  const target = join(root, "moved-data");
  const defaultRoot = await invoke("get_default_user_data_root");
  assert.equal(defaultRoot, dataRoot);
  const state = await invoke("migrate_user_data_root", { targetDir: target });
  assert.equal(state.statusText, `用户数据已迁移到：${target}`);
  assert.equal(readJson(join(dataRoot, "user-data-root.json")) !== null, true);
  assert.ok(readFileSync(join(dataRoot, "user-data-root.json"), "utf8").includes(target));
  assert.ok(existsSync(join(target, "state.json")));
  assert.ok(readdirSync(dataRoot).some((name) => /^state\.before-migration-\d{8}\.json$/.test(name)));
  assert.equal(statSync(join(target, "state.json")).mode & 0o777, 0o600);
  const oldState = readFileSync(statePath(), "utf8");

  await driver.stop();
  await launch();
  const reloaded = await invoke("load_app_state");
  assert.equal(reloaded.activeLibrary.displayName, "追加目标");
  assert.equal(reloaded.settings.userDataRootPath, target);
  await invoke("save_video_library");
  assert.equal(readFileSync(statePath(), "utf8"), oldState, "the old folder is left as it was");
  assert.ok(readJson(join(target, "state.json")).statusText.length > 0);
});
