// A small W3C WebDriver client for WebKitWebDriver, and the process plumbing to start the real
// application under it. No packages: Node's fetch and child_process are enough.

import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import net from "node:net";
import { tmpdir } from "node:os";
import { basename, dirname, join } from "node:path";
import { afterEach } from "node:test";
import { fileURLToPath } from "node:url";
import { decodePng, distinctColours } from "./png.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const artifacts = join(here, "artifacts");
// The program that starts the application for the driver and reports how it ended (app-watch.mjs).
const appWatch = join(here, "app-watch.mjs");
const WatchMark = "movuna-e2e-watch:";
const OutputKept = 256 * 1024; // characters of the driver's and application's output kept for a report
const ReportLines = 40;
// How long after start a launcher-started page runs its update check (the application waits 4 s).
const LauncherUpdateCheckDelayMs = 300;

// Every driver started in this file and not yet reported after its stop: a failed case shows what each
// of them said last and whether its application still runs.
const drivers = new Set();

function processRunning(pid) {
  try {
    // The third field is the state; a zombie has ended, its parent has not collected it yet.
    return readFileSync(`/proc/${pid}/stat`, "utf8").replace(/^.*\) /s, "")[0] !== "Z";
  } catch {
    return false;
  }
}

// Registered from here so that every end-to-end file gets it, but only under the test runner: the
// benchmarks use the driver as a plain script.
if (process.env.NODE_TEST_CONTEXT || /\.test\.mjs$/.test(process.argv[1] ?? "")) {
  afterEach((t) => {
    for (const driver of drivers) {
      if (!t.passed) process.stderr.write(driver.failureReport(t.name));
      if (driver.stopped) drivers.delete(driver);
    }
  });
}

// Loopback servers must be reached directly, whatever proxy the tester's shell names.
export function dropProxyEnvironment() {
  for (const name of ["http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"]) {
    delete process.env[name];
  }
}

// Points the application started next at data, cache and configuration folders under `root`; answers
// its data folder.
export function useFoldersUnder(root) {
  const dataRoot = join(root, "data");
  Object.assign(process.env, {
    MOVUNA_USER_DATA_ROOT: dataRoot,
    XDG_DATA_HOME: join(root, "xdg-data"),
    XDG_CACHE_HOME: join(root, "xdg-cache"),
    XDG_CONFIG_HOME: join(root, "xdg-config"),
  });
  return dataRoot;
}

export async function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on("error", reject);
  });
}

// Polls `probe` until it returns a truthy value; fails with `what` when the budget runs out.
export async function waitFor(probe, what, budgetMs = 20000) {
  const deadline = Date.now() + budgetMs;
  let last;
  while (Date.now() < deadline) {
    try {
      const value = await probe();
      if (value) return value;
    } catch (error) {
      last = error;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last}` : ""}`);
}

// Processes whose command line names the text (the yt-dlp run of one link and anything it started),
// not counting the watcher the application runs under, whose arguments name it too.
export function processesNaming(text) {
  const lines = execFileSync("ps", ["-eo", "pid=,args="], { encoding: "utf8" }).split("\n");
  return lines.filter((line) => line.includes(text) && !line.includes("ps -eo") && !line.includes(appWatch));
}

// The parsed JSON file, or null while it is missing or being replaced.
export function readJson(path) {
  try {
    return JSON.parse(readFileSync(path, "utf8"));
  } catch {
    return null;
  }
}

// A window that goes away while a search walks the windows (a menu or tooltip closing) fails the whole
// search with BadWindow: the search is made again.
export function xdotool(...args) {
  for (let attempt = 1; ; attempt++) {
    try {
      return execFileSync("xdotool", args, { encoding: "utf8", timeout: 20000, stdio: ["ignore", "pipe", "pipe"] }).trim();
    } catch (error) {
      if (args[0] !== "search" || attempt === 5 || !String(error.stderr).includes("BadWindow")) throw error;
    }
  }
}

// The X window of the shown native chooser titled `title`, or null while there is none.
export function pickerShown(title) {
  try {
    return xdotool("search", "--onlyvisible", "--name", `^${title}$`).split("\n")[0] || null;
  } catch {
    return null; // not mapped yet, or gone
  }
}

