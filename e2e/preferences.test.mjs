// The preferences window in the real application: Ctrl+, opens it from the main window, every section
// of the side bar shows its screen, "abc" typed into the clipboard interval saves 1, and closing with
// unsaved edits asks first. One launched application serves every case.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { Driver, dropProxyEnvironment, readJson, saveScreenshot, waitFor } from "./webdriver.mjs";

const app = process.env.MOVUNA_APP;
const home = mkdtempSync(join(tmpdir(), "movuna-e2e-prefs-"));
const root = join(home, "data");
const library = join(root, "lib");
let driver;
let mainHandle;
let prefsHandle;

dropProxyEnvironment();

const readState = () => readJson(join(root, "state.json"));

function textOf(css) {
  return driver.sessionRequest("POST", "/execute/sync", {
    script: "const el = document.querySelector(arguments[0]); return el ? el.textContent : null;",
    args: [css],
  });
}

function prefsVisible() {
  try {
    return execFileSync("xdotool", ["search", "--onlyvisible", "--name", "^偏好设置$"], { encoding: "utf8" }).trim() !== "";
  } catch {
    return false; // xdotool answers no match with status 1
  }
}

before(async () => {
  mkdirSync(library, { recursive: true });
  writeFileSync(join(library, "lib.mvlb"), "{}");
  writeFileSync(join(root, "state.json"), JSON.stringify({
    activeLibrary: { displayName: "lib", rootPath: library, databasePath: join(library, "lib.mvlb"), statusText: "已打开", readOnly: false },
    settings: { clipboardPollSeconds: 4 },
  }));
  Object.assign(process.env, { HOME: home, MOVUNA_USER_DATA_ROOT: root, XDG_DATA_HOME: join(home, "xdg-data"), XDG_CACHE_HOME: join(home, "xdg-cache") });
  driver = await Driver.start();
  await driver.newSession(app, ["--allow-webdriver-automation"]);
  await waitFor(async () => (await driver.title()).startsWith("Movuna - lib - "), "the page title");
  mainHandle = await driver.sessionRequest("GET", "/window");
});

after(async () => {
  await driver?.stop();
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
