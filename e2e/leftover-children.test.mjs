// A hard kill of the application in the middle of a download: its yt-dlp child dies with it, and what
// that child started (here a fake yt-dlp's grandchild) is stopped at the next start. The download rests
// as paused and keeps its own staging folder to continue from; a folder that no task owns is swept.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, utimesSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { Driver, dropProxyEnvironment, readJson, waitFor } from "./webdriver.mjs";
import { writeOpenLibraryState } from "./record-library.mjs";

const app = process.env.MOVUNA_APP;
const root = mkdtempSync(join(tmpdir(), "movuna-e2e-leftovers-"));
const library = join(root, "lib");
const downloads = join(library, "视频下载与文稿");
const pidsFile = join(root, "fake-ytdlp-pids");
let driver;
let server;
let base;

dropProxyEnvironment();

// A process that is gone for good: no /proc entry, or a zombie nobody has reaped yet.
function ended(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2, stat.lastIndexOf(")") + 3) === "Z";
  } catch {
    return true;
  }
}

// [yt-dlp pid, its grandchild's pid] of every run of the fake, one line each.
function recordedRuns() {
  try {
    return readFileSync(pidsFile, "utf8").split("\n").filter(Boolean).map((line) => line.split(" ").map(Number));
  } catch {
    return [];
  }
}

// The process groups the application has recorded as its children's (the file the next start reads).
function recordedGroups() {
  try {
    return readFileSync(join(root, "child-groups.txt"), "utf8").split("\n").filter((line) => line.startsWith("group "))
      .map((line) => Number(line.split(" ")[1]));
  } catch {
    return [];
  }
}

function stagingFolders() {
  try {
    return readdirSync(downloads).filter((name) => name.startsWith(".movuna-ytdlp-"));
  } catch {
    return [];
  }
}

before(async () => {
  assert.ok(app, "MOVUNA_APP must name the built application");
  // The paced server never finishes a transfer; the fake yt-dlp never even asks.
  server = createServer((request, response) => {
    response.writeHead(200, { "content-type": "video/mp4", "content-length": 1 << 20 });
    response.write(Buffer.alloc(1 << 16));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  base = `http://127.0.0.1:${server.address().port}`;
  // A yt-dlp that answers the version probe and otherwise starts a long grandchild and waits for it,
  // noting its own pid and the grandchild's.
  const bin = join(root, "bin");
  mkdirSync(bin, { recursive: true });
  writeFileSync(join(bin, "yt-dlp"), `#!/bin/sh
case "$1" in --version) echo 2099.01.01; exit 0;; esac
sleep 300 &
echo "$$ $!" >> '${pidsFile}'
wait
`);
  chmodSync(join(bin, "yt-dlp"), 0o755);
  writeOpenLibraryState(root, library, { settings: { userDataRootPath: root } });
  process.env.MOVUNA_USER_DATA_ROOT = root;
  driver = await Driver.start();
  await driver.newSession(app, ["--allow-webdriver-automation"]);
  await waitFor(async () => (await driver.title()).startsWith("Movuna - lib - "), "the page title");
});

after(async () => {
  await driver?.stop();
  server?.close();
  for (const pid of recordedRuns().flat()) {
    try {
      process.kill(pid, "SIGKILL");
    } catch {
      // gone
    }
  }
  rmSync(root, { recursive: true, force: true });
});

test("after a kill -9 mid-download, the next start leaves no child of the last run and only the paused task's staging", async () => {
  const link = `${base}/paced.mp4`;
  const added = await driver.invoke("add_download_task", { link });
  assert.equal(added.ok, true, added.value);
  // The transfer's yt-dlp and its grandchild run, inside the attempt's staging folder, and the
  // application has noted the run's group: a kill between the start and that note (on a loaded machine
  // the script can be running first) leaves nothing for the next start to find.
  const runs = await waitFor(() => {
    const seen = recordedRuns();
    const groups = recordedGroups();
    return seen.length >= 1 && stagingFolders().length > 0 && seen.every(([leader]) => groups.includes(leader)) ? seen : null;
  }, "the fake yt-dlp, its grandchild and the application's note of its group", 60000);
  // The application this file started (the watcher names it), not another run's of the same binary.
  const applicationPid = driver.applicationPid();
  assert.ok(applicationPid, "the application's pid");
  process.kill(applicationPid, "SIGKILL");
  await waitFor(() => ended(applicationPid), "the killed application to be gone");
  // The children died with it (their death signal); their grandchildren still run.
  const leaders = recordedRuns().map(([leader]) => leader);
  const grandchildren = recordedRuns().map(([, grandchild]) => grandchild);
  assert.ok(runs.length >= 1);
  await waitFor(() => leaders.every(ended), "the fake yt-dlp runs to die with the application", 10000);
  assert.ok(grandchildren.some((pid) => !ended(pid)), "a grandchild outlived the kill");
  assert.ok(stagingFolders().length > 0);
  await driver.stop();
  driver = null;
  const taskId = readJson(join(root, "state.json")).downloadTaskHistory[0].id;
  const orphan = ".movuna-ytdlp-00000000-0000-4000-8000-000000000001";
  mkdirSync(join(downloads, orphan, "left"), { recursive: true });
  // Left by an earlier run: a folder changed just now may still be a new task's.
  const earlier = new Date(Date.now() - 60000);
  utimesSync(join(downloads, orphan, "left"), earlier, earlier);
  utimesSync(join(downloads, orphan), earlier, earlier);

  // The next start stops them and then sweeps the staging that nobody owns.
  const next = spawn(app, [], { env: { ...process.env, MOVUNA_USER_DATA_ROOT: root }, stdio: ["ignore", "pipe", "pipe"] });
  let stderr = "";
  next.stderr.on("data", (d) => (stderr += d.toString()));
  const exited = new Promise((resolve) => next.on("exit", (code, signal) => resolve({ code, signal })));
  try {
    await waitFor(
      () => readJson(join(root, "state.json"))?.statusText?.startsWith("已恢复上次中断任务：下载暂停 1 个"),
      "the start-up recovery",
      60000,
    ).catch((error) => {
      const status = readJson(join(root, "state.json"))?.statusText;
      throw new Error(`${error.message}; the status reads ${JSON.stringify(status)}; the application wrote:\n${stderr.slice(-4000)}`);
    });
    await waitFor(() => grandchildren.every(ended), "every grandchild of the killed run to be stopped", 10000);
    await waitFor(() => !stagingFolders().includes(orphan), "the staging folder no task owns to be swept", 10000);
    assert.deepEqual(stagingFolders(), [`.movuna-ytdlp-${taskId}`]);
    assert.ok(existsSync(join(root, "child-groups.txt")));
    next.kill("SIGTERM");
    const { code } = await waitFor(
      () => Promise.race([exited, new Promise((r) => setTimeout(() => r(null), 200))]),
      "the application to exit",
    );
    assert.equal(code, 0, stderr);
  } finally {
    next.kill("SIGKILL");
  }
});
