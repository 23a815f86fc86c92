// The record list's actions in the real window, on a library of three ffmpeg clips the test writes
// before the start: an inline count edit and the back end's count rule, a stale transcript save from
// the preview pane, the batch type change, first frames rebuilt by ffmpeg, the frame picker's cover,
// copying a cover to the X clipboard and opening the download link through xdg-open. One application
// serves every case; the cases build on each other in order.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { randomUUID } from "node:crypto";
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { CoverFolder, FirstFrameFolder, makeClip, makePictures, MaterialFolder, recordOf, stemOf, writeLibrary } from "./record-library.mjs";
import { launcherPath } from "./speech.mjs";
import { Driver, dropProxyEnvironment, readJson, saveScreenshot, waitFor } from "./webdriver.mjs";

const app = process.env.MOVUNA_APP;
const root = mkdtempSync(join(tmpdir(), "movuna-e2e-record-commands-"));
const dataRoot = join(root, "data");
const libraryRoot = join(root, "命令库");
const statePath = join(dataRoot, "state.json");
const openedLog = join(root, "opened.log");
let driver;

const ElementKey = "element-6066-11e4-a52e-4f735466cecf";
const Keys = { enter: "\uE007" };

dropProxyEnvironment();

// Three records on one 4 s clip; only the first has a first frame, every one has a 180x320 cover.
const records = ["早餐做法", "城市夜景", "猫咪日常"].map((title, i) => {
  const fileName = `视频${i + 1}.mp4`;
  const stem = stemOf(fileName);
  return recordOf({
    id: randomUUID(),
    sequenceNumber: i + 1,
    title,
    fileName,
    platform: "抖音",
    authorNickname: ["阿青", "小满", "老周"][i],
    link: `https://www.douyin.com/video/7300${i + 1}`,
    downloadTime: `2025-03-0${i + 1}T12:00:00+08:00`,
    durationSeconds: 4,
    durationText: "00:04",
    likeCount: 10 + i,
    transcriptText: `第 ${i + 1} 条的语音文稿。`,
    transcriptSource: "speech",
    downloadedVideoPath: join(libraryRoot, MaterialFolder, fileName),
    videoFirstFramePath: i === 0 ? join(libraryRoot, FirstFrameFolder, `${stem}.jpg`) : null,
    postCoverPath: join(libraryRoot, CoverFolder, `${stem}.jpg`),
  });
});

// ---- Plumbing ----

const ref = (element) => ({ [ElementKey]: element });

function execute(script, args = []) {
  return driver.sessionRequest("POST", "/execute/sync", { script, args });
}

const textOf = (element) => execute("return arguments[0].innerText;", [ref(element)]);

const readState = () => readJson(statePath);
const stateRecord = (id) => readState()?.videos.find((v) => v.id === id);

async function invoke(cmd, args) {
  return driver.invoke(cmd, args);
}

async function statusLine() {
  return textOf(await driver.find('[data-testid="status-line"]'));
}

async function waitForStatus(expected, budget = 30000) {
  let last = "";
  try {
    return await waitFor(async () => ((last = await statusLine()) === expected ? true : null), `the status line "${expected}"`, budget);
  } catch (error) {
    throw new Error(`${error.message} (last: "${last}")`);
  }
}

const row = (id) => waitFor(() => driver.find(`.records-row[data-id="${id}"] .records-cell--index`), `the row of ${id}`);

function selectedIds() {
  return execute(`return [...document.querySelectorAll('.records-row[aria-selected="true"]')].map((r) => r.dataset.id);`);
}

// Radix menus open on pointer events: the trigger gets the pointer press a person's click makes.
async function chooseMenu(menu, item) {
  // The menus wait while an action runs (the preview's automatic first frame is one): opened once the
  // window is free, and again if a refresh closed them.
  const entry = await waitFor(async () => {
    const opened = await execute(
      `const [label] = arguments;
       const button = [...document.querySelectorAll("button.menu__trigger")].find((b) => b.textContent.trim() === label);
       if (!button || button.disabled) return false;
       if (!document.querySelector("[role='menuitem']")) {
         button.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true, button: 0, pointerType: "mouse" }));
       }
       return true;`,
      [menu],
    );
    return opened ? driver.findXPath(`//*[@role='menuitem'][normalize-space(.)='${item}']`) : null;
  }, `the menu item ${item}`);
  await driver.click(entry);
}

