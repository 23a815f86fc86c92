#!/usr/bin/env node
// The program WebKitWebDriver starts in place of the application: it runs the application named by its
// first argument with the rest, on the same standard streams and environment, and when the application
// ends writes one line saying how (its exit code or the signal that killed it) to standard error, where
// the harness reads it. Only the parent can learn that, and the driver that would be the parent keeps
// it to itself. The shutdown signals the harness sends to the whole group are left to the application.

import { spawn } from "node:child_process";
import { constants } from "node:os";

const WatchMark = "movuna-e2e-watch:";

const [binary, ...args] = process.argv.slice(2);
const child = spawn(binary, args, { stdio: "inherit" });
for (const name of ["SIGTERM", "SIGINT", "SIGHUP"]) process.on(name, () => undefined);
child.on("spawn", () => process.stderr.write(`${WatchMark} started pid ${child.pid}\n`));
child.on("error", (error) => {
  process.stderr.write(`${WatchMark} could not start ${binary}: ${error.message}\n`);
  process.exit(127);
});
child.on("exit", (code, signal) => {
  if (signal) {
    process.stderr.write(`${WatchMark} died by signal ${signal}\n`);
    process.exit(128 + (constants.signals[signal] ?? 0));
  }
  process.stderr.write(`${WatchMark} exited with code ${code}\n`);
  process.exit(code);
});
