// The trash, clearing with undo, library optimisation and the frame picker in the real window. The
// library of four clips is made by the test: ffmpeg writes the clips, covers and first frames into a
// library the app created, and the test writes the four records into state.json, which the page is asked
// to fetch as its poll would (local import is not used). One application serves every case.

import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { randomUUID } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, before, test } from "node:test";
import { createServer } from "node:http";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { decodePng, distinctColours } from "./png.mjs";
import { launcherPath } from "./speech.mjs";
import { Driver, dropProxyEnvironment, waitFor } from "./webdriver.mjs";

const app = process.env.MOVUNA_APP;
const artifacts = join(dirname(fileURLToPath(import.meta.url)), "artifacts");
const root = mkdtempSync(join(tmpdir(), "movuna-e2e-trash-"));
const dataRoot = join(root, "data");
const places = join(root, "places");
const statePath = join(dataRoot, "state.json");
let driver;
let library;
const records = [];

dropProxyEnvironment();

function readState() {
  try {
    return JSON.parse(readFileSync(statePath, "utf8"));
  } catch {
    return null;
  }
}

function writeState(value) {
  writeFileSync(`${statePath}.tmp`, JSON.stringify(value, null, 2));
  renameSync(`${statePath}.tmp`, statePath);
}

function invoke(cmd, args = {}) {
  return driver.invokeOk(cmd, args);
}

function statusLine() {
  return driver.statusLine();
}

async function waitForStatus(expected, budget = 30000) {
  return waitFor(async () => ((await statusLine()) === expected ? true : null), `the status line "${expected}"`, budget);
}

async function clickButton(label) {
  await driver.click(await waitFor(() => driver.findButton(label), `the button "${label}"`));
}

async function script(body, ...args) {
  return driver.sessionRequest("POST", "/execute/sync", { script: body, args });
}

// Radix menus open on pointer events: the trigger gets the pointer press a person's click makes.
async function chooseMenu(menu, item) {
  await script(
    `const [label] = arguments;
     const button = [...document.querySelectorAll("button.menu__trigger")].find((b) => b.textContent.trim() === label);
     button.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true, button: 0, pointerType: "mouse" }));`,
    menu,
  );
  const entry = await waitFor(() => driver.findXPath(`//*[@role='menuitem'][normalize-space(.)='${item}']`), `the menu item ${item}`);
  await driver.click(entry);
}

async function rowIds(testId) {
  return script(`return [...document.querySelectorAll('[data-testid="${testId}"]')].map((r) => r.getAttribute("data-id"));`);
}

async function recordRowIds() {
  return script(`return [...document.querySelectorAll(".records-row[data-id]")].map((r) => r.getAttribute("data-id"));`);
}

// Painting lags the DOM: the picture is taken once two shots in a row agree.
async function screenshot(name) {
  let png;
  let previous;
  await waitFor(async () => {
    previous = png;
    png = await driver.screenshot();
    return distinctColours(decodePng(png)) > 20 && previous?.equals(png) ? true : null;
  }, "the page to be painted");
  mkdirSync(artifacts, { recursive: true });
  writeFileSync(join(artifacts, name), png);
}

function ffmpeg(...args) {
  return promisify(execFile)("ffmpeg", ["-v", "error", "-y", ...args]);
}

async function showTab(name) {
  await driver.click(await driver.find(`[data-testid="tab-${name}"]`));
}

async function typeSearch(text) {
  const box = await waitFor(() => driver.find('[data-testid="trash-search"]'), "the trash search");
  await driver.sessionRequest("POST", `/element/${box}/clear`, {});
  if (text !== "") await driver.sendKeys(box, text);
}

