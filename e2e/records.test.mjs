// The record list and the preview pane in the real window, on a library of 30 records the test writes
// before the start: ffmpeg clips, first frames and covers, transcripts, one OCR-only record, one
// missing video, names with "#" and spaces, two Bilibili links. Right clicks and keys go through
// WebDriver actions, Shift and Ctrl clicks through the X server. One application serves the cases up
// to the restart that the kept sort needs; the read-only view comes last.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { randomUUID } from "node:crypto";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { decodePng, distinctColours } from "./png.mjs";
import { CoverFolder, FirstFrameFolder, makeClip, makePictures, MaterialFolder, recordOf, stemOf, writeLibrary } from "./record-library.mjs";
import { launcherPath } from "./speech.mjs";
import { answerPicker, Driver, waitFor, xdotool } from "./webdriver.mjs";

const app = process.env.MOVUNA_APP;
const artifacts = join(dirname(fileURLToPath(import.meta.url)), "artifacts");
const root = mkdtempSync(join(tmpdir(), "movuna-e2e-records-"));
const dataRoot = join(root, "data");
const libraryRoot = join(root, "录像库");
let driver;

const ElementKey = "element-6066-11e4-a52e-4f735466cecf";
const Keys = { escape: "\uE00C", enter: "\uE007", up: "\uE013", down: "\uE015", shift: "\uE008", control: "\uE009", delete: "\uE017" };

// ---- The library ----

const Platforms = ["抖音", "小红书", "快手", "视频号"];
const Authors = ["阿青", "小满", "老周", "木子", "Echo"];
const Durations = [8, 25, 42, 75, 130, 200, 320, 700];
const Titles = ["早餐做法", "城市夜景", "猫咪日常", "健身打卡", "读书分享", "旅行攻略", "手工教程", "数码评测", "宠物训练", "家常菜"];
const Special = { hash: 2, percent: 5, ocrOnly: 11, both: 14, missing: 23, bilibili: [7, 19], creative: 4 };
const CreativeText = "# 脚本\n\n开场先讲结论。";

const clock = (seconds) => `${String(Math.floor(seconds / 60)).padStart(2, "0")}:${String(seconds % 60).padStart(2, "0")}`;

function fixtureRecords() {
  return Array.from({ length: 30 }, (_, i) => {
    const n = i + 1;
    let fileName = `视频${n}.mp4`;
    if (i === Special.hash) fileName = "周末 vlog #3.mp4";
    if (i === Special.percent) fileName = "旅行 50% 进度 #日常.mp4";
    const stem = stemOf(fileName);
    const day = String((i % 28) + 1).padStart(2, "0");
    const fields = {
      id: randomUUID(),
      sequenceDate: "20250301",
      sequenceNumber: n,
      title: `${Titles[i % Titles.length]}${n}`,
      fileName,
      platform: Platforms[i % Platforms.length],
      authorNickname: Authors[i % Authors.length],
      link: `https://www.douyin.com/video/73${String(n).padStart(4, "0")}`,
      publishTime: `2025-02-${day}T10:00:00+08:00`,
      downloadTime: `2025-03-${day}T12:${String(i).padStart(2, "0")}:00+08:00`,
      durationSeconds: i === 29 ? null : Durations[i % Durations.length],
      durationText: i === 29 ? null : clock(Durations[i % Durations.length]),
      resolutionText: i % 2 ? "1080x1920" : "720x1280",
      // 37 is prime to 30: every record has its own like count.
      likeCount: ((i * 37) % 30) * 100 + 5,
      playCount: 1000 + i * 250,
      commentCount: i * 3,
      shareCount: i,
      favoriteCount: i * 2,
      publishText: `${Titles[i % Titles.length]}的第 ${n} 条作品 #日常`,
      transcriptText: `第 ${n} 条的语音文稿：大家好，今天聊聊${Titles[i % Titles.length]}。`,
      transcriptSource: "speech",
      remark: i % 3 === 0 ? `备注${n}` : null,
      downloadedVideoPath: join(libraryRoot, MaterialFolder, fileName),
      videoFirstFramePath: join(libraryRoot, FirstFrameFolder, `${stem}.jpg`),
      postCoverPath: join(libraryRoot, CoverFolder, `${stem}.jpg`),
    };
    if (i === Special.ocrOnly) Object.assign(fields, { transcriptText: null, transcriptSource: "ocr", ocrText: "画面字幕第一行\n画面字幕第二行" });
    if (i === Special.both) Object.assign(fields, { ocrText: "同一条视频的画面字幕" });
    if (i === Special.bilibili[0]) Object.assign(fields, { platform: "B站", link: "https://www.bilibili.com/video/BV1xx411c7mD" });
    if (i === Special.bilibili[1]) Object.assign(fields, { platform: "B站", link: "https://b23.tv/aB3dE9x" });
    if (i === Special.creative) {
      Object.assign(fields, {
        customFieldValues: {
          __creativeTranscriptCount: "2",
          __creativeTranscriptMarkdown: "第一份创作文稿",
          "__creativeTranscriptMarkdown.2": CreativeText,
          "__creativeTranscriptName.2": "脚本",
        },
      });
    }
    return recordOf(fields);
  });
}

const records = fixtureRecords();
const byIndex = (i) => records[i];

// ---- WebDriver plumbing ----

function execute(script, args = []) {
  return driver.sessionRequest("POST", "/execute/sync", { script, args });
}

const ref = (element) => ({ [ElementKey]: element });

// The element's rendered text, read in the page: WebDriver's element text comes back empty for parts of
// the window it takes for hidden (cells scrolled out of the table's view, the pane's heading).
const textOf = (element) => execute("return arguments[0].innerText;", [ref(element)]);

async function actions(...sources) {
  await driver.sessionRequest("POST", "/actions", { actions: sources });
  await driver.sessionRequest("DELETE", "/actions");
}

// The centre of the element's visible part, in viewport pixels, after scrolling it to the middle of its
// list (the list's scroll bar lies over its bottom edge). Rows and the table header are wider than the
// window, so their centre may lie outside it.
async function pointAt(element) {
  return execute(`const element = arguments[0];
    element.scrollIntoView({ block: "center", inline: "center" });
    const box = element.getBoundingClientRect();
    const left = Math.max(box.left, 0), right = Math.min(box.right, window.innerWidth);
    const top = Math.max(box.top, 0), bottom = Math.min(box.bottom, window.innerHeight);
    return { x: Math.round((left + right) / 2), y: Math.round((top + bottom) / 2) };`, [ref(element)]);
}

