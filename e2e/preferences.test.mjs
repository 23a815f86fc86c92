// The preferences window in the real application: Ctrl+, opens it from the main window, every section
// of the side bar shows its screen, "abc" typed into the clipboard interval saves 1, and closing with
// unsaved edits asks first; "修复下载工具" installs yt-dlp and the verified FFmpeg pair from a loopback
// https server (the test launcher passes its CA, the yt-dlp address and an FFmpeg manifest computed from
// Debian's own programs) into <root>/bin. The Markdown section saves its folder under both keys, and a
// window manager's close (sent by e2e/wm-close.c, as Xvfb runs no window manager) asks like 关闭 does,
// and so does the main window before it replaces the open library.
// One launched application serves every case.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer as createHttpsServer } from "node:https";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, test } from "node:test";
import { launcherPath } from "./speech.mjs";
import { Driver, dropProxyEnvironment, readJson, saveScreenshot, waitFor } from "./webdriver.mjs";
import { writeOpenLibraryState } from "./record-library.mjs";

const app = process.env.MOVUNA_APP;
const home = mkdtempSync(join(tmpdir(), "movuna-e2e-prefs-"));
const root = join(home, "data");
const library = join(root, "lib");
let driver;
let mainHandle;
let prefsHandle;
let toolServer;
const wmClose = join(home, "wm-close");

// What the tool server serves: Debian's ffmpeg and ffprobe, and Debian's yt-dlp script padded with a
// comment to the installer's 1,000,000-byte minimum, with the checksum list of its release.
const served = new Map();
const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");

