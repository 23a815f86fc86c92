// Whole-state answers, start-up and memory at 10,000 records against the same application with an
// empty data folder, in the real window under Xvfb through WebKitWebDriver. Run by hand, like the other
// benchmarks:
//
//   MOVUNA_APP=$PWD/build/app/app/movuna xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" \
//     node bench/ui/state-answers.mjs
//
// Figures (targets in brackets):
//   - `update_settings_patch` with one key, from the page's call to the page holding the parsed answer,
//     median of 7 [≤ 2× one durable write of the library file (write, fsync, rename, folder fsync) plus
//     one JSON.parse of the same answer text in the same page]; the parts are printed;
//   - launch to the records shown in the page, median of 3 launches [≤ 1.3× the same with an empty data
//     folder];
//   - resident memory of the application, web and network processes together, idle after start-up,
//     median of the same launches [≤ 1.5× the empty application's].

import { closeSync, fsyncSync, mkdtempSync, openSync, readFileSync, renameSync, rmSync, writeSync } from "node:fs";
import { execFileSync } from "node:child_process";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { writeLibrary } from "../../e2e/record-library.mjs";
import { median, spokenRecords, waitForIdle } from "./large-library.mjs";
import { Driver, waitFor, useFoldersUnder } from "../../e2e/webdriver.mjs";

const app = process.env.MOVUNA_APP;
if (!app) throw new Error("MOVUNA_APP must name the built application");

const Records = 10000;
const Repeats = 7;
// Launches of each application: on a shared machine one launch's time and memory move by a third
// from run to run.
const Launches = 3;
const PaintMark = "movuna:records-painted";

// The same bytes written as the save writes them: a temporary file, flushed, renamed over the target,
// then the folder flushed.
function durableWrite(target, bytes) {
  const temporary = `${target}.bench-${process.pid}`;
  const t0 = performance.now();
  const fd = openSync(temporary, "w", 0o600);
  writeSync(fd, bytes);
  fsyncSync(fd);
  closeSync(fd);
  renameSync(temporary, target);
  const folder = openSync(dirname(target), "r");
  fsyncSync(folder);
  closeSync(folder);
  return performance.now() - t0;
}

// Resident sizes (MiB) of the application and its WebKit processes, by the process group the driver
// started.
function resident(group) {
  const lines = execFileSync("ps", ["-eo", "pid=,pgid=,comm="], { encoding: "utf8" }).split("\n");
  const out = {};
  for (const line of lines) {
    const [pid, pgid, comm] = line.trim().split(/\s+/);
    if (Number(pgid) !== group || !/^(movuna|WebKitWebProces|WebKitNetworkPr)/.test(comm ?? "")) continue;
    try {
      const kb = Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, "utf8"))[1]);
      out[comm] = (out[comm] ?? 0) + Math.round(kb / 1024);
    } catch {
      // gone already
    }
  }
  return out;
}

const sum = (parts) => Object.values(parts).reduce((a, b) => a + b, 0);

