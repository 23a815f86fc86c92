// The runtime monitor through the real application on a private D-Bus session bus: finished and failed
// downloads are announced as desktop notifications (recorded by dbus-monitor, answered by the notification
// daemon), Ctrl+Alt+0 opens the monitor window, its rows pause, resume and copy a redacted log, and
// the start-up health rows show the tools.

import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { randomUUID } from "node:crypto";
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { launcherPath } from "./speech.mjs";
import { Driver, dropProxyEnvironment, saveScreenshot, waitFor } from "./webdriver.mjs";
import { writeOpenLibraryState } from "./record-library.mjs";

const app = process.env.MOVUNA_APP;
// HOME is the folder holding the data root, so every stored path lies under it.
const home = mkdtempSync(join(tmpdir(), "movuna-e2e-monitor-"));
const root = join(home, "data");
const library = join(root, "lib");
const seededLogId = randomUUID();
const children = [];
let driver;
let server;
let base;
let monitorOutput = "";
let mainHandle;
let monitorHandle;

dropProxyEnvironment();

// Until the test releases it, "/paced.mp4" sends a quarter and holds the connection (the metadata read
// beside the transfer gets the same); once released, every request gets everything.
const paced = { held: 0, closed: 0, released: false };

function startChild(command, args, env) {
  const child = spawn(command, args, { stdio: ["ignore", "pipe", "pipe"], env: { ...process.env, ...env } });
  children.push(child);
  return child;
}

// The Notify calls dbus-monitor saw, as [summary, body] (its strings: app name, icon, summary, body, …).
function notifications() {
  return monitorOutput.split(/\n(?=method call|signal|method return|error)/)
    .filter((block) => block.startsWith("method call") && block.includes("member=Notify"))
    .map((block) => [...block.matchAll(/^\s*string "([\s\S]*?)"$/gm)].map((m) => m[1]))
    // A call still arriving (its header read, not yet its summary and body) is not one yet.
    .filter((strings) => strings.length >= 4)
    .map((strings) => [strings[2], strings[3]]);
}

function readState() {
  try {
    return JSON.parse(readFileSync(join(root, "state.json"), "utf8"));
  } catch {
    return null;
  }
}

function processesNaming(text) {
  return execFileSync("ps", ["-eo", "pid=,args="], { encoding: "utf8" }).split("\n")
    .filter((line) => line.includes(text) && !line.includes("ps -eo"));
}

async function addLink(link, stateRaw) {
  const answer = await driver.invoke("add_download_task", { link });
  assert.equal(answer.ok, true, answer.value);
  return waitFor(() => readState()?.downloadTaskHistory?.find((t) => t.link === link && t.stateRaw === stateRaw),
    `${link} ${stateRaw}`, 120000);
}

function activityRow(taskId) {
  return driver.findXPath(`//li[@data-testid='activity-row' and @data-id='${taskId}']`);
}

async function clickRowAction(taskId, action) {
  const button = await waitFor(() => driver.findXPath(
    `//li[@data-testid='activity-row' and @data-id='${taskId}']//button[@data-action='${action}']`), `the ${action} button`);
  await driver.click(button);
}

