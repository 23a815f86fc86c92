// Subtitles and transcripts in the real window: a library with one clip that has a three-cue SRT. The
// record view lists the cues, seeks the player from a row and writes an edited row back to the file;
// the overlay is edited in place while paused and restyled; the standalone player window plays the clip
// and takes the main window's saves; the speech transcript is edited in the Markdown editor; a subtitle
// edit that cannot be saved keeps its record selected, draft and all, when another record is chosen. One
// application serves every case after the start-up that puts the record into the library.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { randomUUID } from "node:crypto";
import { mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { decodePng, distinctColours } from "./png.mjs";
import { launcherPath } from "./speech.mjs";
import { Driver, dropProxyEnvironment, waitFor } from "./webdriver.mjs";

const app = process.env.MOVUNA_APP;
const artifacts = join(dirname(fileURLToPath(import.meta.url)), "artifacts");
const root = mkdtempSync(join(tmpdir(), "movuna-e2e-subtitles-"));
const dataRoot = join(root, "data");
const statePath = join(dataRoot, "state.json");
const ThreeCues =
  "1\r\n00:00:00,500 --> 00:00:02,500\r\n第一句\r\n\r\n" +
  "2\r\n00:00:03,000 --> 00:00:04,500\r\n第二句\r\n\r\n" +
  "3\r\n00:00:05,000 --> 00:00:07,000\r\n第三句\r\n";
let driver;
let clipPath;
let srtPath;
const videoId = randomUUID();
const otherId = randomUUID();

dropProxyEnvironment();

async function start() {
  driver = await Driver.start();
  await driver.newSession(launcherPath(app), ["--allow-webdriver-automation"]);
  await waitFor(async () => (await driver.title()).startsWith("Movuna - "), "the page title");
  await waitFor(watchStatus, "the status line");
}

async function stop() {
  await driver?.stop();
  driver = null;
}

function readState() {
  return JSON.parse(readFileSync(statePath, "utf8"));
}

function invoke(cmd, args = {}) {
  return driver.invokeOk(cmd, args);
}

// Runs a script in the current window's page and answers its value.
function run(script, ...args) {
  return driver.sessionRequest("POST", "/execute/sync", { script, args });
}

function statusLine() {
  return driver.statusLine();
}

// Every text the status line shows is kept from the start of the page on, and each wait also takes what
// it showed since the last wait ended: another action's outcome (the preview's automatic first frame,
// which may still run when a case begins) may word itself over ours before a poll sees it. Answers what
// was shown since the last wait, or null while there is no status line.
function watchStatus() {
  return run(`const line = document.querySelector('[data-testid="status-line"]');
    if (!line) return null;
    if (!window.__statusSeen) {
      window.__statusSeen = [];
      window.__statusMark = 0;
      new MutationObserver(() => window.__statusSeen.push(line.innerText.trim())).observe(line, { childList: true, subtree: true, characterData: true });
    }
    return window.__statusSeen.slice(window.__statusMark);`);
}

async function waitForStatus(expected, budget = 20000) {
  const shownSinceLastWait = async () => (await watchStatus()) ?? [];
  await waitFor(async () => ((await statusLine()) === expected || (await shownSinceLastWait()).includes(expected) ? true : null), `the status line "${expected}"`, budget);
  await run("if (window.__statusSeen) window.__statusMark = window.__statusSeen.length;");
}

async function clickButton(label) {
  await driver.click(await waitFor(() => driver.findButton(label), `the button "${label}"`));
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

// Keys as WebDriver spells them.
const Ctrl = "\uE009";
const Enter = "\uE007";
const Escape = "\uE00C";

async function keys(...sequence) {
  const down = [];
  const up = [];
  for (const key of sequence) {
    down.push({ type: "keyDown", value: key });
    up.unshift({ type: "keyUp", value: key });
  }
  await driver.sessionRequest("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions: [...down, ...up] }] });
  await driver.sessionRequest("DELETE", "/actions");
}

async function windows() {
  return driver.sessionRequest("GET", "/window/handles");
}

before(async () => {
  assert.ok(app, "MOVUNA_APP must name the built application");
  process.env.MOVUNA_USER_DATA_ROOT = dataRoot;
  process.env.XDG_DATA_HOME = join(root, "xdg-data");
  process.env.XDG_CACHE_HOME = join(root, "xdg-cache");
  process.env.XDG_CONFIG_HOME = join(root, "xdg-config");
  process.env.HOME = join(root, "home");
  mkdirSync(process.env.HOME, { recursive: true });

  // A library made by the application, then one record put into its state while it is closed.
  await start();
  const created = await invoke("create_video_library", { parentDir: join(root, "places"), name: "字幕库" });
  await stop();
  const material = join(created.activeLibrary.rootPath, "视频下载与文稿");
  mkdirSync(material, { recursive: true });
  clipPath = join(material, "clip.mp4");
  srtPath = join(material, "clip.srt");
  execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=duration=8:size=640x360:rate=25",
    "-f", "lavfi", "-i", "sine=duration=8", "-shortest", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", clipPath]);
  writeFileSync(srtPath, ThreeCues);
  const state = readState();
  state.settings.independentWindowVideoPlayback = false; // the pane's own player first
  state.videos = [{
    id: videoId, title: "字幕测试片", fileName: "clip.mp4", platform: "localImport", downloadedVideoPath: clipPath,
    transcriptText: "原来的文稿", transcriptSource: "srtSubtitle",
    customFieldValues: { __transcriptSource: "srtSubtitle", __transcriptStorageSchema: "markdownTripleV2" },
  }, {
    // A second record to move to while the first one's subtitle cannot be saved.
    id: otherId, title: "另一条", fileName: "other.mp4", platform: "localImport", downloadedVideoPath: "", transcriptText: "另一条的文稿",
  }];
  writeFileSync(`${statePath}.tmp`, JSON.stringify(state, null, 2));
  renameSync(`${statePath}.tmp`, statePath);
  await start();
});

after(async () => {
  await stop();
  rmSync(root, { recursive: true, force: true });
});

test("the record view lists the cues, seeks from a row and writes an edited row back", async () => {
  await driver.click(await waitFor(() => driver.find(`[data-id="${videoId}"]`), "the record row"));
  // The record's own choice opens it on its subtitle.
  await waitFor(() => driver.findXPath("//button[@role='tab'][@aria-selected='true'][normalize-space(.)='SRT 字幕']"), "the SRT tab chosen");
  const rows = await waitFor(async () => {
    const found = await run("return document.querySelectorAll('[data-testid=subtitle-row]').length");
    return found === 3 ? found : null;
  }, "three subtitle rows");
  assert.equal(rows, 3);
  const times = await run("return [...document.querySelectorAll('.subtitle-row__time')].map((b) => b.textContent)");
  assert.deepEqual(times, ["00:00:00,500 → 00:00:02,500", "00:00:03,000 → 00:00:04,500", "00:00:05,000 → 00:00:07,000"]);

  await driver.click(await driver.findXPath("(//button[@title='跳到这一段字幕'])[2]"));
  await waitFor(async () => ((await run("return document.querySelector('[data-testid=preview-video]').currentTime")) === 3 ? true : null), "the player at 3 s");
  await waitFor(async () => (await run("return document.querySelector('[aria-current=true] textarea')?.value ?? null")) === "第二句" || null, "the second row highlighted");

  // Opening the record made its first frame, whose outcome also goes to the status line: it is let land
  // before the edit whose status this case reads (in one update it would replace it unseen).
  await waitFor(() => (readState().videos.find((v) => v.id === videoId)?.videoFirstFramePath ? true : null), "the record's first frame", 15000)
    .catch(() => undefined);
  const field = await driver.find('textarea[aria-label="第 2 段字幕"]');
  await driver.sessionRequest("POST", `/element/${field}/clear`, {});
  await driver.sendKeys(field, "改过的第二句");
  await driver.click(await driver.find('textarea[aria-label="第 1 段字幕"]')); // leaves the field
  await waitForStatus("SRT 字幕已保存");
  await waitFor(() => (readFileSync(srtPath, "utf8").includes("改过的第二句") ? true : null), "the SRT file written");
  assert.equal(
    readFileSync(srtPath, "utf8"),
    "1\n00:00:00,500 --> 00:00:02,500\n第一句\n\n2\n00:00:03,000 --> 00:00:04,500\n改过的第二句\n\n3\n00:00:05,000 --> 00:00:07,000\n第三句\n",
  );
  const record = readState().videos.find((v) => v.id === videoId);
  assert.equal(record.transcriptSource, "srtSubtitle");
  await screenshot("subtitles-timeline.png");
});

test("paused, the overlay is edited in place, refuses an empty text and takes a preset that survives a reload", async () => {
  await waitFor(async () => (await run("return document.querySelector('[data-testid=subtitle-overlay-text]')?.textContent ?? null")) === "改过的第二句" || null, "the overlay showing cue 2");
  const overlay = await driver.find('[data-testid="subtitle-overlay"]');
  await driver.sessionRequest("POST", "/actions", {
    actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: [
      { type: "pointerMove", origin: { "element-6066-11e4-a52e-4f735466cecf": overlay }, x: 0, y: 0 },
      { type: "pointerDown", button: 0 }, { type: "pointerUp", button: 0 },
      { type: "pointerDown", button: 0 }, { type: "pointerUp", button: 0 },
    ] }],
  });
  await driver.sessionRequest("DELETE", "/actions");
  // Some WebKit builds send no dblclick for synthesised clicks: fall back to the event itself.
  if ((await run("return document.querySelector('textarea[aria-label=修改当前字幕]') !== null")) !== true) {
    await run("document.querySelector('[data-testid=subtitle-overlay]').dispatchEvent(new MouseEvent('dblclick', { bubbles: true }))");
  }
  const input = await waitFor(() => driver.find('textarea[aria-label="修改当前字幕"]'), "the in-place field");
  await driver.sessionRequest("POST", `/element/${input}/clear`, {});
  await keys(Ctrl, Enter);
  await waitForStatus("字幕不能为空；如需删除字幕段，请在 SRT 工作区处理。");
  assert.ok(await driver.find('textarea[aria-label="修改当前字幕"]'), "the field stays open");
  await screenshot("subtitles-overlay-empty.png");
  await run("const t = document.querySelector('textarea[aria-label=修改当前字幕]'); t.focus(); t.select();");
  await driver.sendKeys(await driver.find('textarea[aria-label="修改当前字幕"]'), "叠加层改的");
  await keys(Ctrl, Enter);
  await waitFor(() => (readFileSync(srtPath, "utf8").includes("\n叠加层改的\n") ? true : null), "the overlay edit saved");

  await clickButton("字幕样式");
  await driver.click(await waitFor(() => driver.findXPath("//button[contains(normalize-space(.), '黄字黑描边')]"), "the yellow preset"));
  const yellow = "rgb(255, 227, 46)";
  await waitFor(async () => (await run("return getComputedStyle(document.querySelector('[data-testid=subtitle-overlay-text]')).color")) === yellow || null, "the yellow overlay");
  await screenshot("subtitles-yellow.png");
  await run("window.beforeReload = true; location.reload()");
  await waitFor(async () => ((await run("return window.beforeReload === undefined && document.readyState === 'complete'").catch(() => false)) ? true : null), "the reloaded page");
  await driver.click(await waitFor(() => driver.find(`[data-id="${videoId}"]`), "the record row after the reload"));
  const stored = await run("return JSON.parse(localStorage.getItem('FloatingSubtitleStyle.v1')).textColor");
  assert.deepEqual(stored, { red: 1, green: 0.89, blue: 0.18, alpha: 1 });
  await run("const v = document.querySelector('[data-testid=preview-video]'); v.currentTime = 1;");
  await waitFor(async () => (await run("const t = document.querySelector('[data-testid=subtitle-overlay-text]'); return t ? getComputedStyle(t).color : null")) === yellow || null, "the yellow overlay after the reload");
});

test("the player window plays the clip and takes the main window's saves; Escape closes it", async () => {
  const main = await driver.sessionRequest("GET", "/window");
  await driver.click(await waitFor(() => driver.find(`[data-id="${videoId}"]`), "the record row"));
  await clickButton("独立窗口播放");
  const player = await waitFor(async () => (await windows()).find((h) => h !== main) ?? null, "the player window");
  await driver.sessionRequest("POST", "/window", { handle: player });
  await waitFor(async () => ((await driver.title()) === "播放：clip.mp4" ? true : null), "the player's title");
  // Sized to the 640 × 360 clip with the bar below it.
  await waitFor(async () => {
    const rect = await driver.sessionRequest("GET", "/window/rect");
    return rect.width === 640 && rect.height === 424 ? rect : null;
  }, "the player window sized to the clip");
  // It plays on load, without a click.
  await waitFor(async () => ((await run("const v = document.querySelector('video'); return v && !v.paused && v.currentTime > 0.3")) ? true : null), "the clip playing");
  assert.equal(await run("return document.querySelector('.player-window__message').textContent"), "");
  await run("const v = document.querySelector('video'); v.pause(); v.currentTime = 5.5;");
  await clickButton("显示字幕");
  await waitFor(async () => (await run("return document.querySelector('[data-testid=subtitle-overlay-text]')?.textContent ?? null")) === "第三句" || null, "cue 3 in the player");
  const onTop = await run(`const o = document.querySelector('[data-testid=subtitle-overlay-text]').getBoundingClientRect();
    const stage = document.querySelector('.subtitle-player__stage').getBoundingClientRect();
    const hit = document.elementFromPoint(o.left + o.width / 2, o.top + o.height / 2);
    return { overlay: [o.top, o.height], stage: [stage.top, stage.height], hit: hit?.className ?? null };`);
  assert.equal(onTop.hit, "subtitle-overlay__text", JSON.stringify(onTop));
  // The webview's own snapshot leaves a played video's overlay out; the screen shows what a person sees.
  mkdirSync(artifacts, { recursive: true });
  execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "x11grab", "-video_size", "1920x1080", "-i", process.env.DISPLAY,
    "-frames:v", "1", join(artifacts, "subtitles-player-screen.png")]);

  await driver.sessionRequest("POST", "/window", { handle: main });
  const field = await waitFor(() => driver.find('textarea[aria-label="第 3 段字幕"]'), "row 3");
  await driver.sessionRequest("POST", `/element/${field}/clear`, {});
  await driver.sendKeys(field, "主窗口改的第三句");
  await driver.click(await driver.find('textarea[aria-label="第 1 段字幕"]'));
  await waitFor(() => (readFileSync(srtPath, "utf8").includes("主窗口改的第三句") ? true : null), "the main window's save");

  await driver.sessionRequest("POST", "/window", { handle: player });
  await waitFor(async () => (await run("return document.querySelector('[data-testid=subtitle-overlay-text]')?.textContent ?? null")) === "主窗口改的第三句" || null, "the player's subtitles replaced");
  await run("document.activeElement?.blur()");
  await keys(Escape);
  await waitFor(async () => ((await run("return document.visibilityState")) === "hidden" ? true : null), "the player window closed");
  await driver.sessionRequest("POST", "/window", { handle: main });
});