// The key-map helper (key-map.c), built once per process; null where it cannot be built.
let keyMapProgram;
function keyMap() {
  if (keyMapProgram === undefined) {
    try {
      const program = join(mkdtempSync(join(tmpdir(), "movuna-e2e-key-map-")), "key-map");
      execFileSync("cc", ["-o", program, join(here, "key-map.c"), "-lX11"], { stdio: "ignore" });
      keyMapProgram = program;
    } catch {
      keyMapProgram = null;
    }
  }
  return keyMapProgram;
}

// Types `text` into the focused window. xdotool types a character outside the keyboard map by
// mapping a spare key for that one press and taking it back at once: a window that reads the map late
// (a loaded machine, two applications on two cores) gets nothing for the key, and the character is
// lost. So the characters outside the map are first put on keys of their own, which stay (key-map.c);
// then all of the text goes at xdotool's own pace. Without the helper, such characters go one at a
// time and slowly, which loses fewer of them.
export function typeText(text) {
  const outside = [...new Set(text.match(/[^\x20-\x7e]/gu) ?? [])];
  const program = outside.length > 0 ? keyMap() : null;
  let mapped = outside.length === 0;
  if (program) {
    try {
      execFileSync(program, outside.map((c) => c.codePointAt(0).toString(16)), { stdio: "ignore", timeout: 20000 });
      mapped = true;
    } catch {
      // no spare key left: typed as before
    }
  }
  if (mapped) {
    xdotool("type", "--delay", "12", "--", text);
    return;
  }
  for (const run of text.match(/[\x20-\x7e]+|[^\x20-\x7e]/gu) ?? []) {
    xdotool("type", "--delay", /^[\x20-\x7e]/.test(run) ? "12" : "100", "--", run);
  }
}

// Sends the keys only while the window has the keyboard: a chooser that has just closed hands it on,
// and the keys would reach the main window. Answers whether they were sent.
function keysInto(id, ...keys) {
  if (xdotool("getwindowfocus") !== id) return false;
  xdotool("key", "--clearmodifiers", ...keys);
  return true;
}

// Types `path` into the location field of the native chooser titled `title` and accepts it, until the
// chooser has gone. A Return the chooser takes for itself (its location field still completing what was
// typed, or a typed folder entered rather than chosen) is pressed again; a path still not taken after
// that is typed anew, as typing Chinese characters now and then loses one (see typeText).
export async function answerPicker(title, path) {
  for (let attempt = 1; ; attempt++) {
    const id = await waitFor(() => pickerShown(title), `the picker "${title}"`);
    xdotool("windowfocus", "--sync", id);
    if (keysInto(id, "ctrl+l") && keysInto(id, "ctrl+a")) {
      typeText(path);
      for (let press = 0; press < 3 && keysInto(id, "Return"); press++) {
        try {
          await waitFor(() => (pickerShown(title) ? null : true), `the picker "${title}" to close`, 1500);
          return;
        } catch {
          // still open: pressed again, while it has the keyboard
        }
      }
    }
    if (!pickerShown(title)) return;
    if (attempt === 3) throw new Error(`the picker "${title}" did not take ${path}`);
  }
}

// What the file list of the shown chooser titled `title` holds, read through the accessibility tree:
// { found, names, selected }. The application must run with its accessibility bridge
// (Driver.start({ accessibility: true })).
export function chooserList(title) {
  const out = execFileSync("/usr/bin/python3", [join(here, "chooser-list.py"), title], { encoding: "utf8", timeout: 20000 });
  return JSON.parse(out);
}

const sameNames = (a, b) => JSON.stringify([...a].sort()) === JSON.stringify([...b].sort());

