// Local transcription through the real application, started by the test launcher with a loopback
// release server for the speech model: the model is downloaded (and a download cancelled) through the
// page's bridge, spoken clips downloaded from loopback become records, and their transcripts land
// beside them as TXT and SRT, asked for, and unasked from a watched folder or after a download.

import assert from "node:assert/strict";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, watch } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { launcherPath, makeSpeechClip, makeSpeechRelease } from "./speech.mjs";
import { Driver, dropProxyEnvironment, waitFor } from "./webdriver.mjs";
import { writeOpenLibraryState } from "./record-library.mjs";

const app = process.env.MOVUNA_APP;
const root = mkdtempSync(join(tmpdir(), "movuna-e2e-transcription-"));
const library = join(root, "lib");
const watched = join(root, "watched");
const temp = join(root, "tmp");
const models = join(root, "models");
const Ready = "SenseVoiceSmall 模型已就绪（本地离线）";
const Stages = ["正在提取 16 kHz 单声道音频", "SenseVoiceSmall 转写中", "正在原子写入 TXT 与 SRT", "本地 SenseVoice 转写完成"];
const Short = ["你好", "今天天气很好", "我们开始吧"];
let driver;
let server;
let base;
let release;
let stateWatcher;
const clips = {};
// Every (progress, message) each task showed in a saved state.json, in order.
const seen = new Map();

dropProxyEnvironment();

// The first archive transfer sends a little and then holds the connection (the cancel case); later
// ones send the archive in steps, so the download reports progress more than once.
const archiveRequests = { count: 0, firstClosed: false };
function serveArchive(request, response) {
  archiveRequests.count += 1;
  response.writeHead(200, { "content-type": "application/octet-stream", "content-length": release.archive.length });
  if (archiveRequests.count === 1) {
    response.write(release.archive.subarray(0, 64 * 1024));
    request.socket.on("close", () => { archiveRequests.firstClosed = true; });
    return;
  }
  let offset = 0;
  const step = () => {
    if (offset >= release.archive.length) return response.end();
    const next = Math.min(offset + 512 * 1024, release.archive.length);
    response.write(release.archive.subarray(offset, next));
    offset = next;
    setTimeout(step, 30);
  };
  step();
}

function readState() {
  try {
    return JSON.parse(readFileSync(join(root, "state.json"), "utf8"));
  } catch {
    return null;
  }
}

function recordSaves() {
  const state = readState();
  for (const task of state?.downloadTaskHistory ?? []) {
    const list = seen.get(task.id) ?? [];
    const last = list[list.length - 1];
    if (!last || last[0] !== task.progress || last[1] !== task.message) list.push([task.progress, task.message]);
    seen.set(task.id, list);
  }
}

function invoke(cmd, args = {}) {
  return driver.invokeOk(cmd, args);
}

// Downloads a clip from the loopback server and answers its record.
async function downloadRecord(name) {
  const link = `${base}/${name}`;
  await invoke("add_download_task", { link });
  return waitFor(() => {
    const state = readState();
    const task = state?.downloadTaskHistory?.find((t) => t.link === link && t.stateRaw === "completed");
    return task && state.videos.find((v) => v.downloadedVideoPath === task.downloadedVideoPath);
  }, `the record of ${name}`, 120000);
}

function transcriptionTask(videoId) {
  return readState()?.downloadTaskHistory?.find((t) => t.customFieldValues?.__taskKind === "transcription" &&
    t.customFieldValues.__taskVideoId?.toLowerCase() === videoId.toLowerCase());
}

async function completedRecord(videoId, what) {
  return waitFor(() => {
    const video = readState()?.videos?.find((v) => v.id === videoId);
    return video?.transcriptionStatus === "completed" ? video : null;
  }, what, 120000);
}

// Temporary WAV files a recognition run has left (none once it ended).
const wavs = () => readdirSync(temp).filter((f) => f.startsWith("Movuna-SenseVoice-"));

function cues(srt) {
  return srt.trim().split(/\r?\n\r?\n/).filter((block) => block.includes("-->"));
}

