// The real application's life around its state: at start it puts the tasks the last run left
// running to rest, and the desktop's request to quit (here SIGTERM, as a session end sends) becomes
// the safe exit, which rests the waiting tasks with the system's wording, saves, and ends with 0.

import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { randomUUID } from "node:crypto";
import { mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, test } from "node:test";
import { Driver, waitFor } from "./webdriver.mjs";
import { recordOf, writeLibrary, writeOpenLibraryState } from "./record-library.mjs";
import { launcherPath } from "./speech.mjs";

const app = process.env.MOVUNA_APP;
const root = mkdtempSync(join(tmpdir(), "movuna-exit-"));

after(() => rmSync(root, { recursive: true, force: true }));

function task(id, stateRaw, sequenceNumber) {
  return {
    id,
    folderId: "7d3c1a52-0000-4000-8000-000000000001",
    link: `https://v.example.com/video/${sequenceNumber}`,
    stateRaw,
    sequenceNumber,
  };
}

// Whole file, one rename, as the application itself writes it.
function writeState(state) {
  writeFileSync(join(root, "state.json.tmp"), JSON.stringify(state));
  renameSync(join(root, "state.json.tmp"), join(root, "state.json"));
}

function readState(name = "state.json") {
  return JSON.parse(readFileSync(join(root, name), "utf8"));
}

test("start-up recovery and a system exit request rest the tasks and end with 0", async () => {
  assert.ok(app, "MOVUNA_APP must name the built application");
  writeState({ downloadTaskHistory: [task("7d3c1a52-0000-4000-8000-00000000000a", "downloading", 1)] });
  const child = spawn(app, [], {
    env: { ...process.env, MOVUNA_USER_DATA_ROOT: root },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d.toString()));
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  try {
    await waitFor(
      () => readState().statusText === "已恢复上次中断任务：下载暂停 1 个，识别可重试 0 个",
      "the start-up recovery in state.json",
    );
    assert.equal(readState().downloadTaskHistory[0].stateRaw, "paused");

    // A task waiting in the queue when the session ends.
    const state = readState();
    state.downloadTaskHistory.push(task("7d3c1a52-0000-4000-8000-00000000000b", "queued", 2));
    writeState(state);
    child.kill("SIGTERM");
    const { code, signal } = await waitFor(
      () => Promise.race([exited, new Promise((r) => setTimeout(() => r(null), 200))]),
      "the application to exit",
    );
    assert.deepEqual({ code, signal }, { code: 0, signal: null }, stderr);
  } finally {
    child.kill("SIGKILL");
  }
  const saved = readState();
  assert.equal(saved.statusText, "系统退出前已保存：下载暂停 1 个，识别可重试 0 个");
  assert.deepEqual(
    saved.downloadTaskHistory.map((t) => [t.stateRaw, t.message]),
    [
      ["paused", "上次运行被系统中断，已恢复为暂停，可点击开始任务继续"],
      ["paused", "系统退出前已安全暂停，可在下次启动后继续"],
    ],
  );
  readState("state.last-good.json");
});