async function pointer(element, button, clicks = 1) {
  const { x, y } = await pointAt(element);
  const steps = [{ type: "pointerMove", origin: "viewport", x, y, duration: 0 }];
  for (let i = 0; i < clicks; i += 1) steps.push({ type: "pointerDown", button }, { type: "pointerUp", button });
  return { type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: steps };
}

// Clicks with Shift or Ctrl held go through the X server like a person's (xdotool): WebKitWebDriver's
// synthesized ones reach the page as mousedown and mouseup without a click.

// The application's main window: the largest visible window with its title (menus and pickers are
// windows of their own).
function mainWindow() {
  const ids = xdotool("search", "--onlyvisible", "--name", "^Movuna - ").split("\n").filter(Boolean);
  const area = (id) => {
    try {
      const [, w, h] = /Geometry: (\d+)x(\d+)/.exec(xdotool("getwindowgeometry", id));
      return Number(w) * Number(h);
    } catch {
      return 0; // gone since the search
    }
  };
  return ids.sort((a, b) => area(b) - area(a))[0];
}

// Moves the X pointer over the element's visible centre.
async function xPointAt(element) {
  const { x, y } = await pointAt(element);
  const [left, top] = await execute("return [window.outerWidth - window.innerWidth, window.outerHeight - window.innerHeight];");
  const window = mainWindow();
  // Without a window manager nothing gives the window the keyboard on a click.
  xdotool("windowfocus", "--sync", window);
  xdotool("mousemove", "--window", window, String(x + left), String(y + top));
}

async function clickWith(element, key) {
  await xPointAt(element);
  xdotool("keydown", key);
  xdotool("click", "1");
  xdotool("keyup", key);
}

// Double clicks (the driver's doubleClickInPage) and drags are dispatched in the page: synthesized
// pointer actions stop reaching the page after a dialog closed.
function drag(element, dy) {
  return execute(`const [target, dy] = arguments;
    const box = target.getBoundingClientRect();
    const x = box.left + box.width / 2, y = box.top + box.height / 2;
    const at = (clientY) => ({ bubbles: true, cancelable: true, clientX: x, clientY, pointerId: 1, isPrimary: true, button: 0 });
    target.dispatchEvent(new PointerEvent("pointerdown", at(y)));
    for (let step = 1; step <= 6; step += 1) window.dispatchEvent(new PointerEvent("pointermove", at(y + (dy * step) / 6)));
    window.dispatchEvent(new PointerEvent("pointerup", at(y + dy)));`, [ref(element), dy]);
}

const rightClick = async (element) => actions(await pointer(element, 2));
const pressKey = (key) => actions({ type: "key", id: "keys", actions: [{ type: "keyDown", value: key }, { type: "keyUp", value: key }] });

async function start() {
  driver = await Driver.start();
  await driver.newSession(launcherPath(app), ["--allow-webdriver-automation"]);
  await waitFor(async () => (await driver.title()).startsWith("Movuna - "), "the page title");
  // Room for a dozen rows above the pane.
  await driver.sessionRequest("POST", "/window/rect", { x: 0, y: 0, width: 1600, height: 1050 });
  await waitFor(async () => (await execute("return window.innerHeight;")) > 900 || null, "the larger window");
}

async function stop() {
  await driver?.stop();
  driver = null;
}

function readState() {
  try {
    return JSON.parse(readFileSync(join(dataRoot, "state.json"), "utf8"));
  } catch {
    return null;
  }
}

async function statusLine() {
  return textOf(await driver.find('[data-testid="status-line"]'));
}

async function waitForStatus(expected, budget = 20000) {
  return waitFor(async () => ((await statusLine()) === expected ? true : null), `the status line "${expected}"`, budget);
}

async function banner() {
  return textOf(await driver.find('[data-testid="records-banner"]'));
}

async function waitForBanner(expected) {
  return waitFor(async () => ((await banner()) === expected ? true : null), `the banner "${expected}"`);
}

// The ids of the rows the list has built, top to bottom.
function shownIds() {
  return execute(`return [...document.querySelectorAll('.records-row')]
    .sort((a, b) => a.getBoundingClientRect().top - b.getBoundingClientRect().top).map((row) => row.dataset.id);`);
}

const likeArrow = async () => textOf(await driver.find('.records-th[data-column="likeCount"] .records-th__arrow'));

const row = (id) => waitFor(() => driver.find(`.records-row[data-id="${id}"] .records-cell--index`), `the row of ${id}`);

// Puts `text` in the search box.
async function search(text) {
  await driver.fill(await driver.find('input[aria-label="搜索"]'), text);
}

// Narrows the list to one record by its file name, then clicks it.
async function openRecord(index) {
  // The box and the view are marked, so that a refusal says whether they are still the ones searched in.
  await execute(`for (const css of ['input[aria-label="搜索"]', '[data-testid="records-view"]'])
    document.querySelector(css).dataset.probe = "searched";`);
  await search(byIndex(index).fileName);
  // A layout switch or the narrowed list may still be settling: a row that is not yet interactable is
  // found again and clicked once it is; the last refusal goes into the timeout's message.
  await waitFor(async () => {
    const cell = await row(byIndex(index).id);
    try {
      await driver.click(cell);
    } catch (error) {
      // Where the cell lies and what is drawn at its centre, for a refusal that lasts.
      const where = await execute(`const r = arguments[0].getBoundingClientRect();
        const list = document.querySelector(".records-listpart")?.getBoundingClientRect();
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        return JSON.stringify({ cell: [r.left, r.top, r.width, r.height], list: list && [list.left, list.top, list.width, list.height],
          window: [innerWidth, innerHeight], hit: hit && hit.className, search: document.querySelector('input[aria-label="搜索"]')?.value,
          marks: [document.querySelector('input[aria-label="搜索"]')?.dataset.probe ?? null, document.querySelector('[data-testid="records-view"]')?.dataset.probe ?? null] });`,
        [ref(cell)]).catch(() => "");
      throw new Error(`${error.message} ${where}`);
    }
    return true;
  }, `record ${index}'s row to take the click`);
  await waitFor(async () => (await textOf(await driver.find(".records-pane__title"))) === `文稿预览：${byIndex(index).title}` || null,
    `the pane of record ${index}`);
}