// Opens `folder` in the chooser titled `title` and accepts exactly the files `names` in it. The chooser
// fills its list from the typed folder in the background; until then the list shows the folder it
// opened in, or part of the new one, with its first row selected, so a select-all and accept pressed
// early choose other files, or one. Each step therefore waits for the state it needs, as the
// accessibility tree shows it: the list holding `names`, then every one of them selected; only then
// the accept. A typed folder the chooser did not take (a lost character), or left again for another
// (its first folder, loading late on a busy machine, can replace the typed one after the list showed
// it), is typed again.
export async function answerPickerWithFiles(title, folder, names) {
  let seen = null;
  const describe = () => (seen ? `the chooser lists ${JSON.stringify(seen.names)}, selected ${JSON.stringify(seen.selected)}` : "the chooser was never read");
  for (let attempt = 1; ; attempt++) {
    const id = await waitFor(() => pickerShown(title), `the picker "${title}"`);
    xdotool("windowfocus", "--sync", id);
    // The whole location is replaced: a retype must not add to what the last attempt left there.
    if (keysInto(id, "ctrl+l") && keysInto(id, "ctrl+a")) {
      typeText(`${folder}/`);
      keysInto(id, "Return");
    }
    try {
      await waitFor(() => ((seen = chooserList(title)).found && sameNames(seen.names, names) ? true : null),
        `the picker "${title}" to list ${JSON.stringify(names)} of ${folder}`, 6000);
    } catch (error) {
      if (attempt === 4) throw new Error(`${error.message}; ${describe()}`);
      console.error(`${error.message}; ${describe()}; typing the folder again`);
      continue;
    }
    let left = false;
    let accepted = false;
    try {
      await waitFor(() => {
        const id = pickerShown(title);
        if (!id) return true;
        seen = chooserList(title);
        // Another folder's files (not the list of a chooser that took the accept and is closing).
        if (!accepted && seen.found && seen.names.length > 0 && !sameNames(seen.names, names)) {
          left = true;
          return true;
        }
        // Only into the chooser: once it has gone the keys would reach the main window.
        if (sameNames(seen.selected, names)) accepted = keysInto(id, "Return") || accepted;
        else keysInto(id, "ctrl+a");
        return null;
      }, `the picker "${title}" to accept every one of ${JSON.stringify(names)}`, 30000);
    } catch (error) {
      throw new Error(`${error.message}; ${describe()}`);
    }
    if (!left) return;
    if (attempt === 4) throw new Error(`the picker "${title}" left ${folder}; ${describe()}`);
    console.error(`the picker "${title}" left ${folder}; ${describe()}; typing the folder again`);
  }
}

// Saves a screenshot into e2e/artifacts once the window is painted (painting lags the DOM).
export async function saveScreenshot(driver, name) {
  let png;
  await waitFor(async () => {
    png = await driver.screenshot();
    return distinctColours(decodePng(png)) > 20 ? true : null;
  }, "the page to be painted");
  mkdirSync(artifacts, { recursive: true });
  writeFileSync(join(artifacts, name), png);
}

// How long the driver may take to start the application and open its session on a loaded machine.
const SessionStartMs = 120_000;

export class Driver {
  constructor(child, port) {
    this.child = child;
    this.base = `http://127.0.0.1:${port}`;
    this.output = "";
    this.session = null;
    this.binary = null;
    this.stopped = false;
    this.reportedOutput = null;
    const keep = (d) => {
      this.output += d.toString();
      if (this.output.length > 2 * OutputKept) this.output = this.output.slice(-OutputKept);
    };
    child.stdout.on("data", keep);
    child.stderr.on("data", keep);
    drivers.add(this);
  }

  // How the application started last is doing, from the watcher's lines: "the application is running",
  // "the application died by signal SIGTRAP", "the application exited with code 1".
  applicationState() {
    if (!this.binary) return "no application was started";
    const marks = this.watchMarks();
    const last = marks.at(-1);
    const pid = this.applicationPid();
    const name = `${basename(this.binary)}${pid ? ` (pid ${pid})` : ""}`;
    const byTest = this.stopped && !this.endedBeforeStop ? " after the test stopped it" : "";
    if (last === undefined) return `${name}: no start was seen`;
    if (last.startsWith("died by signal ") || last.startsWith("exited with code ")) return `${name}: the application ${last}${byTest}`;
    if (last.startsWith("could not start")) return `${name}: ${last}`;
    if (pid && processRunning(Number(pid))) return `${name}: the application is running`;
    return `${name}: the application is gone${byTest}`;
  }

  // The process id of the application started last, from the watcher's lines; undefined before.
  applicationPid() {
    const started = [...this.watchMarks()].reverse().find((m) => m.startsWith("started pid "));
    const pid = /^started pid (\d+)$/.exec(started ?? "")?.[1];
    return pid ? Number(pid) : undefined;
  }

