// The task center in the real window, with real yt-dlp downloads from a loopback server: links pasted in
// one text become rows whose progress moves, a row is paused and resumed, a failed row shows its
// sentence and retries, failed tasks are archived and restored, and removing every task ends a running
// download's processes. Then, through the page's bridge (their screens come with other work), a
// record's cover thumbnail, its twelve timeline frames and a PDF attachment. One application serves
// every case.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, before, test } from "node:test";
import { launcherPath } from "./speech.mjs";
import { Driver, dropProxyEnvironment, processesNaming, readJson, saveScreenshot, waitFor } from "./webdriver.mjs";
import { writeOpenLibraryState } from "./record-library.mjs";

const app = process.env.MOVUNA_APP;
const root = mkdtempSync(join(tmpdir(), "movuna-e2e-tasks-"));
const library = join(root, "lib");
const openedLog = join(root, "opened.log");
let driver;
let server;
let base;
let clip;
let longClip;

dropProxyEnvironment();

// "/slow-*.mp4" trickles the clip in small pieces so a download stays visibly under way for seconds;
// "/held.mp4" sends a quarter and holds the connection; "/flaky.mp4" is a page without a video until
// the test says otherwise; "/long.mp4" is a 12.4-second clip.
const held = { requests: 0, closed: 0 };
const flaky = { ready: false };
function trickle(request, response, bytes) {
  response.writeHead(200, { "content-type": "video/mp4", "content-length": bytes.length });
  const pieces = 30;
  const size = Math.ceil(bytes.length / pieces);
  let sent = 0;
  const timer = setInterval(() => {
    response.write(bytes.subarray(sent, sent + size));
    sent += size;
    if (sent >= bytes.length) {
      clearInterval(timer);
      response.end();
    }
  }, 300);
  request.socket.on("close", () => clearInterval(timer));
}

function serve(request, response) {
  const page = () => {
    response.writeHead(200, { "content-type": "text/html" });
    response.end("<html><body>no video here</body></html>");
  };
  const whole = (bytes) => {
    response.writeHead(200, { "content-type": "video/mp4", "content-length": bytes.length });
    response.end(bytes);
  };
  if (request.url.startsWith("/slow-")) return trickle(request, response, clip);
  if (request.url === "/held.mp4") {
    held.requests += 1;
    response.writeHead(200, { "content-type": "video/mp4", "content-length": clip.length });
    response.write(clip.subarray(0, Math.floor(clip.length / 4)));
    request.socket.on("close", () => (held.closed += 1));
    return undefined;
  }
  if (request.url === "/flaky.mp4") return flaky.ready ? whole(clip) : page();
  if (request.url === "/long.mp4") return whole(longClip);
  return page();
}

function readState() {
  return readJson(join(root, "state.json"));
}

function taskOf(link) {
  return readState()?.downloadTaskHistory?.find((task) => task.link === link) ?? null;
}

// One command through the page's bridge: the envelope {ok, value}.
function call(cmd, args = {}) {
  return driver.invoke(cmd, args);
}

async function invoke(cmd, args = {}) {
  const envelope = await call(cmd, args);
  assert.equal(envelope.ok, true, `${cmd}: ${JSON.stringify(envelope.value)}`);
  return envelope.value;
}

async function textOf(css) {
  return driver.text(await driver.find(css));
}

async function waitForStatus(expected, budget = 30000) {
  let last = "";
  try {
    return await waitFor(async () => ((last = await textOf('[data-testid="status-line"]')) === expected ? true : null), `the status line "${expected}"`, budget);
  } catch (error) {
    throw new Error(`${error.message}; it reads "${last}"`);
  }
}

const rowCss = (taskId) => `[data-task-id="${taskId}"]`;
const rowText = (taskId, part) => driver.rowText(taskId, part);

async function waitForRowState(taskId, expected, budget = 120000) {
  return waitFor(async () => ((await rowText(taskId, "task-state")) === expected ? true : null), `row ${taskId} "${expected}"`, budget);
}

const clickRowButton = (taskId, label) => driver.clickRowButton(taskId, label);

async function clickButton(label) {
  await driver.click(await waitFor(() => driver.findButton(label), `the button "${label}"`));
}

const paste = (text) => driver.pasteLinks(text);

function ffmpeg(...args) {
  execFileSync("ffmpeg", ["-v", "error", "-y", ...args]);
}

function dimensions(path) {
  return execFileSync("ffprobe", ["-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height", "-of", "csv=p=0", path], {
    encoding: "utf8",
  }).trim();
}