async function menuItem(label) {
  return waitFor(() => driver.findXPath(`//*[@role='menuitem' or @role='menuitemcheckbox'][normalize-space(.)='${label}']`), `the menu item ${label}`);
}

// Saves a screenshot once the window is painted (painting lags the DOM).
async function screenshot(name) {
  let png;
  await waitFor(async () => {
    png = await driver.screenshot();
    return distinctColours(decodePng(png)) > 20 ? true : null;
  }, "the page to be painted");
  mkdirSync(artifacts, { recursive: true });
  writeFileSync(join(artifacts, name), png);
}

// Every command the page sends from now on, kept in the page for `calls()` (names) and `sentArgs()`
// (one command's arguments) to read. The handler's prototype is wrapped: each read of
// window.webkit.messageHandlers.movuna may hand out another object, so one wrapped on the instance
// would miss the bridge's own calls.
async function watchCalls() {
  await execute(`const proto = Object.getPrototypeOf(window.webkit.messageHandlers.movuna);
    if (!window.__sent) {
      window.__sent = [];
      const send = proto.postMessage;
      proto.postMessage = function (message) {
        const parsed = JSON.parse(message);
        window.__sent.push([parsed.cmd, parsed.args ?? null]);
        return send.call(this, message);
      };
    }
    window.__sent.length = 0;`);
}

const calls = () => execute("return window.__sent.map(([cmd]) => cmd);");
const sentArgs = (cmd) => execute("return window.__sent.filter(([name]) => name === arguments[0]).map(([, args]) => args);", [cmd]);

// A key pressed with a modifier held, through WebDriver actions.
const pressWith = (modifier, key) => actions({ type: "key", id: "keys", actions: [
  { type: "keyDown", value: modifier }, { type: "keyDown", value: key }, { type: "keyUp", value: key }, { type: "keyUp", value: modifier }] });

const currentRowId = () => execute("return document.querySelector('.records-row--current')?.dataset.id ?? null;");
const selectedRowIds = () => execute(`return [...document.querySelectorAll('.records-row[aria-selected="true"]')]
  .sort((a, b) => a.getBoundingClientRect().top - b.getBoundingClientRect().top).map((r) => r.dataset.id);`);

// Records that no other case relies on for its own fields.
const ordinary = (shown) => shown.filter((id) => {
  const i = records.findIndex((r) => r.id === id);
  return i > 0 && !Object.values(Special).flat().includes(i);
});

before(async () => {
  assert.ok(app, "MOVUNA_APP must name the built application");
  process.env.MOVUNA_USER_DATA_ROOT = dataRoot;
  process.env.XDG_DATA_HOME = join(root, "xdg-data");
  process.env.XDG_CACHE_HOME = join(root, "xdg-cache");
  process.env.XDG_CONFIG_HOME = join(root, "xdg-config");
  const clip = join(root, "clip.mp4");
  makeClip(clip, 6);
  const stems = records.map((r) => stemOf(r.fileName));
  makePictures(join(libraryRoot, FirstFrameFolder), stems, "testsrc", "320x180");
  makePictures(join(libraryRoot, CoverFolder), stems, "testsrc2", "180x320");
  writeLibrary({
    dataRoot, root: libraryRoot, name: "录像库", records, clip, keepMissing: new Set([byIndex(Special.missing).id]),
    settings: { independentWindowVideoPlayback: false }, // the pane's own player
  });
  await start();
});

after(async () => {
  await stop();
  rmSync(root, { recursive: true, force: true });
});

test("the table shows the 30 records with their first frames and covers", async () => {
  await waitForBanner("当前界面视频总数 30 条");
  // Every built row's pictures load (a broken address would leave the image empty).
  const loaded = await waitFor(async () => {
    const state = await execute(`const images = [...document.querySelectorAll('.records-row img.records-thumb')];
      return { all: images.length, ready: images.filter((img) => img.complete && img.naturalWidth > 0).length };`);
    return state.all >= 10 && state.ready === state.all ? state : null;
  }, "the thumbnails");
  assert.ok(loaded.all >= 10, JSON.stringify(loaded));
  await screenshot("records-table.png");
});

test("“b站” finds the two Bilibili records, by name and by the b23.tv short link", async () => {
  await search("b站");
  await waitForBanner("当前界面视频总数 2 条");
  assert.deepEqual(new Set(await shownIds()), new Set(Special.bilibili.map((i) => byIndex(i).id)));
  await search("");
  await waitForBanner("当前界面视频总数 30 条");
});

test("a click on 点赞 sorts by likes, highest first", async () => {
  const header = await driver.find('.records-th[data-column="likeCount"]');
  await driver.click(header);
  await waitFor(async () => (await likeArrow()) === "↓" || null, "the ↓ arrow");
  const expected = [...records].sort((a, b) => b.likeCount - a.likeCount).map((r) => r.id);
  const shown = await shownIds();
  assert.ok(shown.length >= 5, `${shown.length} rows built`);
  assert.deepEqual(shown, expected.slice(0, shown.length));
  await waitFor(() => readState()?.settings?.completedSortMode === "likeCountHighest" || null, "the saved sort");
});

test("the 平台 filter keeps the two chosen platforms", async () => {
  await rightClick(await driver.find('.records-th[data-column="platform"]'));
  await driver.click(await menuItem("筛选此字段"));
  const panel = await waitFor(() => driver.find('[data-testid="ordinary-filter"]'), "the ordinary filter");
  assert.ok((await textOf(panel)).startsWith("普通筛选 · 平台"));
  await driver.click(await driver.findXPath("//div[@data-testid='ordinary-filter']//button[normalize-space(.)='反选']"));
  for (const value of ["抖音", "小红书"]) {
    await driver.click(await driver.findXPath(`//label[span[@class='records-choice__value'][normalize-space(.)='${value}']]/input`));
  }
  await driver.click(await driver.findXPath("//div[@data-testid='ordinary-filter']//button[normalize-space(.)='确定']"));
  const kept = records.filter((r) => r.platform === "抖音" || r.platform === "小红书");
  await waitForBanner(`当前界面视频总数 ${kept.length} 条`);
  const shown = await shownIds();
  assert.ok(shown.every((id) => kept.some((r) => r.id === id)), "only the chosen platforms are listed");

  await rightClick(await driver.find('.records-th[data-column="platform"]'));
  await driver.click(await menuItem("清除该字段筛选"));
  await waitForBanner("当前界面视频总数 30 条");
});

