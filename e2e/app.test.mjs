// Starts the real application under WebKitWebDriver (inside Xvfb, see scripts/test) and drives its
// main window like a person would.

import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { decodePng, distinctColours } from "./png.mjs";
import { Driver, waitFor } from "./webdriver.mjs";

const app = process.env.MOVUNA_APP;
const artifacts = join(dirname(fileURLToPath(import.meta.url)), "artifacts");
let driver;

// The application keeps its state in a folder of this run's own, never in the tester's real one.
const root = mkdtempSync(join(tmpdir(), "movuna-e2e-"));

before(async () => {
  assert.ok(app, "MOVUNA_APP must name the built application");
  process.env.MOVUNA_USER_DATA_ROOT = root;
  driver = await Driver.start();
  await driver.newSession(app, ["--allow-webdriver-automation"]);
});

after(async () => {
  await driver?.stop();
  rmSync(root, { recursive: true, force: true });
});

test("the main window shows the embedded page", async () => {
  const title = await waitFor(async () => {
    const t = await driver.title();
    return t === "Movuna - 未打开视频库" ? t : null;
  }, "the page title");
  assert.equal(title, "Movuna - 未打开视频库");
  const url = await driver.sessionRequest("GET", "/url");
  assert.equal(url, "movuna-app://localhost/index.html");
  const heading = await waitFor(() => driver.find("h1"), "the heading");
  assert.equal(await driver.text(heading), "Movuna");
});

test("a screenshot of the window shows the painted page", async () => {
  // Painting lags the DOM: an early capture shows only the background. Text brings anti-aliased
  // shades, so a painted page has many colours where an empty one has one or two.
  let png;
  const colours = await waitFor(async () => {
    png = await driver.screenshot();
    const image = decodePng(png);
    assert.ok(image.width >= 1080 && image.height >= 760, `window is ${image.width}x${image.height}`);
    const count = distinctColours(image);
    return count > 20 ? count : null;
  }, "the page to be painted");
  mkdirSync(artifacts, { recursive: true });
  writeFileSync(join(artifacts, "main-window.png"), png);
  assert.ok(colours > 20);
});