// The row's context menu, opened as a right click would, and one of its entries chosen; a menu that
// closes again while the list refreshes is opened anew.
async function rowMenu(id, label) {
  await waitFor(async () => {
    await execute(
      `const [id] = arguments;
       const row = document.querySelector('.records-row[data-id="' + id + '"]');
       const box = row.getBoundingClientRect();
       row.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, clientX: box.left + 20, clientY: box.top + 10, button: 2 }));`,
      [id],
    );
    const entry = await driver.findXPath(`//*[@role='menuitem'][normalize-space(.)='${label}']`);
    assert.equal(await driver.sessionRequest("GET", `/element/${entry}/attribute/data-disabled`), null, `${label} is enabled`);
    await driver.click(entry);
    return true;
  }, `the menu entry ${label}`);
}

const setValue = (element, value) => driver.fill(element, value);

// Width and height of a picture file, as ffprobe reads them.
function pictureSize(path) {
  const out = execFileSync("ffprobe", ["-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height", "-of", "csv=p=0", path], {
    encoding: "utf8",
  });
  const [width, height] = out.trim().split(",").map(Number);
  return { width, height };
}

before(async () => {
  assert.ok(app, "MOVUNA_APP must name the built application");
  process.env.MOVUNA_USER_DATA_ROOT = dataRoot;
  process.env.XDG_DATA_HOME = join(root, "xdg-data");
  process.env.XDG_CACHE_HOME = join(root, "xdg-cache");
  process.env.XDG_CONFIG_HOME = join(root, "xdg-config");
  // The real xdg-open, outside any desktop, hands web links to $BROWSER: a script that writes down what
  // it was asked to open.
  for (const name of ["XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID"]) delete process.env[name];
  const browser = join(root, "browser.sh");
  writeFileSync(browser, `#!/bin/sh\nprintf '%s\\n' "$*" >> '${openedLog}'\n`);
  chmodSync(browser, 0o755);
  process.env.BROWSER = browser;

  const clip = join(root, "clip.mp4");
  makeClip(clip, 4);
  const stems = records.map((r) => stemOf(r.fileName));
  makePictures(join(libraryRoot, FirstFrameFolder), stems.slice(0, 1), "testsrc", "320x240");
  makePictures(join(libraryRoot, CoverFolder), stems, "testsrc2", "180x320");
  writeLibrary({ dataRoot, root: libraryRoot, name: "命令库", records, clip, settings: { typeOptions: ["教程", "日常"] } });

  driver = await Driver.start();
  await driver.newSession(launcherPath(app), ["--allow-webdriver-automation"]);
  await waitFor(async () => (await driver.title()).startsWith("Movuna - "), "the page title");
  await driver.sessionRequest("POST", "/window/rect", { x: 0, y: 0, width: 1600, height: 1000 });
  await waitFor(async () => ((await execute("return document.querySelectorAll('.records-row[data-id]').length;")) === 3 ? true : null), "the three rows", 30000);
});

after(async () => {
  await driver?.stop();
  rmSync(root, { recursive: true, force: true });
});

