// Quick commands while slow ones run, at 10,000 records, in the real window under Xvfb through
// WebKitWebDriver. Run by hand, like the other benchmarks:
//
//   MOVUNA_APP=$PWD/build/app/app/movuna xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" \
//     node bench/ui/command-latency.mjs
//
// `pause_download_task` (a task the list does not hold: the state lock, the load and the refusal),
// `get_default_user_data_root` and `get_runtime_state_delta` (with the page's current cursor) are timed
// from the page's call to the page holding the answer, idle and while each slow case runs:
//   - `check_douyin_login_status` with a yt-dlp that sleeps 20 s on every run;
//   - `inspect_movuna_files` on a folder of six 24 MB library files;
//   - four `generate_ai_transcript` against a loopback service that answers after 60 s.
// Figures: the median of each quick command in each case [≤ 3× its idle median, and ≤ 200 ms], its
// slowest call, and how long each slow case took.

import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { randomUUID } from "node:crypto";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { writeLibrary } from "../../e2e/record-library.mjs";
import { completion, dribble, startDeepSeekFake } from "../../e2e/deepseek-fake.mjs";
import { Driver, dropProxyEnvironment, processesNaming, useFoldersUnder, waitFor } from "../../e2e/webdriver.mjs";
import { median, spokenRecords, waitForIdle } from "./large-library.mjs";

const app = process.env.MOVUNA_APP;
if (!app) throw new Error("MOVUNA_APP must name the built application");

const Records = 10000;
const Rounds = 15; // timed rounds of the three quick commands, idle and in each case
const LibraryFiles = 6;
const LibraryFileBytes = 24 * 1024 * 1024;
const Generations = 4;
const AnswerAfterMs = 60000;
const SleepSeconds = 20;
const PaintMark = "movuna:records-painted";

dropProxyEnvironment();

const root = mkdtempSync(join(tmpdir(), "movuna-bench-latency-"));
const dataRoot = useFoldersUnder(root);
process.env.HOME = join(root, "home"); // no browser profiles: every cookie source is tried in turn
mkdirSync(process.env.HOME, { recursive: true });
const libraryRoot = join(root, "库");
writeLibrary({ dataRoot, root: libraryRoot, name: "延迟", records: spokenRecords(libraryRoot, Records) });

// yt-dlp as the application finds it first (the "bin" folder under the user-data root): every run
// sleeps, then fails as a page without login would.
const fakeYtDlp = join(dataRoot, "bin", "yt-dlp");
mkdirSync(join(dataRoot, "bin"), { recursive: true });
writeFileSync(fakeYtDlp, `#!/bin/sh\nsleep ${SleepSeconds}\necho 'ERROR: login required' >&2\nexit 1\n`);
chmodSync(fakeYtDlp, 0o755);

// Six library files of 24 MB in one folder, each a working-library package.
const filesFolder = join(root, "库文件");
mkdirSync(filesFolder, { recursive: true });
{
  const records = [];
  let text = "";
  const now = new Date().toISOString();
  const packageText = () => JSON.stringify({ formatVersion: 1, databaseName: "大库", exportedAt: now, packagePurpose: "workingLibrary",
    state: { schemaVersion: 2, compatibilityVersion: 1, settings: {}, videos: records,
      repositoryMetadata: { displayName: "大库", rootPath: filesFolder, databasePath: join(filesFolder, "大库.mvlb"), createdAt: now, updatedAt: now } } });
  const batch = spokenRecords(filesFolder, 50, 8192);
  while (Buffer.byteLength(text) < LibraryFileBytes) {
    records.push(...batch.map((r) => ({ ...r, id: randomUUID() })));
    text = packageText();
  }
  for (let i = 0; i < LibraryFiles; i += 1) writeFileSync(join(filesFolder, `2025030${i + 1}-${records.length}条-大库${i + 1}.mvlb`), text);
  console.error(`library files: ${LibraryFiles} × ${(Buffer.byteLength(text) / 1e6).toFixed(1)} MB, ${records.length} records each`);
}

// The AI service: every chat is answered after 60 s, a blank keep-alive line every second until then.
const fake = await startDeepSeekFake((request, response) =>
  dribble(response, completion("一分钟后的结果"), AnswerAfterMs / 1000, 1000));

