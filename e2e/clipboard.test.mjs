// The clipboard in the real window: links put on the X clipboard (xclip) are picked up by the main
// window's clipboard watch, only for the platforms switched on for the clipboard and never twice, and
// the tray's "手动粘贴下载链接" adds what the clipboard holds whatever the switches say. A display
// without a status-notifier host shows no tray icon to click, so the test launcher makes SIGUSR2
// activate that entry's menu item, as a click on it would.
//
// Platforms are told from the words in a link, so loopback links with a platform's name in their path
// stand for that platform's links; the server holds every download open, so each task stays live.

import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { Driver, dropProxyEnvironment, readJson, saveScreenshot, waitFor } from "./webdriver.mjs";
import { recordOf, writeLibrary } from "./record-library.mjs";
import { launcherPath } from "./speech.mjs";

const app = process.env.MOVUNA_APP;
const root = mkdtempSync(join(tmpdir(), "movuna-e2e-clipboard-"));
const library = join(root, "lib");
let driver;
let server;
let base;

dropProxyEnvironment();

function tasks() {
  return readJson(join(root, "state.json"))?.downloadTaskHistory ?? [];
}

function tasksOf(link) {
  return tasks().filter((task) => task.link === link);
}

// Puts the text on the X clipboard; xclip stays behind as its owner until the next call replaces it.
// Its first process ends before the one it leaves behind has told the X server it owns the clipboard,
// so on a busy machine a read just after still gets the previous owner's text (a tray paste would then
// add the previous test's links). The call therefore ends only once a read gives the new text back.
async function setClipboard(text) {
  const xclip = spawn("xclip", ["-selection", "clipboard", "-i"], { stdio: ["pipe", "ignore", "ignore"] });
  xclip.stdin.end(text);
  await new Promise((resolve, reject) => {
    xclip.on("error", reject);
    xclip.on("exit", (code) => (code === 0 ? resolve() : reject(new Error(`xclip ended with ${code}`))));
  });
  let held = "";
  try {
    await waitFor(() => (held = readClipboard()) === text, "the X clipboard to hold the new text");
  } catch (error) {
    throw new Error(`${error.message}; it holds ${JSON.stringify(held)}`);
  }
}

function readClipboard() {
  return execFileSync("xclip", ["-selection", "clipboard", "-o", "-t", "UTF8_STRING"], { encoding: "utf8", timeout: 5000 });
}

async function statusLine() {
  return driver.text(await driver.find('[data-testid="status-line"]'));
}

async function waitForStatus(expected) {
  let last = "";
  try {
    await waitFor(async () => ((last = await statusLine()) === expected ? true : null), `the status line "${expected}"`);
  } catch (error) {
    throw new Error(`${error.message}; it reads "${last}"`);
  }
}

async function trayPaste() {
  process.kill(driver.applicationPid(), "SIGUSR2");
}