test("grouping by duration puts each record under its length's heading", async () => {
  const option = await driver.findXPath("//label[contains(., '分组方式')]/select/option[normalize-space(.)='按视频时长分组']");
  await driver.click(option);
  const groups = await waitFor(async () => {
    const found = await execute(`return [...document.querySelectorAll('.records-group')].map((g) => [
      g.querySelector('.records-group__title').textContent, Number(g.querySelector('.records-group__count').textContent)]);`);
    return found.length > 0 ? found : null;
  }, "the group headings");
  const seconds = (r) => r.durationSeconds;
  const expected = new Map([
    ["短视频（1分钟以内）", records.filter((r) => seconds(r) > 0 && seconds(r) < 60).length],
    ["中短视频（1分钟-3分钟）", records.filter((r) => seconds(r) >= 60 && seconds(r) < 180).length],
    ["中视频（3分钟-5分钟）", records.filter((r) => seconds(r) >= 180 && seconds(r) < 300).length],
    ["长视频（5分钟-10分钟）", records.filter((r) => seconds(r) >= 300 && seconds(r) < 600).length],
    ["超长视频（10分钟以上）", records.filter((r) => seconds(r) >= 600).length],
    ["无时长", records.filter((r) => !seconds(r)).length],
  ]);
  assert.equal(groups[0][0], "短视频（1分钟以内）");
  for (const [title, count] of groups) assert.equal(count, expected.get(title), title);
  await screenshot("records-groups.png");
  await driver.click(await driver.findXPath("//label[contains(., '分组方式')]/select/option[normalize-space(.)='无']"));
  await waitFor(async () => (await execute("return document.querySelectorAll('.records-group').length;")) === 0 || null, "the groups gone");
});

test("图标视图 shows the records as cards with their pictures", async () => {
  await driver.click(await driver.findButton("图标视图"));
  const cards = await waitFor(async () => {
    const state = await execute(`const images = [...document.querySelectorAll('.records-card img.records-thumb')];
      return { cards: document.querySelectorAll('.records-card').length, ready: images.filter((img) => img.complete && img.naturalWidth > 0).length };`);
    return state.cards >= 6 && state.ready >= 6 ? state : null;
  }, "the cards and their pictures");
  assert.ok(cards.cards >= 6);
  await waitFor(() => readState()?.settings?.completedViewMode === "iconGrid" || null, "the saved view");
  // The view keeps the content area's width however few cards fill a row.
  const widths = await execute(`const area = document.querySelector('.workspace__content');
    const style = getComputedStyle(area);
    return [document.querySelector('[data-testid="records-view"]').getBoundingClientRect().width,
      area.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight)];`);
  assert.ok(Math.abs(widths[0] - widths[1]) <= 1, `view ${widths[0]} of ${widths[1]}`);
  await screenshot("records-grid.png");
  await driver.click(await driver.findButton("列表视图"));
  await waitFor(() => driver.find('[data-testid="records-table"]'), "the table again");
});

test("Shift and Ctrl clicks select records for the batch bar; Escape leaves multi-select", async () => {
  const shown = await shownIds();
  await driver.click(await row(shown[0]));
  await clickWith(await row(shown[2]), "shift");
  const bar = await waitFor(() => driver.find('[data-testid="batch-bar"]'), "the batch bar");
  await waitFor(async () => (await textOf(bar)).startsWith("已选 3 项") || null, "已选 3 项");
  assert.equal(await banner(), "当前界面视频总数 30 条　已选 3 条");
  await clickWith(await row(shown[4]), "ctrl");
  await waitFor(async () => (await textOf(bar)).startsWith("已选 4 项") || null, "已选 4 项");
  const selected = await execute("return [...document.querySelectorAll('.records-row[aria-selected=\"true\"]')].map((r) => r.dataset.id);");
  assert.deepEqual(new Set(selected), new Set([shown[0], shown[1], shown[2], shown[4]]));
  await screenshot("records-multi-select.png");
  await pressKey(Keys.escape);
  await waitFor(async () => (await execute("return document.querySelector('[data-testid=\"batch-bar\"]') === null;")) || null, "the batch bar gone");
  await waitForBanner("当前界面视频总数 30 条");
});

test("the list answers its keys: arrows move, Shift extends, Ctrl+A, Delete and Escape", async () => {
  await search("没有这个词");
  await waitForBanner("当前界面视频总数 0 条");
  const noMatch = await textOf(await driver.find('[data-testid="records-empty"]'));
  assert.ok(noMatch.startsWith("当前搜索和筛选没有命中视频") && noMatch.includes("可以换个关键词"), noMatch);
  await screenshot("records-no-match.png");
  await search("");
  await waitForBanner("当前界面视频总数 30 条");
  const shown = await shownIds();
  await driver.click(await row(shown[1]));
  // The row the click went to has the keyboard, as after a person's click.
  await execute("arguments[0].closest('.records-row').focus();", [ref(await row(shown[1]))]);
  await waitFor(async () => (await currentRowId()) === shown[1] || null, "the clicked record");
  await pressKey(Keys.down);
  await pressKey(Keys.down);
  await waitFor(async () => (await currentRowId()) === shown[3] || null, "two records down");
  assert.deepEqual(await selectedRowIds(), [shown[3]]);
  await pressWith(Keys.shift, Keys.up);
  await pressWith(Keys.shift, Keys.up);
  await waitForBanner("当前界面视频总数 30 条　已选 3 条");
  assert.deepEqual(await selectedRowIds(), shown.slice(1, 4));
  await screenshot("records-keys-range.png");
  await pressKey(Keys.escape);
  await waitForBanner("当前界面视频总数 30 条");

  await pressWith(Keys.control, "a");
  await waitForBanner("当前界面视频总数 30 条　已选 30 条");
  await pressKey(Keys.delete);
  const dialog = await waitFor(() => driver.find('[data-testid="delete-dialog"]'), "the delete dialog");
  assert.ok((await textOf(dialog)).includes("本次共选中 30 条。"));
  await driver.click(await driver.findButton("取消"));
  await waitForStatus("已取消批量删除");
  assert.equal(readState().videos.length, 30);
  await execute("arguments[0].closest('.records-row').focus();", [ref(await row(shown[3]))]);
  await pressKey(Keys.escape);
  await waitForBanner("当前界面视频总数 30 条");

  // A Ctrl click on the one selected record enters multi-select with it still chosen.
  await driver.click(await row(shown[5]));
  await clickWith(await row(shown[5]), "ctrl");
  const bar = await waitFor(() => driver.find('[data-testid="batch-bar"]'), "the batch bar");
  await waitFor(async () => (await textOf(bar)).startsWith("已选 1 项") || null, "已选 1 项");
  assert.deepEqual(await selectedRowIds(), [shown[5]]);
  await pressKey(Keys.escape);
  await waitForBanner("当前界面视频总数 30 条");
});