const driver = await Driver.start();
const figures = {};
try {
  await driver.newSession(app, ["--allow-webdriver-automation"]);
  await driver.sessionRequest("POST", "/timeouts", { script: 300000 });
  const execute = (script, args = []) => driver.sessionRequest("POST", "/execute/sync", { script, args });
  const executeAsync = (script, args = []) => driver.sessionRequest("POST", "/execute/async", { script, args });
  await waitFor(() => execute("return performance.getEntriesByName(arguments[0], 'mark').length > 0", [PaintMark]),
    "the records shown", 180000);
  await waitForIdle(driver.child.pid);

  const key = "sk-bench-latency";
  await driver.invokeOk("save_deepseek_api_key", { apiKey: key });
  await driver.invokeOk("save_ai_assistant_preferences", { request: { baseUrl: fake.base, selectedModel: "deepseek-v4-flash",
    mode: "speed", privacyAcknowledged: true, prompts: {}, customPresets: [] } });
  const empty = { revision: 0, tasksToken: "", logsToken: "", libraryToken: "", videosToken: "", assetsToken: "", settingsToken: "" };
  const { cursor } = await driver.invokeOk("get_runtime_state_delta", { cursor: empty });

  // `Rounds` rounds of the three quick commands, one after another, timed in the page.
  const quick = [
    ["pause_download_task", { taskId: randomUUID() }],
    ["get_default_user_data_root", {}],
    ["get_runtime_state_delta", { cursor }],
  ];
  const timeQuick = async (label) => {
    const times = await executeAsync(`const [calls, rounds, done] = arguments;
      const call = async (cmd, args) => {
        const raw = await window.webkit.messageHandlers.movuna.postMessage(JSON.stringify({ kind: "invoke", cmd, args }));
        const envelope = JSON.parse(raw);
        if (typeof envelope.fetch === "string") JSON.parse(await (await fetch(envelope.fetch, { cache: "no-store" })).text());
      };
      (async () => {
        const times = calls.map(() => []);
        for (let r = 0; r < rounds; r += 1) {
          for (let i = 0; i < calls.length; i += 1) {
            const t0 = performance.now();
            await call(calls[i][0], calls[i][1]);
            times[i].push(performance.now() - t0);
          }
          await new Promise((resolve) => setTimeout(resolve, 100));
        }
        return times;
      })().then(done, (e) => done(String(e)));`, [quick, Rounds]);
    if (!Array.isArray(times)) throw new Error(`${label}: ${times}`);
    figures[label] = Object.fromEntries(quick.map(([cmd], i) => [cmd, { median: median(times[i]), max: Math.max(...times[i]) }]));
  };

  // Starts a slow command in the page without waiting for it; `slowDone(id)` answers its duration
  // once it answered.
  const startSlow = (id, cmd, args) => execute(`const [id, cmd, args] = arguments;
    window.__slow = window.__slow ?? {};
    const t0 = performance.now();
    window.__slow[id] = null;
    window.webkit.messageHandlers.movuna.postMessage(JSON.stringify({ kind: "invoke", cmd, args }))
      .then((raw) => { window.__slow[id] = { ms: performance.now() - t0, ok: JSON.parse(raw).ok }; },
        (e) => { window.__slow[id] = { ms: performance.now() - t0, ok: false, error: String(e) }; });`, [id, cmd, args]);
  const slowDone = (id, budgetMs) => waitFor(() => execute("return window.__slow[arguments[0]];", [id]), `${id} to answer`, budgetMs);
  const slowRunning = async (id) => (await execute("return window.__slow[arguments[0]];", [id])) === null;

  await timeQuick("idle");

  // 1. The login check: the public page probe and then every cookie source, one sleeping run each.
  await startSlow("login", "check_douyin_login_status", {});
  await waitFor(() => processesNaming(fakeYtDlp).length > 0, "the fake yt-dlp to run", 30000);
  await timeQuick("login check");
  const loginRunning = await slowRunning("login");
  const login = await slowDone("login", 600000);
  figures.slow = { "login check": { ...login, runningWhileTimed: loginRunning } };

  // 2. The inspection of six 24 MB library files.
  await startSlow("inspect", "inspect_movuna_files", { path: filesFolder });
  await timeQuick("file inspection");
  const inspectRunning = await slowRunning("inspect");
  figures.slow["file inspection"] = { ...(await slowDone("inspect", 300000)), runningWhileTimed: inspectRunning };

  // 3. Four AI generations, each answered after 60 s.
  const chatsBefore = fake.chats().length;
  for (let i = 0; i < Generations; i += 1) {
    await startSlow(`ai-${i}`, "generate_ai_transcript", { request: { requestId: `bench-${i}`, operation: "summary",
      sourceMarkdown: `第 ${i + 1} 篇原文。`, customInstruction: "", addEmojis: false, model: "", mode: "speed" } });
  }
  await waitFor(() => fake.chats().length >= chatsBefore + Generations, "the four generations to reach the service", 30000);
  await timeQuick("AI generations");
  const aiRunning = await slowRunning("ai-0");
  const generations = [];
  for (let i = 0; i < Generations; i += 1) generations.push(await slowDone(`ai-${i}`, 300000));
  figures.slow["AI generations"] = { ms: Math.max(...generations.map((g) => g.ms)), ok: generations.every((g) => g.ok),
    runningWhileTimed: aiRunning };
} catch (error) {
  console.error(driver.output.slice(-4000)); // what the application and the driver said last
  throw error;
} finally {
  await driver.stop();
  fake.close();
  rmSync(root, { recursive: true, force: true });
}

const ms = (v) => `${v.toFixed(1)} ms`;
console.log(`idle at ${Records} records, median of ${Rounds}: ` +
  Object.entries(figures.idle).map(([cmd, t]) => `${cmd} ${ms(t.median)} (slowest ${ms(t.max)})`).join(", "));
let failed = 0;
for (const [label, slow] of Object.entries(figures.slow)) {
  console.log(`${label}: took ${ms(slow.ms)}, answered ${slow.ok ? "ok" : "with a refusal"}, ` +
    `${slow.runningWhileTimed ? "still running" : "ALREADY DONE"} when the timing ended`);
  for (const [cmd, t] of Object.entries(figures[label])) {
    const idle = figures.idle[cmd].median;
    const ratio = t.median / idle;
    const good = ratio <= 3 && t.median <= 200;
    if (!good) failed += 1;
    console.log(`  ${cmd}: median ${ms(t.median)}, slowest ${ms(t.max)}; ${ratio.toFixed(2)}× idle ` +
      `(target ≤ 3× and ≤ 200 ms) ${good ? "met" : "MISSED"}`);
  }
}
console.log(failed === 0 ? "every target met" : `${failed} targets missed`);
