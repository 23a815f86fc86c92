#!/usr/bin/env node
// Runs the end-to-end files a few at a time, each under Node's test runner in a process of its own.
// Most of a file's time is waiting (the application starting, loopback servers, child processes), so
// two files side by side take little more than the longer of them. What the files could share is kept
// apart: every slot has its own X server (clipboard, tray, focus and the native choosers are the
// display's), and every file its own session bus, started here and ended with the file. A bus that
// GLib starts for a display when none is named outlives the file whose application started it, with
// that file's folders in its environment: the accessibility bus it starts then has its socket in a
// folder the file removes, and a later file on the display could no longer read a window's widgets
// (import-relink reads a chooser's list that way). Each file's data,
// cache and configuration folders are its own already, and so is the single-instance socket of each
// application it starts: in its data folder, or, for library-files, which starts without a data folder
// named, in the user's runtime folder where there is one (no other file starts that way).
//
//   node e2e/run.mjs [--jobs N] [file.test.mjs ...]
//
// A file's output is printed whole when it ends, so that two files' lines never interleave; the
// longest files start first, by the times of the last run (kept in build/), so that the slots end
// together.

import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const timesFile = join(here, "..", "build", "e2e-times.json");
const Screen = "1920x1080x24";
// A file that has printed nothing for this long is said to be still running, so that a hang shows
// which file it is long before the file's own limits end it.
const QuietReportMs = 120_000;

function parseArguments(argv) {
  let jobs = 2;
  const files = [];
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === "--jobs") jobs = Number(argv[++i]);
    else if (argv[i].startsWith("--jobs=")) jobs = Number(argv[i].slice("--jobs=".length));
    else files.push(resolve(argv[i]));
  }
  if (!Number.isInteger(jobs) || jobs < 1) throw new Error("--jobs takes a whole number of at least 1");
  if (files.length === 0) {
    for (const name of readdirSync(here).sort()) if (name.endsWith(".test.mjs")) files.push(join(here, name));
  }
  return { jobs, files };
}

function lastTimes() {
  try {
    return JSON.parse(readFileSync(timesFile, "utf8"));
  } catch {
    return {};
  }
}

// An X server of its own; Xvfb chooses a free display number and says which (-displayfd), so that it
// never races another server for one.
function startXServer() {
  return new Promise((resolvePromise, reject) => {
    const server = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", Screen, "-nolisten", "tcp"], {
      stdio: ["ignore", "ignore", "pipe", "pipe"],
    });
    let said = "";
    let errors = "";
    server.stderr.on("data", (d) => {
      errors = (errors + d).slice(-4000);
    });
    server.stdio[3].on("data", (d) => {
      said += d;
      const match = /^(\d+)\n/.exec(said);
      if (match) resolvePromise({ server, display: `:${match[1]}` });
    });
    running.add(server);
    server.on("error", reject);
    server.on("exit", () => running.delete(server));
    server.on("exit", (code, signal) => reject(new Error(`Xvfb ended (${signal ?? code}) before it chose a display:\n${errors}`)));
  });
}

function stopXServer({ server }) {
  return new Promise((resolvePromise) => {
    if (server.exitCode !== null || server.signalCode !== null) return resolvePromise();
    server.once("exit", () => resolvePromise());
    server.kill("SIGTERM");
  });
}

// The counts from the reporter's closing lines ("ℹ pass 4"), or null when the file never got there.
// The last ones are the file's own: a file that runs its cases in a runner of its own (the namespaced
// ones) prints that runner's first.
function counts(output) {
  const read = (name) => {
    const match = [...output.matchAll(new RegExp(`^ℹ ${name} (\\d+)$`, "gm"))].at(-1);
    return match ? Number(match[1]) : null;
  };
  const tests = read("tests");
  return tests === null ? null : { tests, pass: read("pass"), fail: read("fail"), cancelled: read("cancelled") };
}

// Files and servers still running, ended if the runner itself is stopped.
const running = new Set();
for (const name of ["SIGINT", "SIGTERM", "SIGHUP"]) {
  process.on(name, () => {
    for (const child of running) child.kill("SIGTERM");
    process.exit(130);
  });
}

// A session bus of the file's own, in a process group of its own so that it and what it starts for
// the file (the accessibility bus and registry) end together; its runtime folder is the file's too.
function startSessionBus(display) {
  const runtime = mkdtempSync(join(tmpdir(), "movuna-e2e-bus-"));
  return new Promise((resolvePromise, reject) => {
    const bus = spawn("dbus-daemon", ["--session", "--nofork", "--print-address=1"], {
      stdio: ["ignore", "pipe", "pipe"],
      env: { ...process.env, DISPLAY: display, XDG_RUNTIME_DIR: runtime },
      detached: true,
    });
    let said = "";
    let errors = "";
    bus.stderr.on("data", (d) => {
      errors = (errors + d).slice(-4000);
    });
    bus.stdout.on("data", (d) => {
      said += d;
      const match = /^(\S+)\n/.exec(said);
      if (match) resolvePromise({ bus, address: match[1], runtime });
    });
    running.add(bus);
    bus.on("error", reject);
    bus.on("exit", () => running.delete(bus));
    bus.on("exit", (code, signal) => reject(new Error(`the session bus ended (${signal ?? code}) before it said its address:\n${errors}`)));
  });
}