// A worker busy in work that never looks at its stop request (the test launcher's held worker) does
// not keep the application alive: the exit waits for it a bounded time, then ends with 0, and what it
// saved before stands whole.
test("a system exit request ends the process within 15 s although a worker never ends", async () => {
  assert.ok(app, "MOVUNA_APP must name the built application");
  const home = mkdtempSync(join(tmpdir(), "movuna-exit-held-"));
  const library = join(home, "lib");
  try {
    writeOpenLibraryState(home, library, {
      downloadTaskHistory: [task("7d3c1a52-0000-4000-8000-00000000000c", "downloading", 1)],
    });
    const stateFile = join(home, "state.json");
    const child = spawn(launcherPath(app), ["--hold-worker"], {
      env: { ...process.env, MOVUNA_USER_DATA_ROOT: home },
      stdio: ["ignore", "pipe", "pipe"],
    });
    let stderr = "";
    child.stderr.on("data", (d) => (stderr += d.toString()));
    const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
    let sent;
    try {
      await waitFor(
        () => JSON.parse(readFileSync(stateFile, "utf8")).statusText === "已恢复上次中断任务：下载暂停 1 个，识别可重试 0 个",
        "the start-up recovery in state.json",
      );
      sent = Date.now();
      child.kill("SIGTERM");
      const ended = await Promise.race([exited, new Promise((r) => setTimeout(() => r(null), 15000))]);
      assert.notEqual(ended, null, `still running 15 s after SIGTERM\n${stderr}`);
      assert.deepEqual(ended, { code: 0, signal: null }, stderr);
      assert.ok(Date.now() - sent < 15000);
    } finally {
      child.kill("SIGKILL");
    }
    assert.match(stderr, /held-worker/);
    // Both files decode: the last saves stand whole.
    const saved = JSON.parse(readFileSync(stateFile, "utf8"));
    assert.deepEqual(saved.downloadTaskHistory.map((t) => t.stateRaw), ["paused"]);
    // The library file, wherever the start put it (an old-style name is renamed on opening).
    const libraryFile = saved.activeLibrary.databasePath;
    assert.ok(libraryFile.startsWith(library), libraryFile);
    assert.equal(typeof JSON.parse(readFileSync(libraryFile, "utf8")), "object");
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});

// The processes of this file's applications: their environment names the data root (other applications
// on the machine run ffmpeg and tesseract too, and an orphan keeps its environment).
function childrenUnder(home) {
  const rows = execFileSync("ps", ["-eo", "pid=,comm="], { encoding: "utf8" }).trim().split("\n").map((l) => l.trim().split(/\s+/));
  return rows.filter(([pid, comm]) => {
    if (!/^(ffmpeg|tesseract)$/.test(comm)) return false;
    try {
      return readFileSync(`/proc/${pid}/environ`, "utf8").includes(`MOVUNA_USER_DATA_ROOT=${home}\0`);
    } catch {
      return false;
    }
  });
}

// Quitting from the tray while OCR runs on many frames at once and more tasks wait: the exit stops
// every child and ends the process in a few seconds, not after each run has had its turn.
test("quitting from the tray with OCR running ends within 10 s and leaves no tesseract or ffmpeg", async () => {
  assert.ok(app, "MOVUNA_APP must name the built application");
  const home = mkdtempSync(join(tmpdir(), "movuna-exit-ocr-"));
  const library = join(home, "lib");
  const font = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";
  let driver;
  try {
    mkdirSync(home, { recursive: true });
    // A subtitle that changes every frame: every frame is its own tesseract run.
    const clip = join(home, "clip.mp4");
    execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", "color=c=0x202020:size=1280x720:rate=10:duration=60",
      "-vf", `drawtext=fontfile=${font}:text='第%{n}帧字幕测试':fontcolor=white:fontsize=44:borderw=3:bordercolor=black:x=(w-text_w)/2:y=h*0.86`,
      "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", clip], { timeout: 120000 });
    const records = Array.from({ length: 30 }, (_, i) => recordOf({
      id: randomUUID(),
      sequenceNumber: i + 1,
      fileName: `clip-${i}.mp4`,
      downloadedVideoPath: join(library, "视频下载与文稿", `clip-${i}.mp4`),
    }));
    writeLibrary({ dataRoot: home, root: library, name: "lib", records, clip, settings: { maxConcurrentJobs: 3 } });
    process.env.MOVUNA_USER_DATA_ROOT = home;
    driver = await Driver.start();
    await driver.newSession(launcherPath(app), ["--allow-webdriver-automation", "--tray-item-on-sigusr2=movuna-tray-quit"]);
    await waitFor(async () => (await driver.title()).startsWith("Movuna - lib"), "the page title");
    await driver.invokeOk("add_batch_ocr_tasks", { ids: records.map((r) => r.id), forceOverwrite: true });
    const stateFile = join(home, "state.json");
    const ocrTasks = () => (JSON.parse(readFileSync(stateFile, "utf8")).downloadTaskHistory ?? [])
      .filter((t) => t.customFieldValues?.__taskKind === "ocr");
    const ocrStates = () => ocrTasks().map((t) => t.stateRaw);
    await waitFor(() => {
      try {
        return childrenUnder(home).filter(([, comm]) => comm === "tesseract").length >= 3 && ocrStates().includes("queued");
      } catch {
        return false; // state.json being replaced
      }
    }, "tesseract runs with OCR tasks still queued", 120000);
    const pid = driver.applicationPid();
    const sent = Date.now();
    process.kill(pid, "SIGUSR2");
    await waitFor(() => /^(exited with code|died by signal) /.test(driver.watchMarks().at(-1) ?? ""), "the application to exit", 30000);
    const took = Date.now() - sent;
    assert.equal(driver.watchMarks().at(-1), "exited with code 0");
    assert.ok(took < 10000, `the exit took ${took} ms`);
    assert.deepEqual(childrenUnder(home), []);
    // Nothing waits any more: the running and the queued tasks failed with the quit's reason.
    const tasks = ocrTasks();
    assert.equal(tasks.length, 30);
    assert.deepEqual(tasks.filter((t) => t.stateRaw === "queued" || t.stateRaw === "downloading"), []);
    assert.ok(tasks.filter((t) => t.stateRaw === "failed" && t.message === "Movuna 已退出，请重新识别").length >= 3,
      JSON.stringify(tasks.map((t) => [t.stateRaw, t.message])));
  } finally {
    await driver?.stop();
    rmSync(home, { recursive: true, force: true });
  }
});