before(async () => {
  assert.ok(app, "MOVUNA_APP must name the built application");
  for (const dir of [library, watched, temp]) mkdirSync(dir, { recursive: true });
  const manifestPath = join(root, "manifest.json");
  release = makeSpeechRelease(join(root, "release"), manifestPath);
  makeSpeechClip(join(root, "short.mp4"), Short);
  makeSpeechClip(join(root, "long.mp4"), Array.from({ length: 24 }, (_, i) => `第${i + 1}句话很好`), 0.5);
  for (const name of ["short.mp4", "long.mp4"]) clips[name] = readFileSync(join(root, name));
  server = createServer((request, response) => {
    const path = request.url;
    if (path === release.manifest.archivePath) return serveArchive(request, response);
    if (path === release.manifest.vadPath) return response.end(release.vad);
    const clip = clips[path.slice(1).replace(/^(auto|asked)-/, "")];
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
    settings: { maxConcurrentDownloadTasks: 2, autoTranscribeAfterDownload: false, autoTranscribeWatchedFolderVideos: true,
      watchedFolderPaths: [watched], stabilityWindowSeconds: 1 },
  });
  stateWatcher = watch(root, () => recordSaves());
  process.env.MOVUNA_USER_DATA_ROOT = root;
  process.env.TMPDIR = temp;
  driver = await Driver.start();
  await driver.newSession(launcherPath(app), ["--allow-webdriver-automation",
    `--speech-model-origin=${base}`, `--speech-model-manifest=${manifestPath}`]);
  await waitFor(async () => (await driver.title()).startsWith("Movuna - lib - "), "the page title");
  // The page's bridge hands every event to this hook; the test keeps a copy of the model's.
  await driver.sessionRequest("POST", "/execute/sync", {
    script: `window.__modelEvents = [];
      const forward = window.__movunaReceiveEvent;
      window.__movunaReceiveEvent = (name, payload) => {
        if (name === "movuna-sensevoice-model-progress") window.__modelEvents.push(payload);
        if (forward) forward(name, payload);
      };`,
    args: [],
  });
});

after(async () => {
  stateWatcher?.close();
  await driver?.stop();
  server?.close();
  rmSync(root, { recursive: true, force: true });
});

const modelEvents = () => driver.sessionRequest("POST", "/execute/sync", { script: "return window.__modelEvents.splice(0);", args: [] });

test("a model download cancelled mid-transfer leaves no staging folder", async () => {
  await invoke("start_sensevoice_model_download");
  await waitFor(() => archiveRequests.count === 1, "the archive transfer", 30000);
  const status = await invoke("cancel_sensevoice_model_download");
  assert.equal(status.isReady, false);
  await waitFor(async () => (await invoke("get_sensevoice_model_status")).statusText === "SenseVoiceSmall 模型下载已取消",
    "the cancelled download", 30000);
  await waitFor(() => archiveRequests.firstClosed, "the closed transfer", 30000);
  assert.deepEqual(existsSync(models) ? readdirSync(models) : [], []);
  const events = await modelEvents();
  assert.equal(events.at(-1).statusText, "SenseVoiceSmall 模型下载已取消");
  assert.equal(events.at(-1).downloadInProgress, false);
});

test("the model downloads with live progress and is ready", async () => {
  await invoke("start_sensevoice_model_download");
  const status = await waitFor(async () => {
    const s = await invoke("get_sensevoice_model_status");
    return s.isReady && !s.downloadInProgress ? s : null;
  }, "the installed model", 60000);
  assert.equal(status.source, "本机下载");
  assert.equal(status.statusText, Ready);
  // Every step of the job was heard as it happened, the archive's share in several steps.
  const events = await modelEvents();
  const texts = events.map((e) => e.statusText).filter((t, i, all) => t !== all[i - 1]);
  assert.deepEqual(texts.slice(-5), ["正在下载 SenseVoiceSmall INT8 模型…", "正在解压并校验模型…", "正在下载 Silero VAD…",
    "正在校验模型完整性…", Ready]);
  const archive = events.filter((e) => e.statusText === "正在下载 SenseVoiceSmall INT8 模型…").map((e) => e.downloadFraction);
  assert.deepEqual(archive, [...archive].sort((a, b) => a - b), "the archive's progress only grows");
  assert.ok(archive.filter((f) => f > 0 && f < 0.96).length >= 2, JSON.stringify(archive));
  assert.deepEqual([events.at(-1).statusText, events.at(-1).isReady], [Ready, true]);
  assert.deepEqual(readdirSync(models), ["SenseVoiceSmall"]);
});