test("a row's 重链 relinks the record of its row, not the selected one", async () => {
  await search("");
  await waitForBanner("当前界面视频总数 30 条");
  const [chosen, other] = ordinary(await shownIds());
  // Clicks through the X server, each at its element's visible centre: the driver's own click finds
  // the sticky header over a row it scrolled to the edge.
  await xPointAt(await row(chosen));
  xdotool("click", "1");
  await waitFor(async () => (await currentRowId()) === chosen || null, "the chosen record");
  const source = join(root, "relink-source.mp4");
  copyFileSync(join(root, "clip.mp4"), source);
  await watchCalls();
  const button = await driver.findXPath(`//div[contains(@class,'records-row') and @data-id='${other}']//button[normalize-space(.)='重链']`);
  await xPointAt(button);
  xdotool("click", "1");
  await answerPicker("重新定位本地视频文件", source);
  const question = await waitFor(async () => {
    try {
      return await driver.alertText();
    } catch {
      return null;
    }
  }, "the material mode prompt");
  assert.ok(question.startsWith("选择素材处理方式："), question);
  await driver.sendAlertText("link");
  await driver.acceptAlert();
  const sent = await waitFor(async () => {
    const list = await sentArgs("relink_video_file");
    return list.length > 0 ? list : null;
  }, "the relink call at the bridge");
  assert.deepEqual(sent, [{ id: other, sourcePath: source, materialMode: "link" }]);
  // And the back end relinked that id: the row's record points at the file, the selected one keeps
  // its own.
  const before = records.find((r) => r.id === chosen).downloadedVideoPath;
  await waitFor(() => readState()?.videos.find((v) => v.id === other)?.downloadedVideoPath === source || null, "the row's record relinked");
  assert.equal(readState().videos.find((v) => v.id === chosen).downloadedVideoPath, before);
  await screenshot("records-row-relink.png");
});

test("新增类型… asks for the type, adds it to the options and sets it on its record", async () => {
  const [id] = ordinary(await shownIds());
  const target = records.find((r) => r.id === id);
  await search(target.fileName);
  const cell = async () => driver.find(`.records-row[data-id="${id}"] [data-column="contentType"] .records-text`);
  const typeText = async () => textOf(await cell());
  await waitFor(async () => (await typeText()) === "类型" || null, "the empty type cell");
  await driver.doubleClickInPage(await cell());
  const editor = await waitFor(() => driver.find('.records-row select.records-editor'), "the type editor");
  const offered = await execute("return [...arguments[0].options].map((o) => o.textContent);", [ref(editor)]);
  assert.ok(offered.includes("新增类型…"), JSON.stringify(offered));
  await execute(`const select = arguments[0];
    Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(select, "\u0000add");
    select.dispatchEvent(new Event("change", { bubbles: true }));`, [ref(editor)]);
  const question = await waitFor(async () => {
    try {
      return await driver.alertText();
    } catch {
      return null;
    }
  }, "the 新增类型 prompt");
  assert.equal(question, "新增类型");
  await driver.sendAlertText("Vlog"); // ASCII: typed Chinese may be dropped
  await driver.acceptAlert();
  await waitFor(() => {
    const state = readState();
    return state?.settings.typeOptions.includes("Vlog") && state.videos.find((v) => v.id === id)?.contentType === "Vlog" ? true : null;
  }, "the new type stored and set");
  await waitFor(async () => (await typeText()) === "Vlog" || null, "the cell showing Vlog");
  await screenshot("records-new-type.png");
  await search("");
});

test("删除 → 仅删除记录并加入回收站 moves the record to the trash; restoring brings it back", async () => {
  const target = (await shownIds())[1];
  await rightClick(await row(target));
  await driver.click(await menuItem("删除"));
  const dialog = await waitFor(() => driver.find('[data-testid="delete-dialog"]'), "the delete dialog");
  const file = records.find((r) => r.id === target).fileName;
  assert.ok((await textOf(dialog)).includes(file), "the dialog names the record");
  await driver.click(await driver.findButton("仅删除记录并加入回收站"));
  await waitForStatus("已移入回收站 1 条");
  await waitForBanner("当前界面视频总数 29 条");
  assert.equal(readState().videos.length, 29);
  assert.ok(readState().deletedTaskHistory.some((entry) => JSON.stringify(entry).includes(target)));
  // The video stays on disk: only the record moved.
  assert.ok(existsSync(join(libraryRoot, MaterialFolder, file)));

  const answer = await driver.invoke("restore_videos_from_trash", { ids: [target] });
  assert.equal(answer.ok, true, JSON.stringify(answer.value));
  await waitForBanner("当前界面视频总数 30 条");
});