// One launch of the application on the data folder `dataRoot`: the time to the state shown and the
// resident memory once idle; with `timeCalls`, then the timed calls and the floor they are compared with.
async function launch(dataRoot, count, timeCalls) {
  const driver = await Driver.start();
  const figures = { records: count };
  try {
    const launched = Date.now();
    // No settling of the update check through the harness: it reads the whole state into the page,
    // which the application alone never does, and its copies would count in the page's memory. The
    // waits below let the check land.
    await driver.newSession(app, ["--allow-webdriver-automation"], { settleUpdateCheck: false });
    await driver.sessionRequest("POST", "/timeouts", { script: 120000 });
    const execute = (script, args = []) => driver.sessionRequest("POST", "/execute/sync", { script, args });
    const executeAsync = (script, args = []) => driver.sessionRequest("POST", "/execute/async", { script, args });
    // With no library the page shows the welcome screen: its first contentful paint counts as the state
    // shown.
    const shownAt = await waitFor(() => execute(`const m = arguments[1]
        ? performance.getEntriesByName(arguments[0], 'mark')[0]
        : performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint');
      return m ? performance.timeOrigin + m.startTime : null;`,
    [PaintMark, count > 0]), "the state shown", 120000);
    figures.startUp = shownAt - launched;
    await new Promise((r) => setTimeout(r, 5000)); // the background check and the first saves settle
    await waitForIdle(driver.child.pid);
    figures.residentMiB = resident(driver.child.pid);
    if (!timeCalls) return figures;

    const calls = [];
    const parses = [];
    const envelopes = [];
    const fetches = [];
    let answerBytes = 0;
    for (let i = 0; i < Repeats; i += 1) {
      const [call, parse, length, envelopeAt, fetched] = await executeAsync(`const [seconds, done] = arguments;
        // As the page's bridge does: the message names the answer held from the call before, and a large
        // answer's envelope names where to fetch it, whole or only the members that changed.
        const held = window.__benchHeldAnswer ?? null;
        const t0 = performance.now();
        Promise.resolve(window.webkit.messageHandlers.movuna.postMessage(JSON.stringify({ base: held?.id ?? "", kind: "invoke", cmd: "update_settings_patch", args: { patch: { clipboardPollSeconds: seconds } } })))
          .then(async (raw) => {
            const te = performance.now();
            const envelope = JSON.parse(raw);
            if (envelope.ok !== true) throw new Error(JSON.stringify(envelope.value));
            if (typeof envelope.fetch !== "string") {
              // A small answer crossed inline in its envelope.
              const p0 = performance.now();
              JSON.parse(raw);
              const t1 = performance.now();
              return done([t1 - t0, t1 - p0, raw.length, te - t0, 0]);
            }
            const response = await fetch(envelope.fetch, { cache: "no-store" });
            if (!response.ok) throw new Error("fetch " + response.status);
            const text = await response.text();
            const tf = performance.now();
            let value;
            if (envelope.base !== undefined) {
              // Only the members that changed were fetched; the others are the held value's.
              if (envelope.base !== held?.id) throw new Error("another base");
              const changed = Object.entries(JSON.parse("{" + text + "}"));
              const keys = Object.keys(held.value);
              value = {};
              let next = 0;
              for (const slot of envelope.members) {
                const [key, member] = slot === -1 ? changed[next++] : [keys[slot], held.value[keys[slot]]];
                value[key] = member;
              }
            } else {
              // The bridge parses a whole answer as it reads it; the first call keeps its text for the
              // floor's parse below.
              value = JSON.parse(text);
              window.__benchWholeText = text;
            }
            window.__benchHeldAnswer = { id: envelope.id, value };
            const t1 = performance.now();
            // The floor: one JSON.parse of the whole answer's text (the first call fetched it whole; the
            // later ones differ from it in one digit).
            const whole = window.__benchWholeText;
            const p0 = performance.now();
            JSON.parse(whole);
            done([t1 - t0, performance.now() - p0, whole.length, te - t0, tf - te]);
          })
          .catch((e) => done([-1, -1, String(e)]));`, [2 + (i % 2)]);
      if (call < 0) throw new Error(`update_settings_patch failed: ${length}`);
      calls.push(call);
      parses.push(parse);
      envelopes.push(envelopeAt);
      fetches.push(fetched);
      answerBytes = length;
      await new Promise((r) => setTimeout(r, 500));
    }
    figures.call = median(calls);
    figures.parse = median(parses);
    // The parts of the call: the back end's answer (lock, change, save, serialisation) until the
    // envelope reaches the page, then the fetch of the answer's bytes (the members that changed, after
    // the first call), then decoding and parsing them and putting the new value together.
    figures.envelope = median(envelopes);
    figures.fetch = median(fetches);
    figures.answerCharacters = answerBytes;
    if (count > 0) {
      // The open renames the file to its dated name: the state names where it is now.
      const current = JSON.parse(readFileSync(join(dataRoot, "state.json"), "utf8")).activeLibrary.databasePath;
      const bytes = readFileSync(current);
      figures.durableWrite = median(Array.from({ length: Repeats }, () => durableWrite(current, bytes)));
      figures.libraryBytes = bytes.length;
    }
  } finally {
    await driver.stop();
  }
  return figures;
}

// The application launched `Launches` times on one data folder, the first opening of the library
// included: launch to the state shown and memory are the medians, every launch printed; the calls are
// timed in the last launch.
async function measure(label, count) {
  const root = mkdtempSync(join(tmpdir(), `movuna-bench-ui-answers-${label}-`));
  const dataRoot = useFoldersUnder(root);
  const libraryRoot = join(root, "库");
  if (count > 0) writeLibrary({ dataRoot, root: libraryRoot, name: label, records: spokenRecords(libraryRoot, count) });
  try {
    const launches = [];
    for (let i = 0; i < Launches; i += 1) {
      launches.push(await launch(dataRoot, count, i === Launches - 1));
      console.error(label, `launch ${i + 1}:`, JSON.stringify(launches[i]));
    }
    const figures = launches[launches.length - 1];
    figures.startUp = median(launches.map((l) => l.startUp));
    figures.residentMiB = [...launches].sort((a, b) => sum(a.residentMiB) - sum(b.residentMiB))[
      Math.floor(launches.length / 2)].residentMiB;
    return figures;
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
}

const empty = await measure("empty", 0);
const full = await measure("full", Records);

const ms = (v) => `${v.toFixed(1)} ms`;
const ratio = (a, b, target) => `${(a / b).toFixed(2)}× (target ≤ ${target}×)`;
const floor = full.durableWrite + full.parse;
console.log(`update_settings_patch at ${Records} records, call → parsed answer: ${ms(full.call)}; floor ${ms(floor)} ` +
  `(durable write of the ${(full.libraryBytes / 1e6).toFixed(1)} MB library ${ms(full.durableWrite)} + JSON.parse of the ` +
  `${(full.answerCharacters / 1e6).toFixed(1)} M-character answer ${ms(full.parse)}); ${ratio(full.call, floor, 2)}; ` +
  `parts: envelope ${ms(full.envelope)}, fetch ${ms(full.fetch)}, decode and parse ${ms(full.call - full.envelope - full.fetch)}`);
console.log(`launch → state shown: ${Records} records ${ms(full.startUp)}, empty data folder ${ms(empty.startUp)}; ${ratio(full.startUp, empty.startUp, 1.3)}`);
console.log(`resident MiB idle: ${Records} records ${sum(full.residentMiB)} ${JSON.stringify(full.residentMiB)}, empty ${sum(empty.residentMiB)} ` +
  `${JSON.stringify(empty.residentMiB)}; ${ratio(sum(full.residentMiB), sum(empty.residentMiB), 1.5)}`);