  // The watcher's lines, without their mark.
  watchMarks() {
    return this.output.split("\n").filter((line) => line.startsWith(WatchMark)).map((line) => line.slice(WatchMark.length).trim());
  }

  // What a failed case prints: the application's state and the last lines of the output the driver
  // collected, the application's standard error among them.
  failureReport(testName) {
    const header = `\n--- "${testName}" failed; ${this.applicationState()}\n`;
    if (this.reportedOutput === this.output) return `${header}--- no output since the last report\n`;
    this.reportedOutput = this.output;
    const lines = this.output.trimEnd().split("\n").slice(-ReportLines);
    return `${header}--- the last ${lines.length} lines of the driver's and the application's output:\n${lines.join("\n")}\n---\n`;
  }

  // `accessibility: true` keeps the application's accessibility bridge, for a test that reads a native
  // window's widgets (chooserList); the others go without it.
  static async start({ accessibility = false } = {}) {
    const port = await freePort();
    const env = { ...process.env, NO_AT_BRIDGE: "1" };
    if (accessibility) delete env.NO_AT_BRIDGE;
    // A process group of its own: the application the driver starts joins it, so stop() can end both.
    const child = spawn("WebKitWebDriver", [`--port=${port}`], {
      stdio: ["ignore", "pipe", "pipe"],
      env,
      detached: true,
    });
    const driver = new Driver(child, port);
    await waitFor(async () => (await fetch(`${driver.base}/status`)).ok, "WebKitWebDriver to listen");
    return driver;
  }