function startToolServer(certificate, key) {
  const ytdlp = readFileSync("/usr/bin/yt-dlp");
  const padding = Buffer.from(`\n#${"x".repeat(1000000 - ytdlp.length - 3)}\n`);
  served.set("/release/yt-dlp_linux", Buffer.concat([ytdlp, padding]));
  served.set("/release/SHA2-256SUMS", Buffer.from(`${sha256(served.get("/release/yt-dlp_linux"))}  yt-dlp_linux\n`));
  served.set("/ffmpeg", readFileSync("/usr/bin/ffmpeg"));
  served.set("/ffprobe", readFileSync("/usr/bin/ffprobe"));
  const server = createHttpsServer({ key: readFileSync(key), cert: readFileSync(certificate) }, (request, response) => {
    const body = served.get(request.url);
    response.writeHead(body ? 200 : 404, { "Content-Type": "application/octet-stream", "Content-Length": body ? body.length : 0 });
    response.end(body);
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

function toolManifest(origin) {
  const tool = (name) => ({ name, fileName: name, url: `${origin}/${name}`, sha256: sha256(served.get(`/${name}`)), bytes: served.get(`/${name}`).length });
  const arch = { x64: "x86_64", arm64: "aarch64" }[process.arch] ?? process.arch;
  return { schemaVersion: 1, upstreamVersion: "7.1", buildRelease: "e2e", artifacts: [{ os: "linux", arch, tools: [tool("ffmpeg"), tool("ffprobe")] }] };
}

dropProxyEnvironment();

const readState = () => readJson(join(root, "state.json"));

function textOf(css) {
  return driver.sessionRequest("POST", "/execute/sync", {
    script: "const el = document.querySelector(arguments[0]); return el ? el.textContent : null;",
    args: [css],
  });
}

function prefsWindowId() {
  return execFileSync("xdotool", ["search", "--onlyvisible", "--name", "^偏好设置$"], { encoding: "utf8" }).split("\n")[0];
}

function prefsVisible() {
  try {
    return execFileSync("xdotool", ["search", "--onlyvisible", "--name", "^偏好设置$"], { encoding: "utf8" }).trim() !== "";
  } catch {
    return false; // xdotool answers no match with status 1
  }
}

before(async () => {
  writeOpenLibraryState(root, library, {
    // A tools folder of the user's own, so that what the repair installs into <root>/bin counts as managed.
    settings: { clipboardPollSeconds: 4, toolsDir: join(home, "own-tools") },
  });
  Object.assign(process.env, { HOME: home, MOVUNA_USER_DATA_ROOT: root, XDG_DATA_HOME: join(home, "xdg-data"), XDG_CACHE_HOME: join(home, "xdg-cache") });
  const certificate = join(home, "tools.pem");
  const key = join(home, "tools.key");
  execFileSync("openssl", ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key,
    "-out", certificate, "-days", "2", "-subj", "/CN=movuna-e2e-tools", "-addext", "subjectAltName=IP:127.0.0.1",
    "-addext", "basicConstraints=critical,CA:TRUE"], { stdio: "ignore" });
  execFileSync("cc", ["-o", wmClose, join(dirname(fileURLToPath(import.meta.url)), "wm-close.c"), "-lX11"]);
  toolServer = await startToolServer(certificate, key);
  const origin = `https://127.0.0.1:${toolServer.address().port}`;
  writeFileSync(join(home, "ffmpeg-manifest.json"), JSON.stringify(toolManifest(origin)));
  driver = await Driver.start();
  await driver.newSession(launcherPath(app), ["--allow-webdriver-automation", `--browser-ca-file=${certificate}`,
    `--ytdlp-address=${origin}/release/yt-dlp_linux`, `--ffmpeg-manifest=${join(home, "ffmpeg-manifest.json")}`]);
  await waitFor(async () => (await driver.title()).startsWith("Movuna - lib - "), "the page title");
  mainHandle = await driver.sessionRequest("GET", "/window");
});

after(async () => {
  await driver?.stop();
  toolServer?.close();
  rmSync(home, { recursive: true, force: true });
});

test("Ctrl+, opens the preferences window and every section shows its screen", async () => {
  const main = execFileSync("xdotool", ["search", "--onlyvisible", "--name", "^Movuna - lib"], { encoding: "utf8" }).split("\n")[0];
  execFileSync("xdotool", ["windowfocus", "--sync", main]);
  execFileSync("xdotool", ["key", "--clearmodifiers", "ctrl+comma"]);
  prefsHandle = await waitFor(async () => (await driver.sessionRequest("GET", "/window/handles")).find((h) => h !== mainHandle),
    "the preferences window");
  await driver.sessionRequest("POST", "/window", { handle: prefsHandle });
  await waitFor(() => driver.find("[data-testid='prefs-section-general'][aria-current='page']"), "the 常规 section");
  assert.equal(await driver.title(), "偏好设置");

  const expected = [
    ["general", "界面与输出"],
    ["download", "基础下载"],
    ["grouping", "默认分组与排序"],
    ["markdown", "Markdown"],
    ["aiAssistant", "DeepSeek 连接"],
    ["creator", "主页识别来源"],
    ["transcription", "默认语音转写方式"],
    ["advanced", "日志与调试"],
  ];
  for (const [id, marker] of expected) {
    await driver.click(await driver.find(`[data-testid='prefs-section-${id}']`));
    await waitFor(async () => (await textOf(".prefs__content"))?.includes(marker), `the ${id} section`);
    if (id === "download") {
      // The diagnostics panel answers with the tools of this machine.
      await waitFor(async () => (await textOf("[data-testid='tools-message']")) === "工具状态已刷新", "the tool diagnostics", 60000);
      await saveScreenshot(driver, "preferences-download.png");
    }
    if (id === "general" || id === "advanced" || id === "grouping") await saveScreenshot(driver, `preferences-${id}.png`);
  }
});

test("修复下载工具 installs yt-dlp and the verified FFmpeg pair into <root>/bin and the cards say managed", async () => {
  await driver.click(await driver.find("[data-testid='prefs-section-download']"));
  await waitFor(async () => (await textOf("[data-testid='tools-message']")) === "工具状态已刷新", "the tool diagnostics", 60000);
  await driver.click(await driver.findButton("修复下载工具"));
  const message = await waitFor(async () => {
    const shown = await textOf("[data-testid='tools-message']");
    return shown !== "工具状态已刷新" && shown !== "正在下载并校验下载工具…" ? shown : null;
  }, "the repair", 120000);
  assert.equal(message, "已完成工具修复");
  for (const [slot, file, path] of [["ytDlp", "yt-dlp", "/release/yt-dlp_linux"], ["ffmpeg", "ffmpeg", "/ffmpeg"], ["ffprobe", "ffprobe", "/ffprobe"]]) {
    assert.equal(await textOf(`[data-testid='tool-source-${slot}']`), "来源：managed", slot);
    assert.ok(readFileSync(join(root, "bin", file)).equals(served.get(path)), `${file} in <root>/bin is the served file`);
  }
  const card = await driver.find("[data-testid='tool-card-ffmpeg']");
  await driver.sessionRequest("POST", "/execute/sync", { script: "arguments[0].scrollIntoView({ block: 'center' });", args: [{ "element-6066-11e4-a52e-4f735466cecf": card }] });
  await saveScreenshot(driver, "preferences-tools-repaired.png");
});

test("abc typed into the clipboard interval saves 1", async () => {
  await driver.click(await driver.find("[data-testid='prefs-section-download']"));
  const field = await waitFor(() => driver.find("input[aria-label='剪贴板检测间隔（秒）']"), "the interval field");
  await driver.sessionRequest("POST", `/element/${field}/clear`, {});
  await driver.sendKeys(field, "abc");
  assert.match(await textOf("[data-testid='prefs-dirty']"), /^未保存修改 · 修订 \d+$/);
  await driver.click(await driver.findButton("保存"));
  await waitFor(async () => readState()?.settings?.clipboardPollSeconds === 1, "the saved interval");
  await waitFor(async () => (await textOf("[data-testid='prefs-dirty']")) === null, "a clean working copy");
});

test("the Markdown section saves the export folder under both keys with its switches", async () => {
  await driver.click(await driver.find("[data-testid='prefs-section-markdown']"));
  const field = await waitFor(() => driver.find("input[aria-label='Markdown 导出目录']"), "the folder field");
  await driver.sessionRequest("POST", `/element/${field}/clear`, {});
  await driver.sendKeys(field, join(home, "笔记"));
  await driver.click(await driver.find("button[aria-label='导出发布文案']"));
  const rule = await driver.find("input[aria-label='导出子目录规则']");
  await driver.sessionRequest("POST", `/element/${rule}/clear`, {});
  await driver.sendKeys(rule, "素材/{{平台}}");
  await saveScreenshot(driver, "preferences-markdown.png");
  await driver.click(await driver.findButton("保存"));
  await waitFor(async () => readState()?.settings?.markdownExportSubdirRule === "素材/{{平台}}", "the saved Markdown settings");
  const saved = readState().settings;
  assert.deepEqual(
    [saved.markdownExportFolderPath, saved.markdownExportDir, saved.markdownExportIncludePublishText, saved.markdownExportIncludeCoverImage],
    [join(home, "笔记"), join(home, "笔记"), false, true],
  );
  await waitFor(async () => (await textOf("[data-testid='prefs-dirty']")) === null, "a clean working copy");
});

test("closing with unsaved edits asks, and a confirmed close hides the window", async () => {
  await driver.click(await driver.find("[data-testid='prefs-section-general']"));
  await driver.click(await waitFor(() => driver.find("button[aria-label='重复弹窗']"), "a toggle"));
  await driver.click(await driver.find("button[aria-label='关闭偏好设置']"));
  assert.equal(await waitFor(() => driver.alertText(), "the close question"), "设置中还有未保存修改，确定关闭并丢弃这些修改吗？");
  await driver.dismissAlert();
  assert.match(await textOf("[data-testid='prefs-dirty']"), /^未保存修改 · 修订 \d+$/);
  await saveScreenshot(driver, "preferences-dirty.png");
  await driver.click(await driver.find("button[aria-label='关闭偏好设置']"));
  await waitFor(() => driver.alertText(), "the close question again");
  await driver.acceptAlert();
  await waitFor(() => !prefsVisible(), "the hidden preferences window");
  assert.equal(readState()?.settings?.repeatLinkPromptEnabled ?? true, true);
});

test("the window manager's close asks about unsaved edits too", async () => {
  // Brought back from the tray-less hidden state by the shortcut again.
  const main = execFileSync("xdotool", ["search", "--onlyvisible", "--name", "^Movuna - lib"], { encoding: "utf8" }).split("\n")[0];
  execFileSync("xdotool", ["windowfocus", "--sync", main]);
  execFileSync("xdotool", ["key", "--clearmodifiers", "ctrl+comma"]);
  await waitFor(() => prefsVisible(), "the preferences window again");
  await driver.sessionRequest("POST", "/window", { handle: prefsHandle });
  await driver.click(await driver.find("[data-testid='prefs-section-general']"));
  const stored = readState().settings.allowAddTypeOnPick;
  await driver.click(await waitFor(() => driver.find("button[aria-label='选择类型时可新增']"), "a toggle"));
  execFileSync(wmClose, [prefsWindowId()]);
  assert.equal(await waitFor(() => driver.alertText(), "the close question"), "设置中还有未保存修改，确定关闭并丢弃这些修改吗？");
  await driver.dismissAlert();
  assert.ok(prefsVisible(), "declining keeps the window");
  assert.match(await textOf("[data-testid='prefs-dirty']"), /^未保存修改 · 修订 \d+$/);
  await saveScreenshot(driver, "preferences-wm-close-declined.png");
  execFileSync(wmClose, [prefsWindowId()]);
  await waitFor(() => driver.alertText(), "the close question again");
  await driver.acceptAlert();
  await waitFor(() => !prefsVisible(), "the hidden preferences window");
  assert.equal(readState().settings.allowAddTypeOnPick, stored, "nothing was saved");
});

test("opening another library file from the main window asks about the preferences' unsaved edits first", async () => {
  const main = execFileSync("xdotool", ["search", "--onlyvisible", "--name", "^Movuna - lib"], { encoding: "utf8" }).split("\n")[0];
  execFileSync("xdotool", ["windowfocus", "--sync", main]);
  execFileSync("xdotool", ["key", "--clearmodifiers", "ctrl+comma"]);
  await waitFor(() => prefsVisible(), "the preferences window again");
  await driver.sessionRequest("POST", "/window", { handle: prefsHandle });
  await driver.click(await waitFor(() => driver.find("button[aria-label='重复弹窗']"), "a toggle"));
  await waitFor(() => driver.find("[data-testid='prefs-dirty']"), "the unsaved mark");
  await driver.sessionRequest("POST", "/window", { handle: mainHandle });
  const question = "设置中还有未保存修改。是否丢弃修改并继续新建 Movuna 文件？";
  await driver.click(await waitFor(() => driver.findButton("＋ 新建 Movuna 文件"), "the new file button"));
  assert.equal(await waitFor(() => driver.alertText(), "the preferences question"), question);
  await driver.dismissAlert();
  await driver.click(await driver.findButton("＋ 新建 Movuna 文件"));
  assert.equal(await waitFor(() => driver.alertText(), "the preferences question again"), question);
  await driver.acceptAlert();
  // Going on: the file's name is asked next; cancelling it leaves the library as it was.
  await waitFor(async () => ((await driver.alertText()).startsWith("在“lib”中创建一个空白 Movuna 文件。") ? true : null), "the name prompt");
  await driver.dismissAlert();
  await driver.sessionRequest("POST", "/window", { handle: prefsHandle });
  await waitFor(async () => (await textOf("[data-testid='prefs-dirty']")) === null, "the preferences edits dropped");
  await saveScreenshot(driver, "preferences-discarded-by-switch.png");
  await driver.sessionRequest("POST", "/window", { handle: mainHandle });
});

test("the window manager's close of the main window only hides it", async (t) => {
  const visibleMain = () => {
    try {
      return execFileSync("xdotool", ["search", "--onlyvisible", "--name", "^Movuna - lib"], { encoding: "utf8" }).split("\n")[0];
    } catch {
      return ""; // no match
    }
  };
  execFileSync(wmClose, [visibleMain()]);
  await waitFor(() => visibleMain() === "", "the hidden main window");
  // Still running: the page answers.
  assert.match(await driver.title(), /^Movuna - lib - /);
  t.diagnostic(`status text after hiding: ${readState()?.statusText}`);
});