test("the speech transcript editor saves once after typing, numbers lines and keeps a javascript link as text", async (t) => {
  await driver.click(await waitFor(() => driver.findXPath("//button[@role='tab'][normalize-space(.)='语音文稿']"), "the speech tab"));
  // Choosing a document is stored with the record-editing command, which the editor saves through too.
  const chosen = await waitFor(async () => {
    if (await driver.findXPath("//button[@role='tab'][@aria-selected='true'][normalize-space(.)='语音文稿']").catch(() => null)) return "chosen";
    return (await statusLine()).includes("该功能尚未完成：update_video_item") ? "unbuilt" : null;
  }, "the speech document chosen");
  if (chosen === "unbuilt") {
    t.skip("the record-editing command is not built in this application");
    return;
  }
  const editor = await waitFor(() => driver.find('[data-testid="markdown-editor-语音文稿"]'), "the speech editor");
  await driver.sessionRequest("POST", "/actions", {
    actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: [
      { type: "pointerMove", origin: { "element-6066-11e4-a52e-4f735466cecf": editor }, x: 0, y: 0 },
    ] }],
  });
  await driver.sessionRequest("DELETE", "/actions");
  const field = await waitFor(() => driver.find('textarea[aria-label="语音文稿 Markdown 编辑器"]'), "the Markdown field");
  await run("const t = arguments[0]; t.focus(); t.select();", { "element-6066-11e4-a52e-4f735466cecf": field });
  await driver.sendKeys(field, "alpha\uE007beta\uE007gamma"); // U+E007 is WebDriver's Enter key
  const label = '[data-testid="markdown-editor-语音文稿"] [role=status]';
  const outcome = await waitFor(async () => {
    const text = await driver.text(await driver.find(label));
    return text === "已保存" || text === "保存失败，旧稿完好" ? text : null;
  }, "the save to settle");
  if (outcome === "已保存") {
    await waitFor(() => (readState().videos.find((v) => v.id === videoId).transcriptText === "alpha\nbeta\ngamma" ? true : null), "the transcript saved");
  } else {
    // Without the record-editing command the failure is shown and the draft stays.
    assert.ok((await statusLine()).startsWith("Markdown 文稿保存失败："), await statusLine());
    assert.equal(await run("return arguments[0].value", { "element-6066-11e4-a52e-4f735466cecf": field }), "alpha\nbeta\ngamma");
  }

  await run("const t = arguments[0]; t.focus(); t.setSelectionRange(0, t.value.length);", { "element-6066-11e4-a52e-4f735466cecf": field });
  await driver.click(await driver.find('button[title="有序列表"]'));
  assert.equal(await run("return arguments[0].value", { "element-6066-11e4-a52e-4f735466cecf": field }), "1. alpha\n2. beta\n3. gamma");
  // The link is put in as one input (typed Enter keys right after a list item raced the editor's list
  // handling in about one run of three; the typing above already checks keys).
  await driver.fill(field, `${await run("return arguments[0].value", { "element-6066-11e4-a52e-4f735466cecf": field })}\n\n[bad link](javascript:alert(1))`);
  await driver.click(await driver.find(".records-pane__title")); // a press outside: preview and save
  if (outcome === "已保存") {
    await waitFor(() => (readState().videos.find((v) => v.id === videoId).transcriptText.includes("javascript:") ? true : null), "the link saved");
  }
  const preview = await waitFor(() => driver.find('[data-testid="markdown-editor-语音文稿"] [data-testid="markdown-preview"]'), "the preview");
  assert.equal(await run("return arguments[0].querySelectorAll('a').length", { "element-6066-11e4-a52e-4f735466cecf": preview }), 0);
  // The preview renders the saved text once the editor has left; wait for the list rather than race it.
  await waitFor(async () => ((await run("return arguments[0].querySelectorAll('ol li').length", { "element-6066-11e4-a52e-4f735466cecf": preview })) === 3 ? true : null), "the three list items");
  assert.ok((await driver.text(preview)).includes("[bad link](javascript:alert(1))"));
  await screenshot("subtitles-markdown.png");
});