  async request(method, path, body, { timeoutMs } = {}) {
    const response = await fetch(`${this.base}${path}`, {
      method,
      headers: { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: timeoutMs === undefined ? undefined : AbortSignal.timeout(timeoutMs),
    });
    const json = await response.json();
    if (!response.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json.value)}`);
    return json.value;
  }

  // `settleUpdateCheck: false` for a test that serves the update check itself.
  // The application runs under the watcher, which says on its standard error how it ended.
  async newSession(binary, args, { settleUpdateCheck = true } = {}) {
    this.binary = binary;
    // The test launcher can start that check sooner than the application's few seconds, which every
    // launch would otherwise wait out below.
    if (settleUpdateCheck && basename(binary) === "movuna_test_launcher") {
      args = [...args, `--background-update-check-delay-ms=${LauncherUpdateCheckDelayMs}`];
    }
    // A start that never reaches the driver ends here with what the application wrote, not after the
    // five minutes the HTTP client would wait for an answer.
    let value;
    try {
      value = await this.request(
        "POST",
        "/session",
        { capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: process.execPath, args: [appWatch, binary, ...args] } } } },
        { timeoutMs: SessionStartMs },
      );
    } catch (error) {
      throw new Error(`${error.message}${this.failureReport(`starting ${basename(binary)}`)}`, { cause: error });
    }
    this.session = value.sessionId;
    if (settleUpdateCheck && args.includes("--allow-webdriver-automation")) await this.settleUpdateCheck();
    return value;
  }

  // The main window checks for updates on its own a few seconds after start, and its outcome becomes
  // the status line. Letting it land (the page's mark, then its text on the status line) before a test
  // acts keeps it from replacing that test's status later. A window that never shows costs the budget.
  async settleUpdateCheck(budgetMs = 15000) {
    const until = Date.now() + budgetMs;
    while (Date.now() < until) {
      try {
        const checked = await this.sessionRequest("POST", "/execute/sync", {
          script: "return performance.getEntriesByName('movuna:update-checked').length > 0",
          args: [],
        });
        if (checked) {
          // Only the status line is read: the whole state of a large library, fetched, parsed and
          // turned back into text inside the page, would add some hundreds of MB to the web process
          // that every measurement of it then counts.
          const answer = await this.invoke("load_app_state", {}, { members: ["statusText"] });
          const text = answer?.ok === true ? answer.value?.statusText ?? "" : "";
          if (text === "" || (await this.statusLine()) === text) return;
        }
      } catch {
        // the page is not there yet
      }
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
  }

  sessionRequest(method, path, body) {
    return this.request(method, `/session/${this.session}${path}`, body);
  }

  async find(css) {
    const value = await this.sessionRequest("POST", "/element", { using: "css selector", value: css });
    return Object.values(value)[0];
  }

  // Puts `value` in a text field as one input event, the way React hears typing (WebDriver's typing drops
  // Chinese characters now and then). The event goes out from a timer task of the page's own: dispatched
  // inside the WebDriver script, the page's queued microtasks ran between the event's listeners, and a
  // React render among them put the field's old value back before React's listener saw the change. A
  // value that does not stay in the field is put in again.
  async fill(element, value) {
    await waitFor(async () => {
      const held = await this.sessionRequest("POST", "/execute/async", {
        script: `const [field, value, done] = arguments;
          setTimeout(() => {
            const proto = field instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
            Object.getOwnPropertyDescriptor(proto, "value").set.call(field, value);
            field.dispatchEvent(new Event("input", { bubbles: true }));
            setTimeout(() => done(field.value === value), 0);
          }, 0);`,
        args: [{ "element-6066-11e4-a52e-4f735466cecf": element }, value],
      });
      if (held) return true;
      throw new Error(`the field did not keep ${JSON.stringify(value)}`);
    }, "the field to take its value");
  }

  // One command through the page's bridge; answers the envelope {ok, value}. With `members`, a large
  // answer brings only those top-level members, as the page's own calls that read a few of them do.
  async invoke(cmd, args = {}, { members } = {}) {
    const answer = await this.sessionRequest("POST", "/execute/async", {
      script: `const [cmd, args, members, done] = arguments;
        // The back end reads the members right after the held answer's name, as the bridge sends them.
        const message = members ? { base: "", only: members, kind: "invoke", cmd, args } : { kind: "invoke", cmd, args };
        Promise.resolve(window.webkit.messageHandlers.movuna.postMessage(JSON.stringify(message)))
          .then(async (r) => {
            // A large answer is fetched from where its envelope names, as the bridge does.
            const envelope = JSON.parse(r);
            if (typeof envelope.fetch !== "string") return r;
            const response = await fetch(envelope.fetch, { cache: "no-store" });
            if (!response.ok) return JSON.stringify({ ok: false, value: "fetch " + response.status });
            const value = envelope.only === true ? JSON.parse("{" + (await response.text()) + "}") : await response.json();
            return JSON.stringify({ ok: true, value });
          })
          .then((r) => done(r), (e) => done(JSON.stringify({ ok: false, value: String(e) })));`,
      args: [cmd, args, members ?? null],
    });
    return typeof answer === "string" ? JSON.parse(answer) : answer;
  }

  // The command's answer; a refusal fails the test with the command's name and sentence.
  async invokeOk(cmd, args = {}) {
    const envelope = await this.invoke(cmd, args);
    if (envelope?.ok !== true) throw new Error(`${cmd}: ${JSON.stringify(envelope?.value)}`);
    return envelope.value;
  }

  // Has the page fetch the state now, as the back end's notice of a saved change has it do: a state.json
  // the test wrote itself is otherwise seen on the page's poll, up to 15 s later.
  askPageForState() {
    return this.sessionRequest("POST", "/execute/sync", {
      script: `window.__movunaReceiveEvent("movuna-runtime-state-changed", { revision: Number.MAX_SAFE_INTEGER });`,
      args: [],
    });
  }

  // The main window's status line.
  async statusLine() {
    return this.text(await this.find('[data-testid="status-line"]'));
  }

  // The text of one part of a task center row ("" when the row is not built).
  rowText(taskId, part) {
    return this.sessionRequest("POST", "/execute/sync", {
      script: "const e = document.querySelector(arguments[0]); return e ? e.textContent : '';",
      args: [`[data-task-id="${taskId}"] [data-testid="${part}"]`],
    });
  }

  // Clicks the button of a task center row once the row shows it.
  async clickRowButton(taskId, label) {
    const button = await waitFor(
      () => this.findXPath(`//div[@data-task-id='${taskId}']//button[normalize-space(.)='${label}']`),
      `the row's "${label}"`,
    );
    await this.click(button);
  }

  // Types the text into the task center's box and adds its links.
  async pasteLinks(text) {
    await this.sendKeys(await this.find('[data-testid="task-paste"]'), text);
    await this.click(await waitFor(() => this.findButton("加入下载"), 'the button "加入下载"'));
  }

  async findXPath(xpath) {
    const value = await this.sessionRequest("POST", "/element", { using: "xpath", value: xpath });
    return Object.values(value)[0];
  }

  // The button whose visible text is exactly `label` (the first one in document order).
  findButton(label) {
    return this.findXPath(`//button[normalize-space(.)='${label}']`);
  }

  title() {
    return this.sessionRequest("GET", "/title");
  }

  sendKeys(element, text) {
    return this.sessionRequest("POST", `/element/${element}/value`, { text });
  }

  // The page's confirm, prompt and alert dialogs.
  alertText() {
    return this.sessionRequest("GET", "/alert/text");
  }

  acceptAlert() {
    return this.sessionRequest("POST", "/alert/accept", {});
  }

  dismissAlert() {
    return this.sessionRequest("POST", "/alert/dismiss", {});
  }

  sendAlertText(text) {
    return this.sessionRequest("POST", "/alert/text", { text });
  }

  text(element) {
    return this.sessionRequest("GET", `/element/${element}/text`);
  }

  attribute(element, name) {
    return this.sessionRequest("GET", `/element/${element}/attribute/${name}`);
  }

  click(element) {
    return this.sessionRequest("POST", `/element/${element}/click`, {});
  }

  // A double click dispatched in the page: in a WebKitWebDriver session the second press of an X
  // double click loses its release after the first has redrawn the element.
  doubleClickInPage(element) {
    return this.sessionRequest("POST", "/execute/sync", {
      script: `const target = arguments[0];
        target.scrollIntoView({ block: "center", inline: "center" });
        const box = target.getBoundingClientRect();
        const at = { bubbles: true, cancelable: true, clientX: box.left + 4, clientY: box.top + box.height / 2 };
        for (const detail of [1, 2]) for (const type of ["mousedown", "mouseup", "click"]) target.dispatchEvent(new MouseEvent(type, { ...at, detail }));
        target.dispatchEvent(new MouseEvent("dblclick", { ...at, detail: 2 }));`,
      args: [{ "element-6066-11e4-a52e-4f735466cecf": element }],
    });
  }

  async screenshot() {
    return Buffer.from(await this.sessionRequest("GET", "/screenshot"), "base64");
  }

  async stop() {
    this.endedBeforeStop = /^(died by signal|exited with code) /.test(this.watchMarks().at(-1) ?? "");
    this.stopped = true;
    if (this.session) {
      await this.request("DELETE", `/session/${this.session}`).catch(() => undefined);
      this.session = null;
    }
    // Closing the session only hides the main window (it closes to the tray), so the application is
    // asked to quit: TERM, which runs its safe exit. It goes to the application alone first, so that
    // WebKit ends its own helper processes; one killed by a signal to the whole group while WebKit is
    // still starting it makes WebKit abort. Then the group, whose pipes close once all of it is gone.
    const pid = this.applicationPid();
    if (pid !== undefined && processRunning(pid)) {
      try {
        process.kill(pid, "SIGTERM");
        await waitFor(() => !processRunning(pid), "the application to end its safe exit", 15000);
      } catch {
        // gone already, or stuck: the group's signals below end it
      }
    }
    const group = -this.child.pid;
    const signal = (name) => {
      try {
        process.kill(group, name);
      } catch {
        // already gone
      }
    };
    signal("SIGTERM");
    await new Promise((resolve) => {
      if (this.child.stdout.closed && this.child.exitCode !== null) return resolve();
      const timer = setTimeout(() => {
        signal("SIGKILL");
        resolve();
      }, 10000);
      this.child.once("close", () => {
        clearTimeout(timer);
        resolve();
      });
    });
    // An application that crashed on the way out leaves the cases passed; it is said all the same.
    const state = this.applicationState();
    if (/died by signal (?!SIGTERM|SIGKILL)|exited with code (?!0\b)/.test(state)) {
      process.stderr.write(this.failureReport("stopping the application").replace(" failed;", " did not end cleanly;"));
    }
  }
}