// The library file made immutable is a save that really fails; the edit must come back whole.
test("an inline 备注 edit that cannot be saved puts the old value back", async (t) => {
  const index = 0; // "备注1"
  const { id, fileName } = byIndex(index);
  // The box and the view are marked, so that a miss says whether they are still the ones searched in.
  await execute(`document.querySelector('input[aria-label="搜索"]').dataset.probe = "searched";
    document.querySelector('[data-testid="records-view"]').dataset.probe = "searched";`);
  await search(fileName);
  // The searched list's row first, so that a miss says whether the search applied and what the list built.
  await waitFor(async () => {
    const seen = await execute(`const boxes = [...document.querySelectorAll('input[aria-label="搜索"]')];
      return { query: boxes[0]?.value ?? null, boxes: boxes.map((b) => [b.value, b.dataset.probe ?? null]),
        view: document.querySelector('[data-testid="records-view"]')?.dataset.probe ?? null,
        rows: [...document.querySelectorAll('.records-row')].map((row) => row.dataset.id) };`);
    if (seen.query === fileName && seen.rows.includes(id)) return true;
    throw new Error(`the search box holds ${JSON.stringify(seen.query)} (boxes ${JSON.stringify(seen.boxes)}, the view ${seen.view}) and the list shows ${JSON.stringify(seen.rows)}`);
  }, `the row of ${id} in the searched list`);
  const cell = async () => driver.find(`.records-row[data-id="${id}"] [data-column="remark"] .records-text`);
  const cellText = async () => textOf(await cell());
  await waitFor(async () => {
    const text = await cellText();
    if (text === "备注1") return true;
    throw new Error(`the remark cell shows ${JSON.stringify(text)}`);
  }, "the remark cell");
  const edit = async (text) => {
    await driver.doubleClickInPage(await cell());
    const input = await waitFor(() => driver.find('.records-row input.records-editor[aria-label="备注"]'), "the remark editor");
    // Typing replaces the selected old text (WebDriver's clear would leave the field, which saves it).
    await execute("arguments[0].select();", [ref(input)]);
    await driver.sendKeys(input, `${text}${Keys.enter}`); // ASCII: typed Chinese may be dropped
  };

  const database = readState().activeLibrary.databasePath;
  const before = readFileSync(database);
  let locked = true;
  try {
    execFileSync("chattr", ["+i", database], { stdio: "ignore" });
  } catch {
    locked = false; // a file system (or user) that cannot set the flag: only the successful save is checked
    t.diagnostic("the immutable flag is not available here; the failing save is not checked");
  }
  if (locked) {
    try {
      await edit("edited");
      await waitFor(async () => ((await statusLine()).startsWith("视频字段保存失败，已从视频库恢复：") ? true : null), "the save failure");
      await waitFor(async () => (await cellText()) === "备注1" || null, "the old remark back");
      const hint = await driver.sessionRequest("GET", `/element/${await cell()}/attribute/title`);
      assert.ok(String(hint).startsWith("备注保存失败，已恢复原值："), String(hint));
      assert.equal(readState().videos.find((r) => r.id === byIndex(index).id).remark, "备注1");
      assert.deepEqual(readFileSync(database), before);
    } finally {
      execFileSync("chattr", ["-i", database]);
    }
  }

  await edit("edited");
  await waitForStatus("视频字段已保存");
  await waitFor(async () => (await cellText()) === "edited" || null, "the new remark");
  assert.equal(readState().videos.find((r) => r.id === byIndex(index).id).remark, "edited");
  await search("");
});

test("the pane shows the chosen record's documents, pictures and player, which plays and seeks", async () => {
  await openRecord(Special.hash);
  const view = await driver.find('[data-testid="document-view"]');
  assert.ok((await textOf(view)).includes(byIndex(Special.hash).transcriptText));
  // The name holds "#" and a space: the pictures and the video must still reach their own files.
  await waitFor(async () => (await execute(`return [...document.querySelectorAll('.records-imagebox img')]
    .filter((img) => img.complete && img.naturalWidth > 0).length;`)) === 2 || null, "both pane pictures");
  const video = await driver.find('[data-testid="preview-video"]');
  // The player's events and the clicks, so that a video that does not play says what happened to it.
  await execute(`const v = arguments[0]; window.__videoLog = [];
    const note = (what) => window.__videoLog.push([Math.round(performance.now()), what, v.currentTime]);
    for (const type of ["loadstart", "loadedmetadata", "canplay", "play", "playing", "pause", "abort", "emptied", "error", "waiting", "stalled"])
      v.addEventListener(type, () => note(type));
    document.addEventListener("click", (e) => note(\`click \${e.target?.tagName}\`), true);`, [ref(video)]);
  await driver.click(await driver.find('[data-testid="imagebox-视频首帧"] img'));
  await waitFor(async () => {
    const shown = await execute(`const v = arguments[0];
      return { time: v.currentTime, paused: v.paused, ready: v.readyState, network: v.networkState, error: v.error?.code ?? null, events: window.__videoLog };`, [ref(video)]);
    if (shown.time > 0.3 && !shown.paused) return true;
    throw new Error(`the video: ${JSON.stringify(shown)}`);
  }, "the video playing", 30000);
  await execute("arguments[0].currentTime = 4.5;", [ref(video)]);
  await waitFor(async () => (await execute("return !arguments[0].seeking && arguments[0].currentTime >= 4.5;", [ref(video)])) || null, "the seek");
  await execute("arguments[0].pause();", [ref(video)]);
  await screenshot("records-pane.png");
});

test("the OCR-only record opens on its OCR document; the missing video gets its banner", async () => {
  await openRecord(Special.ocrOnly);
  const tab = await driver.find(".records-docbar [role='tab'][aria-selected='true']");
  assert.equal(await textOf(tab), "OCR 文稿");
  const text = await driver.find('[data-testid="markdown-editor-画面字幕"] [data-testid="markdown-preview"]');
  const shown = await textOf(text);
  assert.ok(shown.startsWith("画面字幕第一行"), shown);

  await openRecord(Special.missing);
  // The player below may raise its own alert for the absent file; the banner is the pane's.
  await waitFor(async () => (await execute("return [...document.querySelectorAll(\".records-pane [role='alert']\")].map((a) => a.innerText);"))
    .some((text) => text.startsWith("本地视频不存在或尚未关联，仍可查看文案、封面、文稿和元数据。")) || null, "the missing-video banner");
  await screenshot("records-missing-video.png");
  await search("");
});