test("an inline 点赞 edit saves; the back end takes “+3” and refuses “1.5” leaving the files alone", async () => {
  const record = records[0];
  const cell = () => driver.find(`.records-row[data-id="${record.id}"] [data-column="likeCount"] .records-text`);
  await waitFor(async () => ((await textOf(await cell())) === "10" ? true : null), "the like count cell");
  await driver.doubleClickInPage(await cell());
  const input = await waitFor(() => driver.find('.records-row input.records-editor[aria-label="点赞"]'), "the like count editor");
  await execute("arguments[0].select();", [ref(input)]);
  await driver.sendKeys(input, `42${Keys.enter}`);
  await waitForStatus("视频字段已保存");
  assert.equal(stateRecord(record.id).likeCount, 42);
  await waitFor(async () => ((await textOf(await cell())) === "42" ? true : null), "the saved count shown");

  const plus = await invoke("update_video_item", { id: record.id, likeCount: "+3" });
  assert.equal(plus.ok, true, JSON.stringify(plus.value));
  assert.equal(stateRecord(record.id).likeCount, 3);

  const database = readState().activeLibrary.databasePath;
  const before = { state: readFileSync(statePath), database: readFileSync(database) };
  const refused = await invoke("update_video_item", { id: record.id, likeCount: "1.5" });
  assert.deepEqual(refused, { ok: false, value: "点赞数只接受非负整数或空值" });
  assert.ok(readFileSync(statePath).equals(before.state), "state.json unchanged");
  assert.ok(readFileSync(database).equals(before.database), "the library file unchanged");
});

test("a transcript saved from the pane after another save changed it is refused; the sidecar keeps the newer text", async () => {
  const record = records[1];
  await driver.click(await row(record.id));
  await waitFor(async () => ((await textOf(await driver.find(".records-pane__title"))) === `文稿预览：${record.title}` ? true : null), "the pane");
  const editor = await waitFor(() => driver.find('[data-testid="markdown-editor-语音文稿"]'), "the transcript editor");
  // The pointer entering the text turns it into the editor.
  await execute(`arguments[0].dispatchEvent(new PointerEvent("pointerover", { bubbles: true, pointerType: "mouse" }));`, [ref(editor)]);
  const field = await waitFor(() => driver.find('textarea[aria-label="语音文稿 Markdown 编辑器"]'), "the editor's text field");

  // Every text the status line shows from now on: the other save's own status may arrive after the
  // refusal and replace it.
  await execute(`const line = document.querySelector('[data-testid="status-line"]');
    window.__statusTexts = [];
    new MutationObserver(() => window.__statusTexts.push(line.innerText)).observe(line, { childList: true, subtree: true, characterData: true });`);
  // The pane's edit starts, and before its delayed save another caller saves a newer text.
  const newer = "另一个窗口保存的新文稿。";
  await setValue(field, "旧稿上的修改。");
  const other = await invoke("update_video_item", { id: record.id, transcriptText: newer, expectedTranscriptText: record.transcriptText });
  assert.equal(other.ok, true, JSON.stringify(other.value));
  const stale = "Markdown 文稿保存失败：语音文稿已在其他窗口或后台任务中更新，本次旧稿未覆盖；请重新打开后再编辑";
  await waitFor(async () => ((await execute("return window.__statusTexts;")).includes(stale) ? true : null), "the refusal on the status line");
  assert.equal(await textOf(await driver.find('[data-testid="markdown-editor-语音文稿"] [role="status"]')), "保存失败，旧稿完好");

  const saved = stateRecord(record.id);
  assert.equal(saved.transcriptText, newer);
  const sidecar = saved.transcriptPath ?? join(libraryRoot, MaterialFolder, `${stemOf(record.fileName)}.txt`);
  assert.equal(readFileSync(sidecar, "utf8"), newer);
  // The draft is kept in the editor.
  assert.equal(await execute("return arguments[0].value;", [ref(field)]), "旧稿上的修改。");
});

test("批量修改类型为 sets the type of the three selected records", async () => {
  await chooseMenu("选择", "全选");
  const bar = await waitFor(() => driver.find('[data-testid="batch-bar"]'), "the batch bar");
  await waitFor(async () => ((await textOf(bar)).startsWith("已选 3 项") ? true : null), "已选 3 项");
  await driver.click(await driver.findButton("批量修改类型为"));
  await driver.click(await waitFor(() => driver.findXPath("//select[@aria-label='类型']/option[normalize-space(.)='教程']"), "the type choice"));
  await driver.click(await driver.findXPath("//*[contains(@class,'dialog__footer')]//button[normalize-space(.)='保存']"));
  await waitForStatus("已批量更新 3 条视频的类型");
  assert.deepEqual(readState().videos.map((v) => v.contentType), ["教程", "教程", "教程"]);
  await waitFor(
    async () => ((await execute(`return [...document.querySelectorAll('.records-row [data-column="contentType"]')].map((c) => c.innerText.trim());`)).every((t) => t === "教程") ? true : null),
    "the types in the rows",
  );
  await saveScreenshot(driver, "record-commands-list.png");
});

