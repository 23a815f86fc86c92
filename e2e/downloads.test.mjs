// Downloads through the real application: links to a loopback server are added through the page's
// command bridge, and the saved state shows each as a record with its probed facts and first frame.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { launcherPath } from "./speech.mjs";
import { Driver, dropProxyEnvironment, processesNaming, readJson, waitFor } from "./webdriver.mjs";
import { writeOpenLibraryState } from "./record-library.mjs";

const app = process.env.MOVUNA_APP;
const root = mkdtempSync(join(tmpdir(), "movuna-e2e-downloads-"));
const library = join(root, "lib");
let driver;
let server;
let base;

dropProxyEnvironment();

// Until the test releases it, "/paced.mp4" sends a part of the file and then holds the connection open,
// so the download is caught mid-transfer (the metadata read, which runs beside the transfer, gets the
// same answer); once released, every request gets everything.
const paced = { held: 0, closed: 0, served: 0, released: false };
function servePaced(request, response, bytes) {
  response.writeHead(200, { "content-type": "video/mp4", "content-length": bytes.length });
  if (paced.released) {
    paced.served += 1;
    response.end(bytes);
    return;
  }
  paced.held += 1;
  response.write(bytes.subarray(0, Math.floor(bytes.length / 4)));
  request.socket.on("close", () => { paced.closed += 1; });
}

function readState() {
  return readJson(join(root, "state.json"));
}

async function invoke(cmd, args) {
  const message = JSON.stringify({ kind: "invoke", cmd, args });
  const script = `const done = arguments[arguments.length - 1];
    Promise.resolve(window.webkit.messageHandlers.movuna.postMessage(arguments[0]))
      .then((answer) => done({ ok: true, answer: String(answer) }), (error) => done({ ok: false, answer: String(error) }));`;
  return driver.sessionRequest("POST", "/execute/async", { script, args: [message] });
}

before(async () => {
  assert.ok(app, "MOVUNA_APP must name the built application");
  const clip = join(root, "clip.mp4");
  execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=duration=2:size=320x240:rate=25",
    "-f", "lavfi", "-i", "sine=duration=2", "-shortest", "-pix_fmt", "yuv420p", clip]);
  const bytes = readFileSync(clip);
  server = createServer((request, response) => {
    if (request.url === "/paced.mp4") {
      servePaced(request, response, bytes);
    } else if (request.url.endsWith(".mp4")) {
      response.writeHead(200, { "content-type": "video/mp4", "content-length": bytes.length });
      response.end(bytes);
    } else {
      response.writeHead(200, { "content-type": "text/html" });
      response.end("<html><body>no video here</body></html>");
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  base = `http://127.0.0.1:${server.address().port}`;
  writeOpenLibraryState(root, library, {
    settings: { maxConcurrentDownloadTasks: 2 },
  });
  process.env.MOVUNA_USER_DATA_ROOT = root;
  driver = await Driver.start();
  await driver.newSession(launcherPath(app), ["--allow-webdriver-automation"]);
  await waitFor(async () => (await driver.title()).startsWith("Movuna - lib - "), "the page title");
});

after(async () => {
  await driver?.stop();
  server?.close();
  rmSync(root, { recursive: true, force: true });
});

test("three pasted links become records with probed facts and a first frame", async () => {
  const links = ["/a.mp4", "/b.mp4", "/c.mp4"].map((path) => base + path);
  await invoke("add_download_task", { link: links.join("\n") });
  const state = await waitFor(() => {
    const s = readState();
    return s && s.videos && s.videos.length === 3 ? s : null;
  }, "three records", 120000);
  for (const video of state.videos) {
    assert.equal(video.durationSeconds, 2);
    assert.equal(video.resolutionText, "320 × 240");
    assert.ok(existsSync(video.videoFirstFramePath), video.videoFirstFramePath);
    assert.ok(existsSync(video.downloadedVideoPath), video.downloadedVideoPath);
  }
});

test("adding a downloaded link again is refused", async () => {
  const reply = await invoke("add_download_task", { link: `${base}/a.mp4` });
  assert.deepEqual(JSON.parse(reply.answer), { ok: false, value: "该链接已下载过；请确认重复下载后再加入队列" });
  assert.equal(readState().videos.length, 3);
});

test("a page without a video fails with the unrecognised-link sentence", async () => {
  const page = `${base}/page.html`;
  await invoke("add_download_task", { link: page });
  const task = await waitFor(() => {
    const t = readState()?.downloadTaskHistory?.find((x) => x.link === page);
    return t && t.stateRaw === "failed" ? t : null;
  }, "the failed task", 120000);
  assert.ok(task.message.startsWith("暂时无法识别该链接。请确认链接是公开视频、主页或笔记链接，并尝试复制完整链接。"), task.message);
});

test("pausing a download mid-transfer stops its processes and resuming completes it", async () => {
  const link = `${base}/paced.mp4`;
  await invoke("add_download_task", { link });
  const running = await waitFor(() => {
    const t = readState()?.downloadTaskHistory?.find((x) => x.link === link);
    return t && t.stateRaw === "downloading" && t.downloadedBytes > 0 && processesNaming(link).length > 0 ? t : null;
  }, "the transfer under way", 120000);

  const paused = JSON.parse((await invoke("pause_download_task", { taskId: running.id })).answer);
  assert.equal(paused.ok, true, paused.value);
  const task = readState().downloadTaskHistory.find((x) => x.id === running.id);
  assert.equal(task.stateRaw, "paused");
  assert.equal(task.message, "任务已暂停，可在任务中心继续");
  // The whole process group ended: the server saw every connection go and nothing naming the link runs.
  await waitFor(() => (paced.held > 0 && paced.closed === paced.held && processesNaming(link).length === 0 ? true : null),
    "the stopped transfer", 20000);
  assert.equal(readState().videos.some((v) => v.sourceLink === link || v.link === link), false);

  paced.released = true;
  const resumed = JSON.parse((await invoke("resume_download_task", { taskId: running.id })).answer);
  assert.equal(resumed.ok, true, resumed.value);
  const video = await waitFor(() => {
    const s = readState();
    const t = s?.downloadTaskHistory?.find((x) => x.id === running.id);
    return t && t.stateRaw === "completed" ? s.videos.find((v) => v.downloadedVideoPath === t.downloadedVideoPath) : null;
  }, "the resumed download", 120000);
  assert.equal(video.durationSeconds, 2);
  assert.ok(existsSync(video.downloadedVideoPath), video.downloadedVideoPath);
  assert.ok(paced.served >= 1);
});
