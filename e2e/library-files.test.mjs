// Library files from elsewhere, in the real window: a portable file with embedded covers looked at
// through "仅查看数据" from the welcome screen and left byte for byte as it was, the same file turned
// into a library with its videos relinked by copy, "从 Movuna 文件追加" with a library file and a table,
// and the user-data folder moved through the command bridge and used after a restart.
//
// The portable file comes from another installation of the application: a first run makes a library of
// three clips, and its library file gets the covers embedded as a portable export carries them. Its
// videos then move away, as they are on another computer: a file whose videos are all found would
// open straight as a library, without the choice. The remaining cases share the second run; the last
// one restarts it.

import assert from "node:assert/strict";
import { execFile, execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, renameSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { promisify } from "node:util";
import { Driver, answerPicker, dropProxyEnvironment, readJson, saveScreenshot, waitFor } from "./webdriver.mjs";

const app = process.env.MOVUNA_APP;
const root = mkdtempSync(join(tmpdir(), "movuna-e2e-files-"));
const dataRoot = join(root, "xdg-data", "MovunaData");
let currentRoot = dataRoot; // the moved folder once the last cases have moved it
const statePath = () => join(currentRoot, "state.json");
const elsewhere = join(root, "elsewhere");
const portable = join(elsewhere, "别人的库.mvlb");
const clips = join(root, "clips");
const material = join(root, "material");
let driver;
let otherLibrary;

dropProxyEnvironment();

function invoke(cmd, args = {}) {
  return driver.invokeOk(cmd, args);
}

function statusLine() {
  return driver.statusLine();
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
  let button;
  try {
    button = await waitFor(() => driver.findButton(label), `the button "${label}"`);
  } catch (error) {
    await saveScreenshot(driver, "library-files-missing-button.png");
    throw new Error(`${error.message} (the status line says "${await statusLine()}")`);
  }
  await driver.click(button);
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

function setEnvironment(name) {
  delete process.env.MOVUNA_USER_DATA_ROOT; // the pointer file of a moved folder must be able to act
  process.env.XDG_DATA_HOME = join(root, name === "main" ? "xdg-data" : `${name}-data`);
  process.env.XDG_CACHE_HOME = join(root, `${name}-cache`);
  process.env.XDG_CONFIG_HOME = join(root, `${name}-config`);
  process.env.HOME = join(root, `${name}-home`);
  mkdirSync(process.env.HOME, { recursive: true });
}

// The other installation only makes a library through commands: its status line is never read, so its
// start does not wait for the update check.
async function launch({ settleUpdateCheck = true } = {}) {
  driver = await Driver.start();
  await driver.newSession(app, ["--allow-webdriver-automation"], { settleUpdateCheck });
  await waitFor(async () => (await driver.title()).startsWith("Movuna - "), "the page title");
}

function makeClip(path, seconds) {
  return promisify(execFile)("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", `testsrc=duration=${seconds}:size=320x240:rate=25`,
    "-f", "lavfi", "-i", `sine=duration=${seconds}`, "-shortest", "-pix_fmt", "yuv420p", path]);
}

// A library file of the experimental 2.1 layout with three tasks: a speech transcript with segments,
// SRT cues, two creative documents and one embedded cover.
function v21Document(coverBytes) {
  const ext = {};
  const task = (id, number, title, extra = {}) => ({
    id, state: "completed", sequence: { date: "20260105", number }, createdAt: "2026-01-05T08:00:00+08:00",
    completedAt: "2026-01-05T09:00:00+08:00", link: `https://v.example/v21/${number}`, sourcePlatform: "抖音",
    media: { fileName: `候选${number}.mp4`, relativePath: `视频下载与文稿/候选${number}.mp4`, durationSeconds: 12.5, extensions: ext },
    transcripts: { schema: "movuna.transcripts.v2.1-candidate", creativeTranscripts: [], extensions: ext },
    metadata: { authorNickname: "候选作者", publishText: `${title}\n第二行说明`, extensions: ext },
    cover: { extensions: ext }, classification: { customFields: {}, extensions: ext }, runtime: { extensions: ext },
    attachments: [], extensions: ext, ...extra,
  });
  const tasks = [
    task("0f8fad5b-d9cb-469f-a165-70867728950e", 1, "候选一：语音与封面", {
      cover: { embeddedAssetID: "cover-1", extensions: ext },
      transcripts: {
        schema: "movuna.transcripts.v2.1-candidate", selectedSource: "speech",
        speech: { text: "这是候选文件里的语音文稿。", recognition: { engine: "sensevoice", segments: [
          { startSeconds: 0, endSeconds: 1.5, text: "这是候选文件" }, { startSeconds: 1.5, endSeconds: 3, text: "里的语音文稿。" }],
          extensions: ext }, extensions: ext },
        creativeTranscripts: [], extensions: ext,
      },
    }),
    task("7c9e6679-7425-40de-944b-e07fc1f90ae7", 2, "候选二：字幕", {
      transcripts: {
        schema: "movuna.transcripts.v2.1-candidate", selectedSource: "srtSubtitle",
        srtSubtitle: { relativePath: "视频下载与文稿/候选2.srt", encoding: "utf-8",
          cues: [{ startSeconds: 0, endSeconds: 2, text: "第一句字幕" }, { startSeconds: 2, endSeconds: 4, text: "第二句字幕" }],
          style: { presetID: "classic", extensions: ext }, extensions: ext },
        creativeTranscripts: [], extensions: ext,
      },
    }),
    task("16fd2706-8baf-433b-82eb-8c7fada847da", 3, "候选三：创作稿", {
      transcripts: {
        schema: "movuna.transcripts.v2.1-candidate", selectedSource: "creative.1",
        creativeTranscripts: [
          { index: 1, name: "提纲", markdown: "# 候选提纲\n\n- 第一点", extensions: ext },
          { index: 2, name: "改写稿", markdown: "候选改写的正文", extensions: ext }],
        extensions: ext,
      },
    }),
  ];
  return {
    schema: "com.movuna.library", formatVersion: 2, formatMinorVersion: 1, minimumReaderVersion: 2,
    minimumReaderMinorVersion: 1, contractStatus: "candidate", writerIntent: "explicitExperimentalNewFile", revision: 3,
    appVersion: "2.1.0", writerPlatform: "macos-appkit", databaseID: "3f2504e0-4f89-41d3-9a0c-0305e82c3301",
    databaseName: "候选库", createdAt: "2026-01-01T00:00:00Z", updatedAt: "2026-01-06T12:30:00+08:00", saveMode: "portable",
    library: { videoFolder: "视频下载与文稿", coverFolder: "封面图", attachmentFolder: "附件",
      preferences: { typeOptions: ["口播"], columnTitleOverrides: {}, previewFieldOrder: ["title"], customFieldDefinitions: [] },
      extensions: ext },
    tasks, deletedTasks: [],
    assets: { coverPolicy: "embeddedThumbnails", extensions: ext, covers: { "cover-1": {
      mimeType: "image/jpeg", fileExtension: "jpg", byteLength: coverBytes.length,
      sha256: createHash("sha256").update(coverBytes).digest("hex"), base64Data: coverBytes.toString("base64") } } },
    statistics: { taskCount: 3, completedCount: 3, failedCount: 0, deletedCount: 0 },
    extensions: { writerNote: "kept" },
  };
}

function fileFacts(path) {
  return { bytes: readFileSync(path).toString("base64"), mtime: statSync(path).mtimeMs };
}

before(async () => {
  assert.ok(app, "MOVUNA_APP must name the built application");
  mkdirSync(clips, { recursive: true });
  mkdirSync(elsewhere, { recursive: true });
  // The clips are made while the other installation starts; its import waits for them.
  const clipsMade = Promise.all(["a", "b", "c"].map((name, i) => makeClip(join(clips, `${name}.mp4`), 2 + i)));
  clipsMade.catch(() => undefined); // a failure is thrown where it is awaited
  const cover = join(root, "cover.jpg");
  execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=96x72", "-frames:v", "1", "-q:v", "20", cover]);

  // Another installation makes the library the file comes from.
  setEnvironment("other");
  await launch({ settleUpdateCheck: false });
  mkdirSync(join(root, "other-places"), { recursive: true });
  otherLibrary = (await invoke("create_video_library", { parentDir: join(root, "other-places"), name: "别人的库" })).activeLibrary;
  await clipsMade;
  const imported = await invoke("import_local_videos", { paths: ["a", "b", "c"].map((n) => join(clips, `${n}.mp4`)) });
  assert.equal(imported.videos.length, 3);
  // The save names the file after its records ("…-3条-…"): read the path it answers.
  const saved = await invoke("save_video_library");
  await driver.stop();

  // Its file as a portable export carries it: compressed covers embedded for every task, links set.
  const text = JSON.parse(readFileSync(saved.activeLibrary.databasePath, "utf8"));
  text.packagePurpose = "portableExport";
  const covers = {};
  // One cover per task makes the append's 迁移封面 count; a task beyond the three imports would change
  // it, so such a file fails here, naming its tasks.
  assert.equal(text.state.downloadTaskHistory.length, 3,
    JSON.stringify(text.state.downloadTaskHistory.map((t) => ({ id: t.id, link: t.link, state: t.stateRaw, message: t.message }))));
  for (const task of text.state.downloadTaskHistory) covers[task.id] = { fileExtension: "jpg", mimeType: "image/jpeg", base64Data: readFileSync(cover).toString("base64") };
  text.coverAssetsByTaskID = covers;
  text.state.videos.forEach((video, i) => (video.link = `https://v.example/${i + 1}`));
  writeFileSync(portable, JSON.stringify(text, null, 2));
  renameSync(join(otherLibrary.rootPath, "视频下载与文稿"), material);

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
  assert.equal(state.standaloneDatabaseSummaryText, "共 3 条记录，已链接 0 条，缺失视频 3 条。");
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
  currentRoot = target;

  await driver.stop();
  await launch();
  const reloaded = await invoke("load_app_state");
  assert.equal(reloaded.activeLibrary.displayName, "追加目标");
  assert.equal(reloaded.settings.userDataRootPath, target);
  await invoke("save_video_library");
  assert.equal(readFileSync(join(dataRoot, "state.json"), "utf8"), oldState, "the old folder is left as it was");
  assert.ok(readJson(join(target, "state.json")).statusText.length > 0);
});

test("a v2.1 candidate file opens read only with its titles, transcripts and cover, and stays unchanged", async () => {
  const folder = join(root, "candidate");
  mkdirSync(folder, { recursive: true });
  const candidate = join(folder, "候选.mvlb");
  writeFileSync(candidate, JSON.stringify(v21Document(readFileSync(join(root, "cover.jpg"))), null, 2));
  const before = fileFacts(candidate);

  // The open library refuses to take it in.
  const appended = await driver.invoke("append_movuna_file_to_active_library", { path: candidate });
  assert.equal(appended.ok, false);
  assert.equal(appended.value, ".mvlb v2.1 candidate 当前仅支持独立只读查看；未通过黄金回环前禁止追加迁移。");

  await clickButton("打开 Movuna 文件");
  await answerPicker("打开 Movuna 文件", candidate);
  await clickButton("仅查看数据");
  await waitForStatus("已只读打开 .mvlb v2.1 candidate；源文件不会被改写");
  const state = readJson(statePath());
  assert.equal(state.openMode, "standaloneReadOnlyDatabase");
  assert.equal(state.libraryFormatVersion, 2);
  assert.deepEqual(state.videos.map((v) => v.title), ["候选一：语音与封面", "候选二：字幕", "候选三：创作稿"]);
  const covered = state.videos[0];
  assert.ok(covered.postCoverPath && existsSync(covered.postCoverPath), covered.postCoverPath);

  // The titles are in the list, and the first record's pane shows its transcript and cover.
  const page = async () => driver.sessionRequest("POST", "/execute/sync", { script: "return document.body.innerText;", args: [] });
  await waitFor(async () => ((await page()).includes("候选二：字幕") ? true : null), "the titles in the list");
  await driver.click(await waitFor(() => driver.find(`.records-row[data-id="${covered.id}"] .records-cell--index`), "the first row"));
  await waitFor(async () => ((await page()).includes("这是候选文件里的语音文稿。") ? true : null), "the transcript in the pane");
  await waitFor(async () => (await driver.sessionRequest("POST", "/execute/sync", {
    script: "return [...document.querySelectorAll('.records-imagebox img')].filter((img) => img.complete && img.naturalWidth > 0).length;",
    args: [] })) >= 1 || null, "the cover in the pane");
  await saveScreenshot(driver, "library-files-v21.png");

  const converted = await driver.invoke("convert_standalone_movuna_to_library", {
    databasePath: candidate, targetRoot: join(root, "never"), copyIntoRepository: false, moveIntoRepository: false });
  assert.equal(converted.ok, false);
  assert.equal(converted.value, ".mvlb v2.1 candidate 当前仅支持独立只读查看；为避免未知字段丢失，已拒绝转换为现行视频库。");
  assert.equal(existsSync(join(root, "never")), false);
  const save = await driver.invoke("save_video_library", {});
  assert.equal(save.ok, false);
  assert.deepEqual(fileFacts(candidate), before);
  assert.deepEqual(readdirSync(folder), ["候选.mvlb"]);
});
