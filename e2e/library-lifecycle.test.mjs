// Library lifecycle through the page's command bridge against the real application: a library created
// in a new folder opens again after a restart, a damaged library file opens read only from its
// last-good copy, and switching libraries pauses the downloads of the library being left.

import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { existsSync, mkdtempSync, readFileSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { launcherPath } from "./speech.mjs";
import { Driver, waitFor } from "./webdriver.mjs";

const app = process.env.MOVUNA_APP;
const root = mkdtempSync(join(tmpdir(), "movuna-e2e-"));
const libraries = mkdtempSync(join(tmpdir(), "movuna-e2e-libs-"));
const statePath = join(root, "state.json");
let driver;

async function start() {
  driver = await Driver.start();
  await driver.newSession(launcherPath(app), ["--allow-webdriver-automation"]);
  await waitFor(() => driver.find("h1"), "the main page");
}

async function stop() {
  await driver?.stop();
  driver = null;
}

// One command through the page's bridge; answers the envelope {ok, value}.
function invoke(cmd, args = {}) {
  return driver.invoke(cmd, args);
}

async function state(cmd, args = {}) {
  const envelope = await invoke(cmd, args);
  assert.equal(envelope.ok, true, `${cmd}: ${JSON.stringify(envelope.value)}`);
  return envelope.value;
}

// Replaces state.json whole, as a save does.
function writeState(value) {
  writeFileSync(`${statePath}.tmp`, JSON.stringify(value, null, 2));
  renameSync(`${statePath}.tmp`, statePath);
}

before(async () => {
  assert.ok(app, "MOVUNA_APP must name the built application");
  process.env.MOVUNA_USER_DATA_ROOT = root;
});

after(async () => {
  await stop();
  rmSync(root, { recursive: true, force: true });
  rmSync(libraries, { recursive: true, force: true });
});

let first;

test("a library created in a new folder opens again after a restart", async () => {
  await start();
  const created = await state("create_video_library", { parentDir: join(libraries, "new", "parent"), name: "甲库" });
  assert.equal(created.statusText, "已创建视频库：甲库");
  first = created.activeLibrary;
  assert.ok(existsSync(first.databasePath));
  await stop();

  await start();
  const loaded = await state("load_app_state");
  assert.deepEqual(loaded.activeLibrary, first);
  assert.equal(loaded.recentRepositories[0].databasePath, first.databasePath);
  await stop();
});

test("switching libraries pauses the downloads of the library being left", async () => {
  const taskId = randomUUID();
  const withRunningDownload = () => {
    const current = JSON.parse(readFileSync(statePath, "utf8"));
    current.downloadTaskHistory = [
      { id: taskId, link: "https://v.example.com/video/1", stateRaw: "downloading", progress: 0.4, sequenceNumber: 1 },
    ];
    writeState(current);
  };
  // Written before the start: the start-up recovery rests the download (its own texts); once it has,
  // the test puts the download back as running, as a worker in the middle of it would have it.
  withRunningDownload();
  await start();
  await waitFor(async () => (await state("load_app_state")).downloadTaskHistory[0]?.stateRaw === "paused",
    "the start-up recovery");
  withRunningDownload();
  const before = await state("load_app_state");
  assert.equal(before.downloadTaskHistory[0].stateRaw, "downloading");

  const second = await state("create_video_library", { parentDir: libraries, name: "乙库" });
  assert.deepEqual(second.downloadTaskHistory, []);

  // Saving the library left may have renamed its file to its new record count: follow the recent list.
  const left = second.recentRepositories.find((r) => r.rootPath === first.rootPath);
  assert.ok(left, "the library left is in the recent list");
  first = { ...first, databasePath: left.databasePath };
  const reopened = await state("open_video_library", { path: first.databasePath });
  const task = reopened.downloadTaskHistory.find((t) => t.id === taskId);
  assert.equal(task.stateRaw, "paused");
  assert.equal(task.message, "切换视频库时已暂停，可重新打开原库继续");
  assert.equal(task.progress, 0.4);
  await stop();
});

test("a damaged library file opens read only from its last-good copy", async () => {
  await start();
  // Two saves: the second keeps the first file as the last-good copy.
  await state("open_video_library", { path: first.databasePath });
  first = (await state("save_video_library")).activeLibrary;
  const dir = first.databasePath.replace(/[^/]*$/, "");
  const lastGood = join(dir, `.${first.databasePath.slice(dir.length)}.last-good`);
  assert.ok(existsSync(lastGood), lastGood);
  await state("create_video_library", { parentDir: libraries, name: "丙库" });
  writeFileSync(first.databasePath, "{ damaged");

  const opened = await state("open_video_library", { path: first.databasePath });
  assert.equal(opened.openMode, "recoveredLastGoodReadOnly");
  assert.equal(opened.activeLibrary.readOnly, true);
  assert.equal(opened.activeLibrary.statusText, "last-good 只读恢复");
  assert.equal(opened.statusText, `主 .mvlb 文件已损坏；已从 last-good 备份只读恢复：${lastGood}。原文件未覆盖，请核对后另存。`);
  assert.equal(readFileSync(first.databasePath, "utf8"), "{ damaged");
  const refused = await invoke("save_video_library");
  assert.deepEqual(refused, {
    ok: false,
    value: "保存当前 Movuna 文件不可用：当前是独立 Movuna 文件只读查看模式，请先转为视频库后再继续。",
  });
  await stop();
});