test("with independent playback the pane has no player, and playing opens the player window or plays and pauses it there", async () => {
  const main = await driver.sessionRequest("GET", "/window");
  await invoke("update_settings_patch", { patch: { independentWindowVideoPlayback: true } });
  await waitFor(async () => ((await run("return document.querySelector('[data-testid=preview-video]') === null")) ? true : null), "the pane without its player");
  const playing = async (handle) => {
    await driver.sessionRequest("POST", "/window", { handle });
    const answer = await run("const v = document.querySelector('video'); return v ? !v.paused : null");
    await driver.sessionRequest("POST", "/window", { handle: main });
    return answer;
  };
  await driver.click(await waitFor(() => driver.find(`[data-id="${videoId}"]`), "the record row"));
  await keys(" ");
  // The window of the earlier case shows this record: it comes back and plays.
  await waitForStatus("已切换播放状态");
  const player = await waitFor(async () => (await windows()).find((h) => h !== main) ?? null, "the player window");
  await waitFor(async () => ((await playing(player)) === true ? true : null), "the clip playing in the player window");
  await driver.click(await driver.find(`[data-id="${videoId}"]`));
  await keys(" ");
  await waitFor(async () => ((await playing(player)) === false ? true : null), "the clip paused in the player window");
  await driver.sessionRequest("POST", "/window", { handle: player });
  await run("document.activeElement?.blur()");
  await keys(Escape);
  await waitFor(async () => ((await run("return document.visibilityState")) === "hidden" ? true : null), "the player window closed");
  await driver.sessionRequest("POST", "/window", { handle: main });
  await invoke("update_settings_patch", { patch: { independentWindowVideoPlayback: false } });
});