before(async () => {
  assert.ok(app, "MOVUNA_APP must name the built application");
  mkdirSync(places, { recursive: true });
  process.env.MOVUNA_USER_DATA_ROOT = dataRoot;
  process.env.XDG_DATA_HOME = join(root, "xdg-data");
  process.env.XDG_CACHE_HOME = join(root, "xdg-cache");
  process.env.XDG_CONFIG_HOME = join(root, "xdg-config");
  process.env.HOME = join(root, "home");
  mkdirSync(process.env.HOME, { recursive: true });
  driver = await Driver.start();
  await driver.newSession(launcherPath(app), ["--allow-webdriver-automation"]);
  await waitFor(async () => (await driver.title()).startsWith("Movuna - "), "the page title");

  library = (await invoke("create_video_library", { parentDir: places, name: "回收站库" })).activeLibrary;
  const at = (...parts) => join(library.rootPath, ...parts);
  const clips = [
    ["clip0", "旅行的猫", "red"],
    ["clip1", "做饭达人", "green"],
    ["clip2", "猫咪日记", "blue"],
    ["clip3", "城市漫步", "yellow"],
  ];
  // Made side by side: one after the other they took longer than the application's start.
  await Promise.all(clips.flatMap(([stem, , colour]) => [
    // A moving pattern: timeline frames of a flat colour would be too small to count as pictures.
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=4", "-f", "lavfi", "-i", "sine=duration=4",
      "-shortest", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-c:a", "aac", at("视频下载与文稿", `${stem}.mp4`)),
    ffmpeg("-f", "lavfi", "-i", `color=c=${colour}:size=320x240`, "-frames:v", "1", at("封面图", `${stem}-封面.jpg`)),
  ]));
  // Only clip0 has its first frame: clip1 and clip2, the records left when the optimisation runs, lack theirs.
  await ffmpeg("-i", at("视频下载与文稿", "clip0.mp4"), "-frames:v", "1", at("视频首帧", "clip0-首帧.jpg"));
  writeFileSync(at("附件", "说明.txt"), "clip0 的说明");
  const state = readState();
  state.videos = clips.map(([stem, author], i) => ({
    id: randomUUID(),
    sequenceDate: "20250101",
    sequenceNumber: i + 1,
    fileName: `${stem}.mp4`,
    title: stem,
    platform: "抖音",
    authorNickname: author,
    sourceLink: `https://www.douyin.com/video/${i + 1}`,
    downloadTime: String(1735700000 + i),
    durationSeconds: 4,
    downloadedVideoPath: at("视频下载与文稿", `${stem}.mp4`),
    // clip1 shares clip0's cover.
    postCoverPath: at("封面图", `${i === 1 ? "clip0" : stem}-封面.jpg`),
    videoFirstFramePath: i === 0 ? at("视频首帧", `${stem}-首帧.jpg`) : null,
    customFieldValues: i === 0 ? { __repositoryRelativeAttachmentPaths: '["附件/说明.txt"]' } : {},
  }));
  records.push(...state.videos);
  writeState(state);
  await waitFor(async () => {
    await driver.askPageForState();
    return (await recordRowIds()).length === 4 ? true : null;
  }, "the four records in the list", 30000);
});

after(async () => {
  await driver?.stop();
  rmSync(root, { recursive: true, force: true });
});

test("records deleted from the list appear in the trash, a search narrows it and a restore puts one back on top", async () => {
  for (const record of [records[0], records[2], records[3]]) {
    // The operations column lies beyond the table's scrolled width: the button is pressed as a click
    // on it would, without scrolling the table sideways.
    await waitFor(
      () =>
        script(
          `const [id] = arguments;
           const button = [...document.querySelectorAll('.records-row[data-id="' + id + '"] button')].find((b) => b.textContent.trim() === "删除");
           if (!button) return false;
           button.click();
           return true;`,
          record.id,
        ),
      `the delete button of ${record.fileName}`,
    );
    await clickButton("仅删除记录并加入回收站");
    await waitForStatus("已移入回收站 1 条");
  }
  assert.deepEqual(await recordRowIds(), [records[1].id]);

  await showTab("trash");
  await waitFor(async () => ((await rowIds("trash-row")).length === 3 ? true : null), "three trash rows");
  const body = await driver.text(await driver.find('[data-testid="trash-view"]'));
  for (const number of ["001", "003", "004"]) assert.ok(body.includes(number), `number ${number}`);
  // Thumbnails of first frames and covers: images loaded in the rows.
  await waitFor(
    async () => ((await script(`return [...document.querySelectorAll('[data-testid="trash-row"] img')].filter((i) => i.complete && i.naturalWidth > 0).length;`)) >= 4 ? true : null),
    "thumbnails in the trash rows",
  );
  await screenshot("trash-tab.png");

  await typeSearch("猫");
  await waitFor(async () => {
    const ids = await rowIds("trash-row");
    return ids.length === 2 && ids.includes(records[0].id) && ids.includes(records[2].id) ? true : null;
  }, "the search by author");
  await typeSearch("");

  await driver.click(await driver.find(`[data-testid="trash-row"][data-id="${records[2].id}"]`));
  await clickButton("恢复选中");
  await waitForStatus("已从回收站恢复 1 条记录");
  await showTab("completed");
  await waitFor(async () => ((await recordRowIds())[0] === records[2].id ? true : null), "the restored record on top");
});