test("批量从视频画面补全封面 makes new first frames with ffmpeg", async () => {
  const before = new Map(readState().videos.map((v) => [v.id, v.videoFirstFramePath]));
  assert.equal((await selectedIds()).length, 3);
  await rowMenu(records[2].id, "批量从视频画面补全封面（3项）");
  await waitForStatus("已重新生成首帧 3 条", 60000);
  for (const record of records) {
    const path = stateRecord(record.id).videoFirstFramePath;
    assert.ok(path && existsSync(path), `${record.fileName}: ${path}`);
    assert.notEqual(path, before.get(record.id), `${record.fileName} has a new first frame`);
    assert.ok(path.startsWith(join(libraryRoot, FirstFrameFolder)), path);
    assert.deepEqual(pictureSize(path), { width: 320, height: 240 });
  }
  await driver.click(await driver.findButton("退出多选（Esc）"));
  await waitFor(async () => ((await selectedIds()).length <= 1 ? true : null), "multi-select left");
});

test("the frame picker's 设为封面图 at 1.5 s sets the cover", async () => {
  const record = records[0];
  const oldCover = stateRecord(record.id).postCoverPath;
  await driver.click(await row(record.id));
  await rowMenu(record.id, "从视频画面选取视频首帧/封面图");
  await waitFor(async () => ((await driver.text(await driver.find(".picker__strip"))).includes("00:03") ? true : null), "the frame strip", 60000);
  await setValue(await driver.find('input[aria-label="完整时间轴"]'), "1.5");
  await waitFor(async () => ((await textOf(await driver.find(".dialog__subtitle"))) === `${record.fileName}｜00:01 / 00:04` ? true : null), "the 1.5 s position");
  await driver.click(await driver.findButton("设为封面图"));
  await waitForStatus("已将 1.5 秒画面设为发布封面", 60000);
  await waitFor(async () => ((await execute(`return !document.querySelector('[data-testid="frame-picker"]');`)) ? true : null), "the picker closed");
  const cover = stateRecord(record.id).postCoverPath;
  assert.notEqual(cover, oldCover);
  assert.ok(cover.startsWith(join(libraryRoot, CoverFolder)) && existsSync(cover), cover);
  assert.deepEqual(pictureSize(cover), { width: 320, height: 240 });
});

test("复制封面图 leaves the cover, at its size, on the X clipboard", async () => {
  const record = records[2];
  const cover = stateRecord(record.id).postCoverPath;
  assert.deepEqual(pictureSize(cover), { width: 180, height: 320 });
  await driver.click(await row(record.id));
  // Every text the status line shows from now on: the preview's automatic first frame for the chosen
  // record may end after the copy and word its own outcome over it.
  await execute(`const line = document.querySelector('[data-testid="status-line"]');
    window.__statusTexts = [];
    new MutationObserver(() => window.__statusTexts.push(line.innerText)).observe(line, { childList: true, subtree: true, characterData: true });`);
  await rowMenu(record.id, "复制封面图");
  await waitFor(async () => ((await execute("return window.__statusTexts;")).includes("已复制封面图") ? true : null), "the status line to say 已复制封面图");
  const png = execFileSync("xclip", ["-selection", "clipboard", "-t", "image/png", "-o"], { timeout: 20000 });
  assert.equal(png.toString("latin1", 1, 4), "PNG");
  assert.deepEqual({ width: png.readUInt32BE(16), height: png.readUInt32BE(20) }, { width: 180, height: 320 });
});

test("在默认浏览器打开下载链接 reaches xdg-open, which hands the link to the browser", async () => {
  const record = records[1];
  await driver.click(await row(record.id));
  await rowMenu(record.id, "在默认浏览器打开下载链接");
  const opened = await waitFor(() => (existsSync(openedLog) ? readFileSync(openedLog, "utf8") : null), "the browser's log");
  assert.equal(opened, `${record.link}\n`);
});
