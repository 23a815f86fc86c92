// Subtitle OCR through the real application: a clip with burned-in subtitles (and a caption that stays
// on screen above them) is downloaded from loopback with automatic recognition "ocrVideo"; its OCR task
// runs to "completed" and the record and sidecar hold the subtitles in order without the caption. Asked
// again, a pause mid-pass ends every ffmpeg and tesseract child and resume completes; a clip without
// text fails after the fallback pass; white subtitles outlined in black over a moving picture, the
// commonest style of short videos, are read exactly.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, watch, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { launcherPath } from "./speech.mjs";
import { Driver, dropProxyEnvironment, waitFor } from "./webdriver.mjs";
import { writeOpenLibraryState } from "./record-library.mjs";

const app = process.env.MOVUNA_APP;
const root = mkdtempSync(join(tmpdir(), "movuna-e2e-ocr-"));
const library = join(root, "lib");
const temp = join(root, "tmp");
const Font = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";
const Lines = ["今天天气很好我们出去走走", "你想去公园还是去商场", "我觉得公园里人比较少", "那我们先去买点水果吧",
  "这家店的苹果特别新鲜", "下午三点之前要回到家", "晚上还要一起看电影", "电影票已经提前买好了", "记得带上雨伞以防下雨",
  "好的那我们现在出发吧"];
const Caption = "频道名称示例";
const NoText = "未识别到字幕，请确认视频底部存在清晰字幕";
const clips = {};
const seen = new Map(); // task id -> every (progress, message) a saved state.json showed, in order
let driver;
let server;
let base;
let stateWatcher;

dropProxyEnvironment();

// White Noto Sans CJK text with a dark outline on a dark plain 720p background, one subtitle per 3 s at y ≈ 0.86.
function makeClip(path, withText) {
  const size = 44;
  const draws = [];
  const text = (name, content) => {
    const file = join(root, `${name}.txt`);
    writeFileSync(file, content);
    return file;
  };
  if (withText) {
    draws.push(`drawtext=fontfile=${Font}:textfile=${text("caption", Caption)}:fontcolor=white:fontsize=${size}:borderw=3:bordercolor=black:x=(w-text_w)/2:y=h*0.86-text_h/2-${Math.round(size * 2.2)}`);
    Lines.forEach((line, i) => {
      draws.push(`drawtext=fontfile=${Font}:textfile=${text(`line-${i}`, line)}:fontcolor=white:fontsize=${size}:borderw=3:bordercolor=black:x=(w-text_w)/2:y=h*0.86-text_h/2:enable='between(t,${i * 3},${i * 3 + 2.9})'`);
    });
  }
  const seconds = withText ? 30 : 4;
  execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", `color=c=0x202020:size=1280x720:rate=10:duration=${seconds}`,
    ...(draws.length ? ["-vf", draws.join(",")] : []), "-c:v", "libx264", "-preset", "ultrafast", "-threads", "4", "-pix_fmt", "yuv420p", path]);
}

const OutlinedLines = ["今天我们来聊聊短视频", "记得点赞关注收藏"];

// White 52-px Noto Sans CJK text outlined in black over moving grey noise, 720×1280, one subtitle per 3 s at y = 0.80.
// The encoder runs a fixed number of threads: its output depends on how many, so the clip is the same
// bytes on every machine.
function makeOutlinedClip(path) {
  const size = 52;
  const draws = OutlinedLines.map((line, i) => {
    const file = join(root, `outlined-${i}.txt`);
    writeFileSync(file, line);
    return `drawtext=fontfile=${Font}:textfile=${file}:fontsize=${size}:fontcolor=white:borderw=3:bordercolor=black:x=(w-text_w)/2:y=h*0.80-${size / 2}:enable='between(t,${i * 3 + 0.2},${i * 3 + 2.8})'`;
  });
  execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", "color=c=0x707070:size=720x1280:rate=10:duration=6,noise=alls=30:allf=t",
    "-vf", draws.join(","), "-c:v", "libx264", "-preset", "ultrafast", "-threads", "4", "-pix_fmt", "yuv420p", path]);
}

function compact(text) {
  return [...text.toLowerCase()].filter((c) => /[\p{L}\p{N}]/u.test(c));
}