test("a creative document opens in the pane's Markdown editor and saves through the library", async () => {
  const record = byIndex(Special.creative);
  await openRecord(Special.creative);
  await driver.click(await driver.findXPath("//div[contains(@class,'records-docbar')]//button[@role='tab'][normalize-space(.)='脚本']"));
  const editor = await waitFor(() => driver.find('[data-testid="markdown-editor-脚本"]'), "the 脚本 editor");
  assert.ok((await textOf(await driver.find('[data-testid="markdown-editor-脚本"] [data-testid="markdown-preview"]'))).includes("开场先讲结论。"));
  // The pointer over the editor opens its text field.
  const { x, y } = await pointAt(editor);
  await actions({ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: [{ type: "pointerMove", origin: "viewport", x, y, duration: 0 }] });
  const field = await waitFor(() => driver.find('textarea[aria-label="脚本 Markdown 编辑器"]'), "the Markdown field");
  const edited = `${CreativeText}\n\n- 第二点：先备料`;
  await driver.fill(field, edited);
  await driver.click(await driver.findXPath("//div[@data-testid='markdown-editor-脚本']//button[normalize-space(.)='保存']"));
  const stored = () => readState()?.videos.find((r) => r.id === record.id)?.customFieldValues?.["__creativeTranscriptMarkdown.2"];
  await waitFor(() => stored() === edited || null, "the saved document in state.json");
  const sidecar = join(libraryRoot, MaterialFolder, ".movuna-documents", `${record.id}.json`);
  await waitFor(() => (existsSync(sidecar) && readFileSync(sidecar, "utf8").includes(JSON.stringify(edited).slice(1, -1))) || null, "the document sidecar");
  // The files are on disk before the command's answer reaches the page.
  await waitFor(async () => ((await textOf(await driver.find('[data-testid="markdown-editor-脚本"] [role="status"]'))) === "已保存" ? true : null), "the editor's 已保存");
  // The editor keeps showing what was saved: an older state reaching the page after the save must
  // not put the old text back.
  const fieldText = () => execute('return document.querySelector(\'textarea[aria-label="脚本 Markdown 编辑器"]\')?.value ?? null;');
  assert.equal(await fieldText(), edited);
  // The page's own copy holds the saved text too: shown again after another record, the document
  // is drawn from that copy, not from the editor's draft.
  await openRecord(Special.ocrOnly);
  await openRecord(Special.creative);
  await driver.click(await driver.findXPath("//div[contains(@class,'records-docbar')]//button[@role='tab'][normalize-space(.)='脚本']"));
  const preview = '[data-testid="markdown-editor-脚本"] [data-testid="markdown-preview"]';
  await waitFor(async () => ((await textOf(await driver.find(preview))).includes("第二点：先备料") ? true : null), "the saved text shown again", 3000);
  // The other document is untouched.
  assert.equal(readState().videos.find((r) => r.id === record.id).customFieldValues.__creativeTranscriptMarkdown, "第一份创作文稿");
  await screenshot("records-creative-document.png");
  await search("");
});

// The side-by-side layout at the default window size: both parts keep a usable width (the document
// beside the pictures once was one character wide), the details strip stays above the document bar,
// and the last row's buttons take a real click above the table's horizontal scroll bar.
test("左右布局 at the default window size keeps list, pane and document usable", async () => {
  await driver.sessionRequest("POST", "/window/rect", { x: 0, y: 0, width: 1080, height: 760 });
  await waitFor(async () => (await execute("return window.innerWidth;")) <= 1080 || null, "the default window size");
  await driver.click(await driver.findButton("左右布局"));
  await waitFor(() => driver.find(".records-view--horizontal"), "the side-by-side layout");
  await openRecord(Special.hash);
  await search("");
  const boxes = () => execute(`const box = (css) => { const e = document.querySelector(css); if (!e) return null;
      const r = e.getBoundingClientRect(); return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width, height: r.height }; };
    return { window: window.innerWidth, list: box(".records-listpart"), pane: box(".records-panepart"), docs: box(".records-pane__docs"),
      doc: box('[data-testid="document-view"]'), docbar: box(".records-docbar"), details: box('[data-testid="detail-strip"]'),
      head: box(".records-pane__head"), title: box(".records-pane__title") };`);
  let shown = await boxes();
  const sizes = JSON.stringify(shown);
  assert.ok(shown.list.width >= 320, `list ${sizes}`);
  assert.ok(shown.pane.width >= 320, `pane ${sizes}`);
  // About twenty characters of the transcript on a line, and inside the pane.
  assert.ok(shown.doc.width >= 260, `document ${sizes}`);
  assert.ok(shown.doc.right <= shown.pane.right + 0.5 && shown.docs.left >= shown.pane.left - 0.5, `document outside the pane ${sizes}`);
  assert.ok(shown.pane.right <= shown.window + 0.5, `pane outside the window ${sizes}`);
  // The pane's tools wrap under its title rather than squeezing it away.
  assert.ok(shown.title.width >= 100, `title ${sizes}`);
  assert.ok((await textOf(await driver.find('[data-testid="document-view"]'))).includes(byIndex(Special.hash).transcriptText));
  await screenshot("records-side-by-side.png");

  await driver.click(await driver.findButton("视频详细信息"));
  await waitFor(() => driver.find('[data-testid="detail-strip"]'), "the details strip");
  shown = await boxes();
  assert.ok(shown.details.top >= shown.head.bottom - 0.5, `details over the pane's head ${JSON.stringify(shown)}`);
  assert.ok(shown.details.bottom <= shown.docbar.top + 0.5, `details over the document bar ${JSON.stringify(shown)}`);
  await screenshot("records-side-by-side-details.png");
  // Nothing lies over the document bar's buttons.
  assert.equal(await execute(`const bar = document.querySelector(".records-docbar");
    bar.scrollIntoView({ block: "nearest" });
    return [...bar.querySelectorAll("button")].every((b) => { const r = b.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2); return hit !== null && b.contains(hit); });`), true);
  await driver.click(await driver.findButton("视频详细信息"));

  // The table scrolled to its end: the last row's first button, clicked through the X server where a
  // person would click it, must act (it opens the delete dialog) rather than hit the scroll bar.
  // A refresh that re-renders the rows between the measure and the click (the preview's automatic first
  // frame ends with one) moves what was measured: measured and clicked again, at most three times.
  let dialog = null;
  for (let attempt = 0; attempt < 3 && dialog === null; attempt += 1) {
    await execute(`const table = document.querySelector('[data-testid="records-table"]');
      table.scrollTop = table.scrollHeight; table.scrollLeft = table.scrollWidth;`);
    const lastButton = await waitFor(async () => {
      const id = await execute(`const rows = [...document.querySelectorAll(".records-row")];
        rows.sort((a, b) => b.getBoundingClientRect().top - a.getBoundingClientRect().top);
        return rows.length ? rows[0].dataset.id : null;`);
      return id ? driver.find(`.records-row[data-id="${id}"] [data-column="operations"] button`) : null;
    }, "the last row's buttons");
    const geometry = await execute(`const b = arguments[0].getBoundingClientRect();
      const t = document.querySelector('[data-testid="records-table"]').getBoundingClientRect();
      return { button: { left: b.left, right: b.right, top: b.top, bottom: b.bottom }, table: { left: t.left, right: t.right, top: t.top, bottom: t.bottom } };`, [ref(lastButton)]);
    // A scroll bar of the table covers its last 16 pixels or so.
    assert.ok(geometry.button.bottom <= geometry.table.bottom - 16, `the button under the scroll bar ${JSON.stringify(geometry)}`);
    const x = Math.round((Math.max(geometry.button.left, geometry.table.left) + Math.min(geometry.button.right, geometry.table.right - 16)) / 2);
    const y = Math.round((geometry.button.top + geometry.button.bottom) / 2);
    const [left, top] = await execute("return [window.outerWidth - window.innerWidth, window.outerHeight - window.innerHeight];");
    // The row's buttons wait while an action runs (the preview's automatic first frame is one).
    await waitFor(async () => ((await execute("return !arguments[0].disabled;", [ref(lastButton)])) ? true : null), "the row's buttons free");
    const window = mainWindow();
    xdotool("windowfocus", "--sync", window);
    xdotool("mousemove", "--window", window, String(x + left), String(y + top));
    // Painted first: a click that comes before the scrolled rows are drawn goes nowhere.
    await screenshot("records-side-by-side-end.png");
    xdotool("click", "1");
    dialog = await waitFor(() => driver.find('[role="dialog"]'), "the delete dialog from the last row", 5000).catch(() => null);
  }
  assert.ok(dialog !== null, "the delete dialog from the last row");
  assert.ok((await textOf(dialog)).length > 0);
  await screenshot("records-side-by-side-last-row.png");
  await pressKey(Keys.escape);
  await waitFor(async () => (await execute('return document.querySelector(\'[role="dialog"]\') === null;')) || null, "the dialog closed");

  await driver.click(await driver.findButton("上下布局"));
  await waitFor(async () => (await execute('return document.querySelector(".records-view--horizontal") === null;')) || null, "the stacked layout");
  await driver.sessionRequest("POST", "/window/rect", { x: 0, y: 0, width: 1600, height: 1050 });
  await waitFor(async () => (await execute("return window.innerHeight;")) > 900 || null, "the larger window");
});

