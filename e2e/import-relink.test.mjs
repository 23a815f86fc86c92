// Bringing videos in and finding moved ones, in the real window: local import through the picker with
// the files beside a clip, a table preview and import, a library file copied away from its videos and
// looked at through "打开 Movuna 文件", relinking every missing record from a folder, and renaming a
// video file in the record list. One application serves every case.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { decodePng, distinctColours } from "./png.mjs";
import { launcherPath } from "./speech.mjs";
import { Driver, answerPicker, answerPickerWithFiles, dropProxyEnvironment, waitFor } from "./webdriver.mjs";

const app = process.env.MOVUNA_APP;
const artifacts = join(dirname(fileURLToPath(import.meta.url)), "artifacts");
const root = mkdtempSync(join(tmpdir(), "movuna-e2e-import-"));
const dataRoot = join(root, "data");
const statePath = join(dataRoot, "state.json");
const clips = join(root, "clips");
const moved = join(root, "moved");
let driver;
let library;

dropProxyEnvironment();

function readState() {
  try {
    return JSON.parse(readFileSync(statePath, "utf8"));
  } catch {
    return null;
  }
}

function invoke(cmd, args = {}) {
  return driver.invokeOk(cmd, args);
}

// Runs `script` in the page with `elements` as its arguments.
function execute(script, elements) {
  return driver.sessionRequest("POST", "/execute/sync", {
    script,
    args: elements.map((element) => ({ "element-6066-11e4-a52e-4f735466cecf": element })),
  });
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
  return shown;
}

async function screenshot(name) {
  let png;
  await waitFor(async () => {
    png = await driver.screenshot();
    return distinctColours(decodePng(png)) > 20 ? true : null;
  }, "the page to be painted");
  mkdirSync(artifacts, { recursive: true });
  writeFileSync(join(artifacts, name), png);
}

function makeClip(path) {
  execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=duration=2:size=320x240:rate=25",
    "-f", "lavfi", "-i", "sine=duration=2", "-shortest", "-pix_fmt", "yuv420p", path]);
}

before(async () => {
  assert.ok(app, "MOVUNA_APP must name the built application");
  mkdirSync(clips, { recursive: true });
  mkdirSync(moved, { recursive: true });
  for (const name of ["a", "b", "clip"]) makeClip(join(clips, `${name}.mp4`));
  execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48", "-frames:v", "1", join(clips, "clip.jpg")]);
  writeFileSync(join(clips, "clip-subtitles.txt"), "片段文稿");
  writeFileSync(join(clips, "clip.srt"), "1\n00:00:00,000 --> 00:00:01,000\n字幕\n");
  writeFileSync(join(clips, "clip.ocr.txt"), "画面文字");
  process.env.MOVUNA_USER_DATA_ROOT = dataRoot;
  process.env.XDG_DATA_HOME = join(root, "xdg-data");
  process.env.XDG_CACHE_HOME = join(root, "xdg-cache");
  process.env.XDG_CONFIG_HOME = join(root, "xdg-config");
  process.env.HOME = join(root, "home");
  mkdirSync(process.env.HOME, { recursive: true });
  driver = await Driver.start({ accessibility: true });
  await driver.newSession(launcherPath(app), ["--allow-webdriver-automation"]);
  await waitFor(async () => (await driver.title()).startsWith("Movuna - "), "the page title");
  mkdirSync(join(root, "places"), { recursive: true });
  library = (await invoke("create_video_library", { parentDir: join(root, "places"), name: "素材库" })).activeLibrary;
  // The page shows the new library on the back end's notice, a moment after the command's answer: a
  // click before then lands on the screen being replaced.
  await waitFor(async () => (await driver.title()).startsWith("Movuna - 素材库 - "), "the new library's title");
});

after(async () => {
  await driver?.stop();
  rmSync(root, { recursive: true, force: true });
});

test("导入本地视频 brings three clips and the files beside one of them", async () => {
  await clickButton("导入本地视频");
  await answerPickerWithFiles("导入本地视频", clips, ["a.mp4", "b.mp4", "clip.mp4"]);
  await waitForStatus("本地导入完成：成功 3，跳过 0，转写入队 0，OCR 入队 0，失败 0");
  const videos = readState().videos;
  assert.equal(videos.length, 3);
  for (const video of videos) {
    assert.equal(video.durationSeconds, 2);
    assert.ok(existsSync(video.videoFirstFramePath), `first frame of ${video.fileName}`);
  }
  await screenshot("import-relink-imported.png");
  const clip = videos.find((v) => v.fileName === "clip.mp4");
  assert.equal(clip.postCoverPath, join(library.rootPath, "封面图", "clip.jpg"));
  assert.equal(readFileSync(join(library.rootPath, "视频下载与文稿", "clip.txt"), "utf8"), "片段文稿");

  await clickButton("导入本地视频");
  await answerPickerWithFiles("导入本地视频", clips, ["a.mp4", "b.mp4", "clip.mp4"]);
  await waitForStatus("本地导入完成：成功 0，跳过 3，转写入队 0，OCR 入队 0，失败 0");
});