// A one-page PDF with a correct cross-reference table.
function writePdf(path) {
  const objects = [
    "<< /Type /Catalog /Pages 2 0 R >>",
    "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R >>",
  ];
  const stream = "0 0 1 rg 20 20 160 160 re f";
  objects.push(`<< /Length ${stream.length} >>\nstream\n${stream}\nendstream`);
  let body = "%PDF-1.4\n";
  const offsets = [];
  objects.forEach((object, index) => {
    offsets.push(body.length);
    body += `${index + 1} 0 obj\n${object}\nendobj\n`;
  });
  const xref = body.length;
  body += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const offset of offsets) body += `${String(offset).padStart(10, "0")} 00000 n \n`;
  body += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  writeFileSync(path, body, "latin1");
}

before(async () => {
  assert.ok(app, "MOVUNA_APP must name the built application");
  const clipPath = join(root, "clip.mp4");
  ffmpeg("-f", "lavfi", "-i", "testsrc=duration=2:size=320x240:rate=25", "-f", "lavfi", "-i", "sine=duration=2", "-shortest", "-pix_fmt", "yuv420p", clipPath);
  clip = readFileSync(clipPath);
  const longPath = join(root, "long.mp4");
  ffmpeg("-f", "lavfi", "-i", "testsrc=duration=12.4:size=320x240:rate=25", "-pix_fmt", "yuv420p", longPath);
  longClip = readFileSync(longPath);
  server = createServer(serve);
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  base = `http://127.0.0.1:${server.address().port}`;

  // The desktop's opener, as the application finds it on PATH, writes down what it was asked to open.
  const bin = join(root, "bin");
  mkdirSync(bin);
  writeFileSync(join(bin, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$*" >> '${openedLog}'\n`);
  chmodSync(join(bin, "xdg-open"), 0o755);
  process.env.PATH = `${bin}:${process.env.PATH}`;

  writeOpenLibraryState(root, library, {
    settings: { maxConcurrentDownloadTasks: 3 },
  });
  process.env.MOVUNA_USER_DATA_ROOT = root;
  process.env.XDG_DATA_HOME = join(root, "xdg-data");
  process.env.XDG_CACHE_HOME = join(root, "xdg-cache");
  driver = await Driver.start();
  await driver.newSession(launcherPath(app), ["--allow-webdriver-automation"]);
  await waitFor(async () => (await driver.title()).startsWith("Movuna - lib - "), "the page title");
  await driver.click(await driver.find('[data-testid="tab-tasks"]'));
  await driver.find('[data-testid="task-empty"]');
});

after(async () => {
  await driver?.stop();
  server?.close();
  rmSync(root, { recursive: true, force: true });
});

test("three links pasted in one text show three rows whose progress moves; one is paused and resumed", async () => {
  const links = ["/slow-a.mp4", "/slow-b.mp4", "/slow-c.mp4"].map((path) => base + path);
  await paste(`看看这三个视频 ${links[0]} ${links[1]}\uE007${links[2]}`);
  await waitForStatus("已识别 3 个链接并加入任务中心");
  const ids = await waitFor(() => {
    const found = links.map(taskOf);
    return found.every(Boolean) ? found.map((task) => task.id) : null;
  }, "three tasks");
  // Newest first: the last link's task heads the list.
  const order = await driver.sessionRequest("POST", "/execute/sync", {
    script: "return [...document.querySelectorAll('[data-testid=task-row]')].map((row) => row.dataset.taskId);",
    args: [],
  });
  assert.deepEqual(order, [...ids].reverse());

  // Each row shows a share of the transfer between nothing and all, then more of it.
  const seen = new Map(ids.map((id) => [id, new Set()]));
  const look = async () => {
    for (const id of ids) {
      const text = await rowText(id, "task-percent");
      if (text.endsWith("%")) seen.get(id).add(Number.parseInt(text, 10));
    }
  };
  const moved = (id) => {
    const values = [...seen.get(id)];
    return values.some((v) => v > 0 && v < 100) && new Set(values.filter((v) => v > 0)).size >= 2;
  };

  // Pause the middle one while it transfers, then resume it.
  const middle = ids[1];
  await waitFor(async () => {
    await look();
    return (await rowText(middle, "task-state")) === "下载中" && [...seen.get(middle)].some((v) => v > 0 && v < 100);
  }, "the middle row under way", 90000);
  await saveScreenshot(driver, "task-center-progress.png");
  await clickRowButton(middle, "暂停");
  await waitForRowState(middle, "已暂停", 20000);
  assert.equal(await rowText(middle, "task-message"), "任务已暂停，可在任务中心继续");
  assert.equal(taskOf(links[1]).stateRaw, "paused");
  await waitFor(() => (processesNaming(links[1]).length === 0 ? true : null), "the paused transfer's processes to end");
  await clickRowButton(middle, "继续");

  let states = [];
  try {
    await waitFor(async () => {
      await look();
      states = await Promise.all(ids.map((id) => rowText(id, "task-state")));
      return states.every((state) => state === "已完成");
    }, "every row completed", 120000);
  } catch (error) {
    const stored = links.map((link) => { const task = taskOf(link); return `${task?.stateRaw} ${task?.progress} ${task?.message ?? ""}`; });
    throw new Error(`${error.message}; rows read ${states.join(", ")}; stored tasks ${stored.join(" | ")}`);
  }
  for (const id of ids) assert.ok(moved(id), `row ${id} showed ${[...seen.get(id)].join(", ")}`);
  assert.equal(readState().videos.length, 3);
  assert.equal(await rowText(middle, "task-percent"), "100%");
});

test("a failed download shows its sentence in its row and retries", async () => {
  const link = `${base}/flaky.mp4`;
  await paste(link);
  await waitForStatus("已添加下载任务");
  const id = (await waitFor(() => taskOf(link), "the task")).id;
  await waitForRowState(id, "失败");
  const sentence = await rowText(id, "task-message");
  assert.ok(sentence.startsWith("暂时无法识别该链接。"), sentence);
  assert.equal(taskOf(link).message.startsWith(sentence.replace(/…$/, "")), true);
  await saveScreenshot(driver, "task-center-failed.png");
  flaky.ready = true;
  await clickRowButton(id, "重试");
  await waitForRowState(id, "已完成");
});

test("clearing failed tasks archives them as downloads and restoring shows them again", async () => {
  const link = `${base}/page.html`;
  await paste(link);
  const task = await waitFor(() => {
    const found = taskOf(link);
    return found?.stateRaw === "failed" ? found : null;
  }, "the failed task", 120000);
  await waitForRowState(task.id, "失败");
  await clickButton("清空失败");
  await waitForStatus("已清空 1 条失败任务");
  await waitFor(async () => ((await driver.sessionRequest("POST", "/elements", { using: "css selector", value: rowCss(task.id) })).length === 0 ? true : null), "the row to leave");

  const archive = readState().taskCenterArchivedRecords;
  assert.equal(archive.length, 1);
  assert.equal(archive[0].id, task.id);
  assert.equal(archive[0].typeText, "视频下载");
  assert.equal(archive[0].title, task.link);
  assert.equal(archive[0].status, "failed");
  assert.equal(archive[0].message, task.message);
  assert.equal(taskOf(link).customFieldValues.__taskCenterHidden, "1");

  const restored = await invoke("restore_task_center_archived_records", { ids: [archive[0].id] });
  assert.equal(restored.statusText, "已恢复 1 条任务归档记录");
  await waitForRowState(task.id, "失败", 30000);
  assert.deepEqual(readState().taskCenterArchivedRecords, []);
});

test("a record's cover: cache miss, a 240 × 135 JPEG with its sidecar, then a cache hit", async () => {
  const video = readState().videos[0];
  const cover = join(library, "封面图", "cover-1280x720.jpg");
  mkdirSync(dirname(cover), { recursive: true });
  ffmpeg("-f", "lavfi", "-i", "testsrc=size=1280x720:rate=1", "-frames:v", "1", cover);
  const request = { imagePath: cover, quality: 80, taskId: video.id, imageKind: "cover", pixelWidth: 240, pixelHeight: 135 };
  assert.deepEqual(await call("prepare_thumbnail", { ...request, cacheOnly: true }), { ok: false, value: "thumbnail cache miss" });
  const made = await invoke("prepare_thumbnail", request);
  assert.ok(made.startsWith(join(root, "cache", "Thumbnails")), made);
  assert.ok(made.endsWith(`${video.id.toLowerCase()}_cover_v4_240x135.jpg`), made);
  assert.equal(dimensions(made), "240,135");
  assert.equal(readFileSync(made).subarray(0, 2).toString("hex"), "ffd8");
  const sidecar = JSON.parse(readFileSync(made.replace(/\.jpg$/, ".json"), "utf8"));
  assert.equal(sidecar.cacheVersion, 4);
  assert.equal(sidecar.sourceValue, cover);
  assert.equal(sidecar.sourceFileSize, statSync(cover).size);
  assert.equal(await invoke("prepare_thumbnail", { ...request, cacheOnly: true }), made);
});

test("a record's 12-second clip gives twelve frames, and a second request makes none", async () => {
  const link = `${base}/long.mp4`;
  await invoke("add_download_task", { link });
  const video = await waitFor(() => {
    const s = readState();
    const t = s?.downloadTaskHistory?.find((x) => x.link === link);
    return t?.stateRaw === "completed" ? s.videos.find((v) => v.downloadedVideoPath === t.downloadedVideoPath) : null;
  }, "the long clip's record", 120000);
  assert.equal(video.durationSeconds, 12);

  const first = await invoke("prepare_video_timeline_frames", { id: video.id });
  assert.equal(first.durationSeconds, 12);
  assert.equal(first.frames.length, 12);
  first.frames.forEach((frame, i) => {
    assert.ok(Math.abs(frame.timestampSeconds - (i * (12 - 0.03)) / 11) < 1e-9, `stamp ${i}: ${frame.timestampSeconds}`);
    assert.equal(readFileSync(frame.imagePath).subarray(0, 2).toString("hex"), "ffd8", frame.imagePath);
  });
  const times = first.frames.map((frame) => statSync(frame.imagePath).mtimeMs);

  const second = await invoke("prepare_video_timeline_frames", { id: video.id });
  assert.deepEqual(second, first);
  assert.deepEqual(second.frames.map((frame) => statSync(frame.imagePath).mtimeMs), times);
});

test("a PDF attachment is listed, previewed once as a PNG, opened and unlinked with its file kept", async () => {
  const video = readState().videos[0];
  const pdf = join(root, "说明.pdf");
  writePdf(pdf);
  const imported = await invoke("import_video_attachments", { videoId: video.id, paths: [pdf] });
  assert.equal(imported.associatedCount, 1);
  assert.equal(imported.copiedCount, 1);
  const listed = await invoke("list_video_attachments", { videoId: video.id });
  assert.equal(listed.length, 1);
  const [attachment] = listed;
  assert.equal(attachment.displayName, "说明.pdf");
  assert.equal(attachment.missing, false);
  assert.ok(attachment.absolutePath.startsWith(join(library, "附件")), attachment.absolutePath);

  const preview = await invoke("prepare_video_attachment_preview", { videoId: video.id, relativePath: attachment.relativePath });
  assert.equal(preview.renderer, "quickLook");
  assert.ok(preview.previewPath.endsWith(".png"), preview.previewPath);
  assert.equal(readFileSync(preview.previewPath).subarray(1, 4).toString(), "PNG");
  const rendered = statSync(preview.previewPath);
  // The second request is answered from the folder of this version: the picture is not made again.
  assert.deepEqual(await invoke("prepare_video_attachment_preview", { videoId: video.id, relativePath: attachment.relativePath }), preview);
  const again = statSync(preview.previewPath);
  assert.equal(again.mtimeMs, rendered.mtimeMs);
  assert.equal(again.ino, rendered.ino);

  assert.equal(await invoke("open_video_attachment", { videoId: video.id, relativePath: attachment.relativePath, reveal: false }), null);
  await waitFor(() => (existsSync(openedLog) && readFileSync(openedLog, "utf8").includes(attachment.absolutePath) ? true : null), "the opener's call");

  assert.deepEqual(await invoke("remove_video_attachment", { videoId: video.id, relativePath: attachment.relativePath }), []);
  assert.ok(existsSync(attachment.absolutePath), "the file stays in 附件");
});

test("removing every task during a held download ends its processes and reports the count", async () => {
  const link = `${base}/held.mp4`;
  await paste(link);
  await waitFor(() => (taskOf(link)?.stateRaw === "downloading" && held.requests >= 1 && processesNaming(link).length > 0 ? true : null), "the held transfer", 120000);
  const before = readState();
  const count = before.downloadTaskHistory.length;
  await clickButton("全部删除");
  assert.equal(await waitFor(() => driver.alertText(), "the question"), `确定从任务中心删除全部 ${count} 条任务吗？下载文件和已完成视频记录保持不变。`);
  await driver.acceptAlert();
  await waitForStatus(`已从任务中心全部删除 ${count} 条任务，下载文件和已完成视频记录保持不变`);
  await waitFor(() => (held.requests > 0 && held.closed === held.requests && processesNaming(link).length === 0 ? true : null), "the held transfer's processes to end", 20000);
  await driver.find('[data-testid="task-empty"]');
  const after = readState();
  assert.deepEqual(after.downloadTaskHistory, []);
  assert.equal(after.videos.length, before.videos.length);
  for (const video of after.videos) assert.ok(existsSync(video.downloadedVideoPath), video.downloadedVideoPath);
});