before(async () => {
  assert.ok(app, "MOVUNA_APP must name the built application");
  mkdirSync(library, { recursive: true });
  const clip = join(home, "clip.mp4");
  execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=duration=2:size=320x240:rate=25",
    "-f", "lavfi", "-i", "sine=duration=2", "-shortest", "-pix_fmt", "yuv420p", clip]);
  const bytes = readFileSync(clip);
  server = createServer((request, response) => {
    if (request.url === "/missing.mp4") {
      response.writeHead(404, { "content-type": "text/plain" });
      return response.end("not found");
    }
    response.writeHead(200, { "content-type": "video/mp4", "content-length": bytes.length });
    if (request.url !== "/paced.mp4") return response.end(bytes);
    if (paced.released) return response.end(bytes);
    paced.held += 1;
    response.write(bytes.subarray(0, Math.floor(bytes.length / 4)));
    request.socket.on("close", () => { paced.closed += 1; });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  base = `http://127.0.0.1:${server.address().port}`;

  // A session bus of this test's own, its notification daemon, and a monitor of its Notify calls.
  const bus = startChild("dbus-daemon", ["--session", "--nofork", "--print-address=1"]);
  let busOutput = "";
  bus.stdout.on("data", (d) => (busOutput += d));
  const address = await waitFor(() => busOutput.includes("\n") && busOutput.split("\n")[0], "the session bus");
  const busEnv = { DBUS_SESSION_BUS_ADDRESS: address };
  startChild("/usr/lib/notification-daemon/notification-daemon", ["--replace"], busEnv);
  await waitFor(() => execFileSync("dbus-send", [`--bus=${address}`, "--print-reply", "--dest=org.freedesktop.DBus",
    "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.Notifications"],
  { encoding: "utf8" }).includes("boolean true"), "the notification daemon");
  const recorder = startChild("dbus-monitor", ["--address", address,
    "type='method_call',interface='org.freedesktop.Notifications',member='Notify'"]);
  recorder.stdout.on("data", (d) => (monitorOutput += d));
  await waitFor(() => monitorOutput.length > 0, "dbus-monitor");

  writeOpenLibraryState(root, library, {
    settings: { maxConcurrentDownloadTasks: 2 },
    // An earlier launch's warning that names a file under the home folder.
    runtimeLogs: [{ id: seededLogId, timestamp: String(Math.floor(Date.now() / 1000)), category: "监听文件夹",
      level: "warning", title: "监听文件处理失败", message: "有 1 个文件未能导入",
      detail: `${join(home, "watched", "broken.mp4")}：视频文件为空或仍未写入完成` }],
  });
  Object.assign(process.env, busEnv, { HOME: home, MOVUNA_USER_DATA_ROOT: root });
  driver = await Driver.start();
  await driver.newSession(launcherPath(app), ["--allow-webdriver-automation"]);
  await waitFor(async () => (await driver.title()).startsWith("Movuna - lib - "), "the page title");
  mainHandle = await driver.sessionRequest("GET", "/window");
});

after(async () => {
  await driver?.stop();
  server?.close();
  for (const child of children.reverse()) child.kill();
  rmSync(home, { recursive: true, force: true });
});

const tasks = {};

test("a finished and a failed download are each announced", async () => {
  tasks.done = await addLink(`${base}/clip.mp4`, "completed");
  tasks.failed = await addLink(`${base}/missing.mp4`, "failed");
  await waitFor(() => notifications().length >= 2, "two notifications");
  const [done, failed] = notifications();
  assert.equal(done[0], "下载任务已完成");
  assert.ok(done[1].startsWith("#001 · "), done[1]);
  assert.equal(failed[0], "下载任务失败");
  assert.ok(failed[1].startsWith("#002 · "), failed[1]);
});

test("Ctrl+Alt+0 opens the monitor with both rows, the header and healthy tools", async () => {
  const main = execFileSync("xdotool", ["search", "--onlyvisible", "--name", "^Movuna - lib"], { encoding: "utf8" }).split("\n")[0];
  execFileSync("xdotool", ["windowfocus", "--sync", main]);
  execFileSync("xdotool", ["key", "--clearmodifiers", "ctrl+alt+0"]);
  monitorHandle = await waitFor(async () => (await driver.sessionRequest("GET", "/window/handles")).find((h) => h !== mainHandle),
    "the monitor window");
  await driver.sessionRequest("POST", "/window", { handle: monitorHandle });
  await waitFor(() => driver.find("[data-testid='monitor']"), "the monitor page");
  for (const task of [tasks.done, tasks.failed]) await waitFor(() => activityRow(task.id), `the row of ${task.link}`);
  assert.match(await driver.text(await activityRow(tasks.done.id)), /已完成/);
  assert.match(await driver.text(await activityRow(tasks.failed.id)), /失败/);
  // Nothing runs now: the idle header.
  const header = (part) => driver.sessionRequest("POST", "/execute/sync",
    { script: "return document.querySelector(arguments[0]).textContent;", args: [`[data-testid='${part}']`] });
  assert.deepEqual([await header("header-status"), await header("header-action")], ["空闲", "当前没有处理任务"]);
  assert.equal(await header("header-detail"), "空闲：当前没有正在处理或等待处理的任务。");
  for (const id of ["ytDlp", "ffmpeg", "ffprobe"]) {
    const status = await waitFor(() => driver.findXPath(
      `//li[@data-testid='health-row' and @data-id='${id}']//span[contains(@class, 'monitor__health-status')]`), id, 60000);
    // yt-dlp older than its age limit still runs; the row says so.
    assert.match(await driver.text(status), id === "ytDlp" ? /^正常(（版本较旧）)?$/ : /^正常$/, id);
  }
  await saveScreenshot(driver, "runtime-monitor.png");
});