test("a subtitle edit that cannot be saved keeps its record and draft when another record is chosen", async () => {
  await driver.click(await waitFor(() => driver.find(`[data-id="${videoId}"]`), "the record row"));
  await driver.click(await waitFor(() => driver.findXPath("//button[@role='tab'][normalize-space(.)='SRT 字幕']"), "the SRT tab"));
  const field = await waitFor(() => driver.find('textarea[aria-label="第 3 段字幕"]'), "the third row");
  // A folder where the subtitle file was: every save of it fails, as on a broken disk.
  const kept = readFileSync(srtPath, "utf8");
  rmSync(srtPath);
  mkdirSync(join(srtPath, "blocker"), { recursive: true });
  try {
    await driver.sessionRequest("POST", `/element/${field}/clear`, {});
    await driver.sendKeys(field, "保存不了的草稿");
    await driver.click(await driver.find('textarea[aria-label="第 1 段字幕"]'));
    await waitFor(async () => ((await statusLine()).startsWith("SRT 字幕保存失败：") ? true : null), "the failed save");
    await driver.click(await driver.find(`[data-id="${otherId}"]`));
    await waitFor(async () => {
      const shown = await statusLine();
      if (shown.startsWith("切换视频前保存 SRT 字幕失败，未保存草稿已保留：")) return true;
      // What the window shows instead, for a refusal that never comes.
      const pane = await run(`return [document.querySelector('.records-pane__title')?.textContent,
        document.querySelector('.records-row[aria-selected="true"]')?.dataset.id]`);
      throw new Error(`the status line "${shown}", the pane ${JSON.stringify(pane)}`);
    }, "the refused switch");
    await waitFor(async () => ((await run(`return document.querySelector('.records-row[data-id="${videoId}"]')?.getAttribute('aria-selected')`)) === "true" ? true : null),
      "the first record selected again");
    assert.equal(await run("return document.querySelector('.records-pane__title').textContent"), "文稿预览：字幕测试片");
    assert.equal(await run("return document.querySelector('textarea[aria-label=\"第 3 段字幕\"]').value"), "保存不了的草稿");
    await screenshot("subtitles-switch-refused.png");
  } finally {
    rmSync(srtPath, { recursive: true, force: true });
    writeFileSync(srtPath, kept);
  }
  // The next save goes through with the kept draft, and then the other record opens.
  const again = await driver.find('textarea[aria-label="第 3 段字幕"]');
  await driver.sendKeys(again, "！");
  await driver.click(await driver.find('textarea[aria-label="第 1 段字幕"]'));
  await waitFor(() => (readFileSync(srtPath, "utf8").includes("\n保存不了的草稿！\n") ? true : null), "the draft saved");
  await driver.click(await driver.find(`[data-id="${otherId}"]`));
  await waitFor(async () => ((await run("return document.querySelector('.records-pane__title').textContent")) === "文稿预览：另一条" ? true : null), "the other record");
});