// The split is kept in the page's local storage. Across a restart under WebDriver that storage reads
// empty, so only the stored value is checked here; the sort is kept in the settings.
test("a dragged split is stored and the sort survives a restart", async () => {
  const splitter = await driver.find(".records-splitter");
  const listHeight = () => execute("return Math.round(document.querySelector('.records-listpart').getBoundingClientRect().height);");
  // The window has just grown: the split follows its box a frame or more later (a resize observer), and
  // a drag from the splitter's old place stores a smaller ratio while the growth alone makes the list
  // taller. Its height is taken once it has stood for three polls.
  const heights = [];
  const startHeight = await waitFor(async () => {
    heights.push(await listHeight());
    const last = heights.slice(-3);
    return last.length === 3 && last.every((h) => h === last[0]) ? last[0] : null;
  }, "the list's height to settle");
  await drag(splitter, 120);
  await waitFor(async () => (await listHeight()) > startHeight + 60 || null, `the list taller than ${startHeight} + 60 px`);
  const stored = await execute("return window.localStorage.getItem('movuna.completedSplitRatio.v3');");
  assert.ok(Number(stored) > 0.5, stored);

  await stop();
  await start();
  await waitForBanner("当前界面视频总数 30 条");
  await waitFor(async () => (await likeArrow()) === "↓" || null, "the kept sort");
  const expected = [...records].sort((a, b) => b.likeCount - a.likeCount).map((r) => r.id);
  const shown = await shownIds();
  assert.deepEqual(shown, expected.slice(0, shown.length));
});

test("in the read-only view another document is shown for the moment without a call", async () => {
  // A damaged library file opens read only from its last-good copy; two saves make that copy.
  const invoke = async (cmd, args = {}) => {
    const answer = await driver.invoke(cmd, args);
    assert.equal(answer.ok, true, `${cmd}: ${JSON.stringify(answer.value)}`);
    return answer.value;
  };
  await invoke("save_video_library");
  const saved = (await invoke("save_video_library")).activeLibrary;
  await invoke("create_video_library", { parentDir: root, name: "另一个库" });
  writeFileSync(saved.databasePath, "{ damaged");
  const opened = await invoke("open_video_library", { path: saved.databasePath });
  assert.equal(opened.openMode, "recoveredLastGoodReadOnly");
  await waitFor(async () => (await textOf(await driver.find(".strip"))).includes("只读") || null, "the read-only mark");
  await search("");
  await waitForBanner("当前界面视频总数 30 条");

  await openRecord(Special.both);
  await watchCalls();
  await driver.click(await driver.findXPath("//button[@role='tab'][normalize-space(.)='OCR 文稿']"));
  await waitForStatus("只读查看：已临时切换到OCR 文稿，不会写回资料库");
  assert.equal(await textOf(await driver.find(".records-docbar [role='tab'][aria-selected='true']")), "OCR 文稿");
  assert.ok((await textOf(await driver.find('[data-testid="document-view"]'))).includes("同一条视频的画面字幕"));
  assert.deepEqual((await calls()).filter((cmd) => cmd === "update_video_item"), []);
  await screenshot("records-read-only.png");
});

test("an empty library says so instead of showing a blank list", async () => {
  await search("");
  const answer = await driver.invoke("create_video_library", { parentDir: root, name: "空的库" });
  assert.equal(answer.ok, true, JSON.stringify(answer.value));
  await waitForBanner("当前界面视频总数 0 条");
  const empty = await waitFor(() => driver.find('[data-testid="records-empty"]'), "the empty-library sentence");
  assert.ok((await textOf(empty)).startsWith("当前视频库还没有视频"), await textOf(empty));
  await screenshot("records-empty-library.png");
});