test("a spoken clip becomes a TXT and an SRT beside it, one cue per utterance", async () => {
  const record = await downloadRecord("asked-short.mp4");
  await invoke("transcribe_video", { id: record.id });
  const video = await completedRecord(record.id, "the transcript");
  const task = transcriptionTask(record.id);
  assert.equal(task.stateRaw, "completed");
  assert.equal(task.message, "本地 SenseVoice 转写完成");
  const srtPath = video.customFieldValues.__sensevoiceSrtPath;
  assert.equal(readFileSync(video.transcriptPath, "utf8").trim(), video.transcriptText.trim());
  assert.equal(cues(readFileSync(srtPath, "utf8")).length, Short.length);
  assert.ok(cues(readFileSync(srtPath, "utf8")).every((cue) => cue.trim().endsWith("好")));
  assert.deepEqual([video.transcriptSource, video.customFieldValues.__transcriptSource], ["speech", "speech"]);
  // The stages in order, as the saves showed them and as the runtime log kept them.
  const progress = seen.get(task.id).map(([p]) => p);
  assert.deepEqual(progress, [...progress].sort((a, b) => a - b), JSON.stringify(seen.get(task.id)));
  for (const p of progress) assert.ok(p === 0 || p === 0.12 || (p >= 0.35 && p <= 0.9) || p === 1, `progress ${p}`);
  assert.ok(progress.includes(0.12) && progress.includes(0.35), JSON.stringify(progress));
  const logged = readState().runtimeLogs.filter((l) => l.taskId === task.id).map((l) => l.message).reverse();
  assert.deepEqual(Stages.map((s) => logged.indexOf(s) >= 0), [true, true, true, true], JSON.stringify(logged));
  assert.deepEqual(Stages.map((s) => logged.indexOf(s)), Stages.map((s) => logged.indexOf(s)).sort((a, b) => a - b));
  // The run removes its temporary WAV just after the completing save.
  await waitFor(() => wavs().length === 0, "the temporary WAV removed");
});

test("pausing during recognition writes no file", async () => {
  const record = await downloadRecord("long.mp4");
  await invoke("transcribe_video", { id: record.id });
  const task = await waitFor(() => {
    const t = transcriptionTask(record.id);
    return t && t.message === "SenseVoiceSmall 转写中" && t.progress > 0.35 ? t : null;
  }, "recognition under way", 60000);
  await invoke("pause_download_task", { taskId: task.id });
  await waitFor(() => transcriptionTask(record.id)?.stateRaw === "paused" && wavs().length === 0,
    "the stopped worker", 30000);
  const stem = record.downloadedVideoPath.split("/").pop().replace(/\.mp4$/, "");
  const written = readdirSync(library, { recursive: true }).filter((f) => /\.(txt|srt)$/.test(f) && f.includes(stem));
  assert.deepEqual(written, []);
  const video = readState().videos.find((v) => v.id === record.id);
  assert.notEqual(video.transcriptionStatus, "completed");
});

test("a clip copied into a watched folder and a download are transcribed unasked", async () => {
  await invoke("update_settings_patch", { patch: { autoTranscribeAfterDownload: true } });
  copyFileSync(join(root, "short.mp4"), join(watched, "dropped.mp4"));
  const downloaded = await downloadRecord("auto-short.mp4");
  const dropped = await waitFor(() => readState()?.videos?.find((v) => v.downloadedVideoPath?.endsWith("dropped.mp4")),
    "the watched clip's record", 60000);
  for (const record of [dropped, downloaded]) {
    const video = await completedRecord(record.id, `the transcript of ${record.downloadedVideoPath}`);
    assert.equal(cues(readFileSync(video.customFieldValues.__sensevoiceSrtPath, "utf8")).length, Short.length);
    assert.ok(existsSync(video.transcriptPath), video.transcriptPath);
  }
});