test("renaming a file in the record list renames it on disk; a reserved name is refused", async () => {
  const cell = await waitFor(() => driver.findXPath("//span[contains(@class,'records-text')][normalize-space(.)='a.mp4']"), "the a.mp4 cell");
  const edit = async (name) => {
    const target = await waitFor(() => driver.findXPath("//span[contains(@class,'records-text')][normalize-space(.)='a.mp4' or normalize-space(.)='片段一.mp4']"), "the file name cell");
    await execute(`const target = arguments[0];
      target.scrollIntoView({ block: "center", inline: "center" });
      target.dispatchEvent(new MouseEvent("dblclick", { bubbles: true, cancelable: true, detail: 2 }));`, [target]);
    const input = await waitFor(() => driver.find("input.records-editor"), "the inline editor");
    // The name is put in as the page would see typing (WebDriver's clear would leave the field, which
    // saves it); Enter then commits it.
    await driver.fill(input, name);
    await driver.sendKeys(input, "\uE007");
  };
  assert.ok(cell);
  await edit("片段一.mp4");
  // The page's own sentence and the renamed state's sentence race for the status line: either says it.
  await waitFor(async () => ["文件名称已修改为：片段一.mp4", "已重命名视频文件：片段一.mp4"].includes(await statusLine()) || null,
    "the status line to report the rename");
  assert.ok(existsSync(join(library.rootPath, "视频下载与文稿", "片段一.mp4")));
  assert.ok(!existsSync(join(library.rootPath, "视频下载与文稿", "a.mp4")));
  await edit("con.mp4");
  await waitForStatus("文件名称未保存：该文件名称是系统保留名称，请换一个名字");
});

test("a copied library file shows its missing videos and a folder relink finds them", async () => {
  const material = join(library.rootPath, "视频下载与文稿");
  for (const name of readdirSync(material)) {
    if (name.endsWith(".mp4")) renameSync(join(material, name), join(moved, name));
  }
  renameSync(clips, join(root, "originals-gone"));
  const copyFolder = join(root, "copy");
  mkdirSync(copyFolder, { recursive: true });
  const database = readState().activeLibrary.databasePath;
  copyFileSync(database, join(copyFolder, "copy.mvlb"));

  await clickButton("打开 Movuna 文件");
  await answerPicker("打开 Movuna 文件", join(copyFolder, "copy.mvlb"));
  await waitFor(
    async () => ((await driver.text(await driver.find("body"))).includes("这是一个独立 Movuna 文件，共 3 条记录，已链接 0 条，缺失视频 3 条。") ? true : null),
    "the standalone message",
  );
  await clickButton("取消");

  await menuItem("管理", "重新链接视频素材文件夹");
  await answerPicker("选择包含视频素材的文件夹", moved);
  await answerAlert([], true, "copy");
  await waitForStatus("批量重链完成：成功 3，未匹配 0，冲突 0");
  for (const video of readState().videos) assert.ok(existsSync(video.downloadedVideoPath), video.fileName);
  await screenshot("import-relink-list.png");
});

test("a table is previewed, confirmed and imported without copying a text file as a cover", async () => {
  library = (await invoke("create_video_library", { parentDir: join(root, "places"), name: "表格库" })).activeLibrary;
  const note = join(root, "note.txt");
  writeFileSync(note, "不是封面");
  const table = join(root, "links.csv");
  writeFileSync(table, ["标题,平台,链接,封面图", `第一条,抖音,https://v.example/1,${note}`, "第一条,抖音,https://v.example/1,",
    "第二条,抖音,https://v.example/2,"].join("\n"));
  await menuItem("管理", "导入表格 / HTML...");
  await answerPicker("导入表格", table);
  await answerAlert(["可导入：2", "疑似重复：1"]);
  await answerAlert(["本地视频"]);
  await answerAlert(["封面图"]);
  await answerAlert(["文稿"]);
  await waitForStatus("表格导入完成：新增 2 条，跳过重复 1 条，跳过无效 0 条");
  assert.deepEqual(readdirSync(join(library.rootPath, "封面图")), []);
});