test("全部恢复到任务中心 restores every archived task", async () => {
  // Two downloads that fail for real (the server answers 404), archived by 清空失败's command.
  const server = createServer((request, response) => {
    response.writeHead(404);
    response.end();
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  try {
    const links = [1, 2].map((n) => `http://127.0.0.1:${server.address().port}/missing-${n}.mp4`);
    for (const link of links) await invoke("add_download_task", { link });
    const failed = await waitFor(() => {
      const tasks = (readState()?.downloadTaskHistory ?? []).filter((task) => links.includes(task.link));
      return tasks.length === 2 && tasks.every((task) => task.stateRaw === "failed") ? tasks : null;
    }, "the two failed downloads", 120000);
    assert.equal((await invoke("clear_failed_tasks")).statusText, "已清空 2 条失败任务");
    // The tab is opened anew, as a person comes to it: the archive reaches the page only then.
    await showTab("completed");
    await showTab("trash");
    const archiveText = () => script(`return document.querySelector('[data-testid="trash-archive"]')?.innerText ?? "";`);
    await waitFor(async () => ((await archiveText()).includes("2 条") ? true : null), "the two archived tasks");
    await clickButton("全部恢复到任务中心");
    await waitForStatus("已恢复 2 条任务归档记录");
    const state = readState();
    assert.deepEqual(state.taskCenterArchivedRecords, []);
    for (const task of failed) {
      assert.equal(state.downloadTaskHistory.find((each) => each.id === task.id)?.customFieldValues?.__taskCenterHidden, undefined, task.link);
    }
    await waitFor(async () => (await archiveText()).includes("当前没有任务历史。") || null, "the empty task history");
    await screenshot("trash-archive-restored.png");
  } finally {
    server.close();
  }
});

test("deleting from the trash: only shown entries, and local files except a shared cover", async () => {
  await showTab("trash");
  await typeSearch("城市");
  await waitFor(async () => ((await rowIds("trash-row")).length === 1 ? true : null), "one shown entry");
  await clickButton("全部删除");
  await waitFor(() => driver.findXPath("//h2[normalize-space(.)='删除 1 条回收站记录']"), "the delete dialog");
  await clickButton("只删除记录");
  await waitForStatus("已从回收站彻底删除 1 条");
  assert.deepEqual(readState().deletedTaskHistory.map((e) => e.id), [records[0].id]);
  assert.ok(existsSync(records[3].downloadedVideoPath), "only the record went");

  await typeSearch("旅行");
  const check = await waitFor(() => driver.find(`[data-testid="trash-row"][data-id="${records[0].id}"] input[type="checkbox"]`), "the row check box");
  await driver.click(check);
  await clickButton("删除选中");
  await waitFor(() => driver.findXPath("//h2[normalize-space(.)='删除 1 条回收站记录']"), "the delete dialog");
  await clickButton("删除本地关联文件");
  await waitForStatus("已从回收站彻底删除 1 条并清理本地文件");
  assert.equal(existsSync(records[0].downloadedVideoPath), false, "the video is gone");
  assert.equal(existsSync(join(library.rootPath, "附件", "说明.txt")), false, "the attachment is gone");
  assert.ok(existsSync(records[0].postCoverPath), "the cover a live record shares stays");
  await typeSearch("");
  await waitFor(() => driver.find('[data-testid="trash-empty"]'), "the empty trash");
  await screenshot("trash-empty.png");
});

test("clearing writes an emergency backup and the clear can be undone twice", async () => {
  await showTab("completed");
  await chooseMenu("管理", "清空所有下载记录...");
  await waitFor(() => driver.alertText(), "the clear question");
  await driver.acceptAlert();
  const status = await waitFor(async () => {
    const text = await statusLine();
    return text.startsWith("已清空 ") ? text : null;
  }, "the clear's status");
  const match = /^已清空 2 条下载记录；应急备份：(.+-清空前-\d+\.mvlb)$/.exec(status);
  assert.ok(match, status);
  const backupDir = join(library.rootPath, "Movuna备份", "清空前应急备份");
  assert.ok(readdirSync(backupDir).includes(match[1]));
  await waitFor(async () => ((await recordRowIds()).length === 0 ? true : null), "the empty list");

  for (let round = 0; round < 2; round++) {
    await chooseMenu("管理", "撤销上次清空");
    await waitFor(() => driver.alertText(), "the undo question");
    await driver.acceptAlert();
    await waitForStatus("已恢复上次清空前的记录");
    await waitFor(async () => ((await recordRowIds()).length === 2 ? true : null), "the records back");
  }
  assert.deepEqual(new Set(readState().videos.map((v) => v.id)), new Set([records[1].id, records[2].id]));
});

test("the optimisation runs to its end", async () => {
  await clickButton("一键优化视频库");
  await waitFor(() => driver.findXPath("//h2[normalize-space(.)='视频库优化完成' or normalize-space(.)='视频库优化失败']"), "the end of the optimisation", 60000);
  const text = await driver.text(await driver.find('[data-testid="optimize-text"]'));
  await screenshot("trash-optimise.png");
  // Both live records lack their first frames; the run makes them from the videos.
  assert.match(text, /^已补全首帧 2 个，图片缓存成功 \d+ 个，跳过或失败 \d+ 个。$/);
  for (const record of [records[1], records[2]]) {
    const stored = readState().videos.find((v) => v.id === record.id);
    assert.ok(stored.videoFirstFramePath && existsSync(stored.videoFirstFramePath), JSON.stringify(stored.videoFirstFramePath));
  }
  await clickButton("完成");
});

test("the frame picker shows the clip's frames and moves to the middle", async () => {
  const record = records[1];
  // The row's context menu, opened as a right click would; a menu that closes again while the preview
  // pane refreshes is opened anew.
  await waitFor(async () => {
    if (await script(`return !!document.querySelector('[data-testid="frame-picker"]');`)) return true;
    await script(
      `const [id] = arguments;
       const row = document.querySelector('.records-row[data-id="' + id + '"]');
       const box = row.getBoundingClientRect();
       row.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, clientX: box.left + 20, clientY: box.top + 10, button: 2 }));`,
      record.id,
    );
    const entry = await driver.findXPath("//*[@role='menuitem'][normalize-space(.)='从视频画面选取视频首帧/封面图']");
    assert.equal(await driver.sessionRequest("GET", `/element/${entry}/attribute/data-disabled`), null, "the picker entry is enabled");
    await driver.click(entry);
    return null;
  }, "the frame picker", 30000);
  // The strip lists the twelve frames with their times; the last ones fall in the fourth second.
  await waitFor(async () => ((await driver.text(await driver.find(".picker__strip"))).includes("00:03") ? true : null), "the frame strip", 60000);
  await clickButton("选择中间画面");
  const subtitle = await driver.text(await driver.find(".dialog__subtitle"));
  assert.equal(subtitle, "clip1.mp4｜00:02 / 00:04");
  await screenshot("trash-frame-picker.png");
  await clickButton("设为封面图");
  // Setting the cover closes the dialog and points the record at a new picture of that frame.
  await waitFor(async () => {
    const open = await script(`return !!document.querySelector('[data-testid="frame-picker"]');`);
    if (!open) return "closed";
    const error = await script(`const e = document.querySelector('[data-testid="frame-picker-error"]'); return e ? e.textContent : "";`);
    assert.equal(error, "", "the frame picker's error");
    return null;
  }, "the cover set");
  const cover = readState().videos.find((v) => v.id === record.id).postCoverPath;
  assert.notEqual(cover, records[1].postCoverPath);
  assert.ok(existsSync(cover), cover);
});