// The clipboard's text once it holds something other than `previous`.
function clipboardChange(previous) {
  return waitFor(() => {
    const text = execFileSync("xclip", ["-o", "-selection", "clipboard", "-t", "UTF8_STRING"], { encoding: "utf8" });
    return text && text !== previous ? text : null;
  }, "the copied log");
}

async function copyLogOf(rowId, previous) {
  await clickRowAction(rowId, "copyLog");
  return clipboardChange(previous);
}

test("copy log puts a redacted text on the clipboard", async () => {
  const task = await copyLogOf(tasks.done.id, "");
  assert.equal(await driver.text(await driver.find("[data-testid='monitor-notice']")), "已准备脱敏任务日志");
  assert.match(task, /任务标签：#001/);
  assert.match(task, /http:\/\/127\.0\.0\.1\/clip\.mp4\/\[已隐藏\]/);
  assert.equal(task.includes(base), false, task);
  // A log event naming a file under the home folder.
  const log = await copyLogOf(`log:${seededLogId}`, task);
  assert.match(log, /\$HOME\/watched\/broken\.mp4/);
  assert.equal(log.includes(home), false, log);
});

test("pause on a row ends the transfer and resume completes it; nothing is announced twice", async () => {
  await driver.sessionRequest("POST", "/window", { handle: mainHandle });
  const link = `${base}/paced.mp4`;
  const answer = await driver.invoke("add_download_task", { link });
  assert.equal(answer.ok, true, answer.value);
  const running = await waitFor(() => {
    const t = readState()?.downloadTaskHistory?.find((x) => x.link === link);
    return t && t.stateRaw === "downloading" && t.downloadedBytes > 0 && processesNaming(link).length > 0 ? t : null;
  }, "the transfer under way", 120000);
  await driver.sessionRequest("POST", "/window", { handle: monitorHandle });
  await clickRowAction(running.id, "pause");
  await waitFor(() => paced.held > 0 && paced.closed === paced.held && processesNaming(link).length === 0 &&
    readState().downloadTaskHistory.find((x) => x.id === running.id).stateRaw === "paused", "the paused transfer", 30000);
  paced.released = true;
  await clickRowAction(running.id, "resume");
  await waitFor(() => readState().downloadTaskHistory.find((x) => x.id === running.id).stateRaw === "completed",
    "the resumed download", 120000);
  // Its own announcement comes after every save the earlier tasks saw again.
  await waitFor(() => notifications().some(([, body]) => body.startsWith("#003 · ")), "the third announcement");
  const bodies = notifications().map(([, body]) => body.slice(0, 7));
  assert.deepEqual(bodies, ["#001 · ", "#002 · ", "#003 · "]);
});

test("the speech model's fix opens the preferences at the transcription pane", async () => {
  await driver.sessionRequest("POST", "/window", { handle: monitorHandle });
  // Enabled: the buttons wait while a row action or a health refresh's fix is still answering, and a click
  // on a disabled one does nothing.
  const fix = await waitFor(() => driver.findXPath(
    "//li[@data-testid='health-row' and @data-id='whisper']//button[normalize-space(.)='打开转写设置' and not(@disabled)]"),
  "the speech model's fix", 60000);
  await driver.click(fix);
  const prefsHandle = await waitFor(async () => (await driver.sessionRequest("GET", "/window/handles"))
    .find((h) => h !== mainHandle && h !== monitorHandle), "the preferences window");
  // The notice keeps the last row action's sentence; no refusal of the preferences joins it.
  assert.doesNotMatch(await driver.text(await driver.find("[data-testid='monitor-notice']")), /偏好设置/);
  await driver.sessionRequest("POST", "/window", { handle: prefsHandle });
  await waitFor(() => driver.find("[data-testid='prefs-section-transcription'][aria-current='page']"), "the 语音转写 section");
  assert.equal(await driver.title(), "偏好设置");
  await saveScreenshot(driver, "runtime-monitor-transcription-settings.png");
});
