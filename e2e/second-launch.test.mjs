// A second launch of the program hands its links, library files and "movuna" deep links to the
// running application, which announces them to its main window.

import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";
import { after, before, test } from "node:test";
import { Driver, waitFor } from "./webdriver.mjs";

const run = promisify(execFile);
const app = process.env.MOVUNA_APP;
// A user-data root of its own: the instance socket lives there, apart from any Movuna the user runs.
const root = mkdtempSync(join(tmpdir(), "movuna-e2e-"));
let driver;

before(async () => {
  assert.ok(app, "MOVUNA_APP must name the built application");
  process.env.MOVUNA_USER_DATA_ROOT = root;
  driver = await Driver.start();
  await driver.newSession(app, ["--allow-webdriver-automation"]);
  await waitFor(() => driver.find("h1"), "the main page");
  // Record every event the back end sends to the page, next to the page's own handling.
  await driver.sessionRequest("POST", "/execute/sync", {
    script: `window.__seen = [];
      const original = window.__movunaReceiveEvent;
      window.__movunaReceiveEvent = (name, payload) => {
        window.__seen.push([name, payload]);
        if (original) original(name, payload);
      };`,
    args: [],
  });
});

after(async () => {
  await driver?.stop();
  rmSync(root, { recursive: true, force: true });
});

// The shell's own events; state saves (the start-up bootstrap's among them) may land at any time.
async function seen() {
  const list = await driver.sessionRequest("POST", "/execute/sync", { script: "return window.__seen;", args: [] });
  return list.filter(([name]) => name !== "movuna-runtime-state-changed");
}

test("a second launch with a link and a library file reaches the running instance", async () => {
  const second = await run(app, ["https://v.example.com/video/1", "lib/My.mvlb"], {
    cwd: root,
    env: { ...process.env, MOVUNA_USER_DATA_ROOT: root },
    timeout: 20000,
  });
  assert.equal(second.stdout, "");
  const events = await waitFor(async () => {
    const list = await seen();
    return list.some(([name]) => name === "movuna-lifecycle-action") ? list : null;
  }, "the running instance's events");
  assert.deepEqual(events, [
    ["movuna-open-targets-available", null],
    ["movuna-lifecycle-action", { action: "focus", message: "已切回正在运行的 Movuna" }],
  ]);
  // The page drains the queue: the link, then the library file; that file does not exist, so its open
  // context is the invalid one and the page asks how to open it.
  const notice = await driver.find('[data-testid="open-targets"]');
  await waitFor(
    async () => (await driver.text(notice)) === "已接收再次启动传入的独立 Movuna 文件，请选择打开方式",
    "the library file's outcome on the page",
  );
});

test("a movuna deep link handed to a second launch is checked by the running instance", async () => {
  await driver.sessionRequest("POST", "/execute/sync", { script: "window.__seen = [];", args: [] });
  await run(app, [`movuna://open?path=${encodeURIComponent(join(root, "gone.mp4"))}`], {
    env: { ...process.env, MOVUNA_USER_DATA_ROOT: root },
    timeout: 20000,
  });
  const events = await waitFor(async () => {
    const list = await seen();
    return list.length >= 2 ? list : null;
  }, "the deep link's events");
  assert.deepEqual(events, [
    ["movuna-lifecycle-action", { action: "error", message: "Movuna 链接中的文件不存在：gone.mp4" }],
    ["movuna-lifecycle-action", { action: "focus", message: "已切回正在运行的 Movuna" }],
  ]);
});