before(async () => {
  assert.ok(app, "MOVUNA_APP must name the built application");
  server = createServer((request, response) => {
    // Every download starts and never ends while the test runs.
    response.writeHead(200, { "content-type": "video/mp4", "content-length": 1_000_000 });
    response.write(Buffer.alloc(1000));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  base = `http://127.0.0.1:${server.address().port}`;
  const known = recordOf({ id: randomUUID(), fileName: "known.mp4", sourceLink: `${base}/plain/known.mp4` });
  writeLibrary({
    dataRoot: root,
    root: library,
    name: "lib",
    records: [known],
    settings: {
      autoDownloadFromClipboard: true,
      clipboardPollSeconds: 1,
      clipboardAutoDetectKuaishou: false,
      clipboardAutoDetectOtherVideo: true,
      maxConcurrentDownloadTasks: 1,
    },
  });
  process.env.MOVUNA_USER_DATA_ROOT = root;
  process.env.XDG_DATA_HOME = join(root, "xdg-data");
  process.env.XDG_CACHE_HOME = join(root, "xdg-cache");
  driver = await Driver.start();
  await driver.newSession(launcherPath(app), ["--allow-webdriver-automation", "--tray-item-on-sigusr2=movuna-tray-paste"]);
  await waitFor(async () => (await driver.title()).startsWith("Movuna - lib"), "the page title");
});

after(async () => {
  await driver?.stop();
  // The X server outlives this file: a link left on its clipboard would be taken up by the next
  // files' windows, which watch the clipboard too.
  await setClipboard("").catch(() => undefined);
  server?.closeAllConnections();
  server?.close();
  rmSync(root, { recursive: true, force: true });
});

test("links copied to the clipboard are queued for the platforms switched on, once each", async () => {
  const [bilibili, kuaishou, plain, known] = ["bilibili/b.mp4", "kuaishou/k.mp4", "plain/c.mp4", "plain/known.mp4"].map((p) => `${base}/${p}`);
  await setClipboard(`看看 ${bilibili} 和 ${kuaishou}，还有 ${plain} 以及库里已有的 ${known}`);
  await waitFor(() => tasksOf(bilibili).length === 1 && tasksOf(plain).length === 1, "the two switched-on links queued");
  await waitForStatus("已识别 2 个链接并加入任务中心");
  assert.deepEqual(tasksOf(kuaishou), [], "快手 is switched off for the clipboard");
  assert.deepEqual(tasksOf(known), [], "a link already in the library");

  // A new text with one new link and one already queued: only the new one joins.
  const again = `${base}/plain/d.mp4`;
  await setClipboard(`${bilibili}\n${again}`);
  await waitFor(() => tasksOf(again).length === 1, "the new link queued");
  await waitForStatus("已添加下载任务");
  assert.equal(tasksOf(bilibili).length, 1);
  assert.equal(tasks().length, 3);
  await driver.click(await driver.find('[data-testid="tab-tasks"]'));
  await waitFor(async () => (await driver.sessionRequest("POST", "/execute/sync", {
    script: "return document.querySelectorAll('[data-testid=task-row]').length;", args: [] })) === 3, "three rows");
  await saveScreenshot(driver, "clipboard-watch.png");
});

test("the tray's paste adds the clipboard's link whatever the switches, and words its refusals", async () => {
  const kuaishou = `${base}/kuaishou/k.mp4`;
  // Back to the record list, so the tray's outcome has to bring the task center forward.
  await driver.click(await driver.find('[data-testid="tab-completed"]'));
  await setClipboard(kuaishou);
  await trayPaste();
  await waitFor(() => tasksOf(kuaishou).length === 1, "the pasted link queued").catch(async (error) => {
    // A refusal as a duplicate with no such task saved: what the application holds in memory tells
    // whether the task exists unsaved or the paste was handled twice.
    const answer = await driver.invoke("load_app_state").catch((e) => ({ ok: false, value: String(e) }));
    const held = answer?.ok === true ? (answer.value?.downloadTaskHistory ?? []).map((t) => [t.link, t.stateRaw, t.createdAt]) : answer?.value;
    throw new Error(`${error.message}; the status line reads "${await statusLine()}"; the application holds ${JSON.stringify(held)}; ` +
      `saved: ${JSON.stringify(tasks().map((t) => [t.link, t.stateRaw, t.createdAt]))}${driver.failureReport("the tray's paste")}`);
  });
  await waitForStatus("已添加下载任务");
  assert.equal(await driver.sessionRequest("POST", "/execute/sync", {
    script: "return document.querySelector('[data-testid=tab-tasks]').getAttribute('aria-selected');", args: [] }), "true");
  await saveScreenshot(driver, "clipboard-tray-paste.png");

  await trayPaste();
  await waitForStatus("托盘粘贴失败：该链接已有正在排队、下载或暂停的任务");
  await setClipboard("只有文字，没有链接");
  await trayPaste();
  await waitForStatus("托盘粘贴失败：没有从粘贴内容中识别到 http/https 视频链接");
  assert.equal(tasksOf(kuaishou).length, 1);
  await saveScreenshot(driver, "clipboard-tray-refusal.png");
});