function similarity(a, b) {
  const x = compact(a);
  const y = compact(b);
  if (!x.length || !y.length) return 0;
  let previous = Array.from({ length: y.length + 1 }, (_, j) => j);
  for (let i = 1; i <= x.length; i++) {
    const current = [i];
    for (let j = 1; j <= y.length; j++) {
      current[j] = Math.min(previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (x[i - 1] === y[j - 1] ? 0 : 1));
    }
    previous = current;
  }
  return 1 - previous[y.length] / Math.max(x.length, y.length);
}

function readState() {
  try {
    return JSON.parse(readFileSync(join(root, "state.json"), "utf8"));
  } catch {
    return null;
  }
}

function recordSaves() {
  for (const task of readState()?.downloadTaskHistory ?? []) {
    const list = seen.get(task.id) ?? [];
    const last = list[list.length - 1];
    if (!last || last[0] !== task.progress || last[1] !== task.message || last[2] !== task.stateRaw) {
      list.push([task.progress, task.message, task.stateRaw]);
    }
    seen.set(task.id, list);
  }
}

function invoke(cmd, args = {}) {
  return driver.invokeOk(cmd, args);
}

const ocrTasks = (videoId) => (readState()?.downloadTaskHistory ?? []).filter((t) => t.customFieldValues?.__taskKind === "ocr" &&
  t.customFieldValues.__taskVideoId?.toLowerCase() === videoId.toLowerCase());

async function downloadRecord(name) {
  const link = `${base}/${name}`;
  await invoke("add_download_task", { link });
  return waitFor(() => {
    const state = readState();
    const task = state?.downloadTaskHistory?.find((t) => t.link === link && t.stateRaw === "completed");
    return task && state.videos.find((v) => v.downloadedVideoPath === task.downloadedVideoPath);
  }, `the record of ${name}`, 120000);
}

async function finishedOcrTask(videoId, count) {
  return waitFor(() => {
    const tasks = ocrTasks(videoId);
    return tasks.length >= count && ["completed", "failed"].includes(tasks[0].stateRaw) ? tasks[0] : null;
  }, "the OCR task's end", 240000);
}

// The app's own ffmpeg and tesseract children (other applications on the machine run them too).
function ocrChildren() {
  const out = execFileSync("ps", ["-eo", "pid=,ppid=,comm="], { encoding: "utf8" }).trim().split("\n").map((l) => l.trim().split(/\s+/));
  const apps = new Set(out.filter(([pid]) => {
    try {
      return readFileSync(`/proc/${pid}/environ`, "utf8").includes(`MOVUNA_USER_DATA_ROOT=${root}\0`);
    } catch {
      return false;
    }
  }).map(([pid]) => pid));
  return out.filter(([, ppid, comm]) => apps.has(ppid) && /^(ffmpeg|tesseract)$/.test(comm));
}

const leftovers = () => readdirSync(temp).filter((f) => f.startsWith("movuna-ocr-"));

function checkLines(text) {
  const read = text.split("\n");
  assert.ok(!read.some((line) => similarity(line, Caption) >= 0.75), `the caption was read: ${text}`);
  let next = 0;
  let matched = 0;
  for (const line of read) {
    const at = Lines.findIndex((l, i) => i >= next && similarity(l, line) >= 0.75);
    if (at >= 0) {
      matched += 1;
      next = at + 1;
    }
  }
  assert.ok(matched >= 8, `only ${matched} of 10 lines in order: ${text}`);
}