function stopSessionBus({ bus, runtime }) {
  return new Promise((resolvePromise) => {
    const done = () => {
      rmSync(runtime, { recursive: true, force: true });
      resolvePromise();
    };
    try {
      process.kill(-bus.pid, "SIGTERM"); // the bus and the services it started
    } catch {
      // already gone
    }
    if (bus.exitCode !== null || bus.signalCode !== null) return done();
    bus.once("exit", done);
  });
}

async function runFile(file, display) {
  const session = await startSessionBus(display);
  try {
    return await runFileOnBus(file, display, session.address, session.runtime);
  } finally {
    await stopSessionBus(session);
  }
}

function runFileOnBus(file, display, address, runtime) {
  return new Promise((resolvePromise) => {
    const name = basename(file);
    const started = Date.now();
    const child = spawn(process.execPath, ["--test", "--test-reporter=spec", file], {
      stdio: ["ignore", "pipe", "pipe"],
      env: { ...process.env, DISPLAY: display, DBUS_SESSION_BUS_ADDRESS: address, XDG_RUNTIME_DIR: runtime },
    });
    running.add(child);
    let output = "";
    let lastOutput = Date.now();
    const keep = (d) => {
      output += d;
      lastOutput = Date.now();
    };
    child.stdout.on("data", keep);
    child.stderr.on("data", keep);
    const quiet = setInterval(() => {
      if (Date.now() - lastOutput >= QuietReportMs) {
        process.stdout.write(`.. ${name} still running (${Math.round((Date.now() - started) / 1000)} s, quiet for ${Math.round((Date.now() - lastOutput) / 1000)} s)\n`);
        lastOutput = Date.now();
      }
    }, 10_000);
    child.on("close", (code, signal) => {
      clearInterval(quiet);
      running.delete(child);
      resolvePromise({ name, code, signal, output, seconds: (Date.now() - started) / 1000 });
    });
  });
}

async function main() {
  const { jobs, files } = parseArguments(process.argv.slice(2));
  const times = lastTimes();
  // Longest first; a file without a time yet goes first of all, as it may be the longest.
  const queue = [...files].sort((a, b) => (times[basename(b)] ?? Infinity) - (times[basename(a)] ?? Infinity));
  const slots = [];
  const results = [];
  const started = Date.now();
  try {
    for (let i = 0; i < Math.min(jobs, queue.length); i++) slots.push(await startXServer());
    process.stdout.write(`== ${queue.length} end-to-end files, ${slots.length} at a time (displays ${slots.map((s) => s.display).join(" ")})\n`);
    await Promise.all(
      slots.map(async (slot) => {
        for (let file = queue.shift(); file !== undefined; file = queue.shift()) {
          const result = await runFile(file, slot.display);
          results.push(result);
          const c = counts(result.output);
          const outcome = result.code === 0 ? "passed" : `FAILED (${result.signal ?? `exit ${result.code}`})`;
          process.stdout.write(`\n== ${result.name} ${outcome} in ${result.seconds.toFixed(1)} s on ${slot.display}` +
            `${c ? `: ${c.pass}/${c.tests} passed` : ""}\n${result.output}`);
        }
      }),
    );
  } finally {
    await Promise.all(slots.map(stopXServer));
  }

  const failed = results.filter((r) => r.code !== 0);
  const total = results.reduce((sum, r) => {
    const c = counts(r.output);
    return { tests: sum.tests + (c?.tests ?? 0), pass: sum.pass + (c?.pass ?? 0) };
  }, { tests: 0, pass: 0 });
  process.stdout.write(`\n== end-to-end: ${total.pass}/${total.tests} cases passed in ${results.length} files, ` +
    `${((Date.now() - started) / 1000).toFixed(1)} s\n`);
  for (const r of [...results].sort((a, b) => b.seconds - a.seconds)) {
    process.stdout.write(`   ${r.seconds.toFixed(1).padStart(6)} s  ${r.name}${r.code === 0 ? "" : "  FAILED"}\n`);
  }
  if (failed.length > 0) process.stdout.write(`== failed: ${failed.map((r) => r.name).join(", ")}\n`);

  try {
    mkdirSync(dirname(timesFile), { recursive: true });
    // Read again: another run may have ended meanwhile.
    writeFileSync(timesFile, `${JSON.stringify({ ...lastTimes(), ...Object.fromEntries(results.map((r) => [r.name, r.seconds])) }, null, 1)}\n`);
  } catch {
    // only the order of the next run depends on it
  }
  process.exitCode = failed.length > 0 ? 1 : 0;
}

await main();