before(async () => {
  assert.ok(app, "MOVUNA_APP must name the built application");
  for (const dir of [library, temp]) mkdirSync(dir, { recursive: true });
  makeClip(join(root, "subtitles.mp4"), true);
  makeClip(join(root, "blank.mp4"), false);
  makeOutlinedClip(join(root, "outlined.mp4"));
  for (const name of ["subtitles.mp4", "blank.mp4", "outlined.mp4"]) clips[name] = readFileSync(join(root, name));
  server = createServer((request, response) => {
    const clip = clips[request.url.slice(1)];
    if (!clip) {
      response.writeHead(404);
      return response.end();
    }
    response.writeHead(200, { "content-type": "video/mp4", "content-length": clip.length });
    response.end(clip);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  base = `http://127.0.0.1:${server.address().port}`;
  writeOpenLibraryState(root, library, {
    settings: { autoTranscribeAfterDownload: true, automaticTranscriptRecognitionMethod: "ocrVideo" },
  });
  stateWatcher = watch(root, () => recordSaves());
  process.env.MOVUNA_USER_DATA_ROOT = root;
  process.env.TMPDIR = temp;
  driver = await Driver.start();
  await driver.newSession(launcherPath(app), ["--allow-webdriver-automation"]);
  await waitFor(async () => (await driver.title()).startsWith("Movuna - lib - "), "the page title");
});

after(async () => {
  stateWatcher?.close();
  await driver?.stop();
  server?.close();
  rmSync(root, { recursive: true, force: true });
});

let record;

test("a downloaded clip is recognised after download into the record and its sidecar", async () => {
  record = await downloadRecord("subtitles.mp4");
  const task = await finishedOcrTask(record.id, 1);
  assert.equal(task.stateRaw, "completed", task.message);
  const messages = (seen.get(task.id) ?? []).map(([, message]) => message);
  for (const stage of ["准备识别画面字幕（Tesseract OCR）", "探测字幕区域"]) assert.ok(messages.includes(stage), JSON.stringify(messages));
  assert.ok(messages.some((m) => m?.startsWith("OCR 识别中：自动定位画面高度")), JSON.stringify(messages));
  assert.ok(messages.some((m) => m?.startsWith("OCR 识别中 ")), JSON.stringify(messages));
  assert.ok(task.message.startsWith("识别画面字幕完成，共 "), task.message);
  const video = readState().videos.find((v) => v.id === record.id);
  checkLines(video.ocrText);
  assert.equal(video.ocrStatus, "completed");
  assert.ok(video.ocrTranscriptPath.startsWith(join(library, "视频下载与文稿")), video.ocrTranscriptPath);
  assert.equal(readFileSync(video.ocrTranscriptPath, "utf8"), video.ocrText);
  assert.deepEqual(leftovers(), []);
});

test("asked again, a pause mid-pass ends every child and resume completes", async () => {
  await invoke("recognize_ocr_text", { id: record.id });
  const running = await waitFor(() => {
    const task = ocrTasks(record.id)[0];
    return task?.message?.startsWith("OCR 识别中 ") && ocrChildren().length > 0 ? task : null;
  }, "a recognition pass with its children", 120000);
  await invoke("pause_download_task", { taskId: running.id });
  await waitFor(() => ocrChildren().length === 0, "no ffmpeg or tesseract child left", 20000);
  await waitFor(() => readState().videos.find((v) => v.id === record.id)?.ocrStatus === "paused", "the paused record", 20000);
  assert.equal(ocrTasks(record.id)[0].stateRaw, "paused");
  await waitFor(() => leftovers().length === 0, "the removed temporary folder", 20000);
  await invoke("resume_download_task", { taskId: running.id });
  const task = await finishedOcrTask(record.id, 2);
  assert.equal(task.stateRaw, "completed", task.message);
  checkLines(readState().videos.find((v) => v.id === record.id).ocrText);
  assert.deepEqual(leftovers(), []);
});

test("a clip without text fails after the fallback pass", async () => {
  const blank = await downloadRecord("blank.mp4");
  const task = await finishedOcrTask(blank.id, 1);
  assert.equal(task.stateRaw, "failed");
  assert.equal(task.message, NoText);
  const messages = (seen.get(task.id) ?? []).map(([, message]) => message);
  assert.ok(messages.includes("首轮为空，扩大到底部 45% 回退识别"), JSON.stringify(messages));
  // The record is marked in the save after the task's.
  await waitFor(() => readState().videos.find((v) => v.id === blank.id)?.ocrStatus === "failed", "the failed record", 20000);
  assert.deepEqual(leftovers(), []);
});

test("white subtitles outlined in black over a moving picture are read exactly", async () => {
  const outlined = await downloadRecord("outlined.mp4");
  const task = await finishedOcrTask(outlined.id, 1);
  assert.equal(task.stateRaw, "completed", task.message);
  const messages = (seen.get(task.id) ?? []).map(([, message]) => message);
  assert.equal(readState().videos.find((v) => v.id === outlined.id).ocrText, OutlinedLines.join("\n"), JSON.stringify(messages));
  assert.deepEqual(leftovers(), []);
});
