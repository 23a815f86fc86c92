// The in-app browser in the real windows. Fake Douyin and Bilibili pages are served over https on
// loopback behind a CONNECT proxy; the test launcher points the browser's web context at that proxy and
// trusts the test certificate for the platform hosts. The toolbar sits in a closed shadow root, so it is
// reached as a keyboard user reaches it (Tab from the page's last control, typing, Enter) and looked at
// in screenshots. One application serves every case; they run in order and build on each other.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer as createHttpsServer } from "node:https";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, test } from "node:test";
import { browserArguments, browserWindows, Keys, makeSiteCertificate, pressKeys, sitePage, startProxy, toolbarStop } from "./browser-sites.mjs";
import { decodePng } from "./png.mjs";
import { writeLibrary } from "./record-library.mjs";
import { launcherPath } from "./speech.mjs";
import { Driver, dropProxyEnvironment, freePort, readJson, saveScreenshot, waitFor } from "./webdriver.mjs";

const app = process.env.MOVUNA_APP;
const root = mkdtempSync(join(tmpdir(), "movuna-e2e-browser-"));
const dataRoot = join(root, "data");
const browserStatePath = join(dataRoot, "Browser", "state-v1.json");
const DouyinHome = "https://www.douyin.com/";
const VideoPage = "https://www.douyin.com/video/7300000000000000001";
const BilibiliPage = "https://www.bilibili.com/video/BV1e2e411c7mD";
const ForeignPage = "https://www.example.org/elsewhere";
const ForeignRefusal = "内置浏览器只允许访问支持平台的官方页面：抖音、视频号、小红书、哔哩哔哩、快手、YouTube 和小鹅通";
const ClosedText = "内置浏览器已关闭，登录数据仍保存在 Movuna 数据目录";
// An allowed site whose tunnel the proxy sends to a closed loopback port until the retry case opens it.
const UnreachablePage = "https://www.kuaishou.com/short-video/3xunreachable";
const proxyRoutes = {};

let driver;
let site;
let proxy;
let clip;
let mainHandle;
let browserHandle;
// Every request the sites answered, as "host/path". (A CONNECT alone proves nothing: the engine may
// open a connection to a link's host before the navigation is refused.)
const requested = [];

dropProxyEnvironment();

const page = sitePage;

const pages = {
  "www.douyin.com/": page("抖音测试首页", `<p><a id="away" href="${ForeignPage}">外部网站</a></p>`),
  "www.douyin.com/video/7300000000000000001": page("抖音测试作品",
    `<video id="player" muted playsinline width="320" height="240"></video>
     <button id="play" onclick="const v = document.getElementById('player'); v.src = '/media/clip.mp4'; v.play().catch(() => {});">播放</button>`),
  "www.bilibili.com/video/BV1e2e411c7mD": page("哔哩哔哩测试视频", "<p>测试页面</p>"),
  "www.example.org/elsewhere": page("外部网站", "<p>不应打开</p>"),
  "www.kuaishou.com/short-video/3xunreachable": page("快手测试作品", "<p>重试后打开</p>"),
};

function serve(request, response) {
  const host = String(request.headers.host ?? "").replace(/:\d+$/, "");
  const path = request.url.replace(/\?.*$/, "");
  requested.push(`${host}${path}`);
  if (path === "/media/clip.mp4") {
    response.writeHead(200, { "content-type": "video/mp4", "content-length": clip.length });
    return response.end(clip);
  }
  const html = pages[`${host}${path}`];
  if (html === undefined) {
    response.writeHead(404);
    return response.end();
  }
  response.writeHead(200, { "content-type": "text/html; charset=utf-8" });
  response.end(html);
}

function invoke(cmd, args = {}) {
  return driver.invokeOk(cmd, args);
}

const { useWindow, browserStatus, waitForStatus } = browserWindows({
  driver: () => driver,
  main: () => mainHandle,
  browser: () => browserHandle,
});

const element = (id) => ({ "element-6066-11e4-a52e-4f735466cecf": id });
const artifacts = join(dirname(fileURLToPath(import.meta.url)), "artifacts");

const currentUrl = () => driver.sessionRequest("GET", "/url");

function script(source, args = []) {
  return driver.sessionRequest("POST", "/execute/sync", { script: source, args });
}

function asyncScript(source, args = []) {
  return driver.sessionRequest("POST", "/execute/async", { script: source, args });
}

function keys(sequence) {
  return pressKeys(driver, sequence);
}

// Focuses the toolbar control `name` from the page's last control.
async function focusToolbar(name, tabs, customBookmark) {
  await script("document.getElementById('last').focus();");
  await keys(Array(toolbarStop(name, tabs, customBookmark)).fill(Keys.tab));
}

async function pressToolbar(name, tabs, customBookmark) {
  await focusToolbar(name, tabs, customBookmark);
  await keys([Keys.enter]).catch((error) => {
    // "关闭" takes the window away before the key is released.
    if (!(name === "关闭" && /no such window/.test(String(error)))) throw error;
  });
}

// Types an address into the toolbar's address box and sends it.
async function typeAddress(address, tabs) {
  await focusToolbar("地址", tabs);
  await keys([[Keys.control, "a"], ...address, Keys.enter]);
}

async function mainText(css) {
  await useWindow(mainHandle);
  try {
    return await driver.text(await driver.find(css));
  } finally {
    await useWindow(browserHandle);
  }
}

// Saves a screenshot once something dark is painted in the box (`left` counts from the right edge
// when negative): the toolbar draws after its page.
async function saveScreenshotOnceDrawn(name, { left, top, width = 1, height }) {
  const png = await waitFor(async () => {
    const shot = await driver.screenshot();
    const image = decodePng(shot);
    const x0 = left < 0 ? image.width + left : left;
    for (let y = top; y < top + height; y += 1) {
      for (let x = x0; x < x0 + width; x += 1) {
        if (image.pixels[(y * image.width + x) * image.channels] < 150) return shot;
      }
    }
    return null;
  }, `${name} to be drawn`);
  mkdirSync(artifacts, { recursive: true });
  writeFileSync(join(artifacts, name), png);
}

async function openBrowser() {
  await useWindow(mainHandle);
  const before = await driver.sessionRequest("GET", "/window/handles");
  const button = await waitFor(() => driver.findButton("打开内置浏览器"), "the open button");
  // The side column scrolls; the driver alone leaves the card's last row under the status line.
  await script("arguments[0].scrollIntoView({ block: 'center' });", [element(button)]);
  await driver.click(button);
  browserHandle = await waitFor(async () => (await driver.sessionRequest("GET", "/window/handles")).find((h) => !before.includes(h)),
    "the browser window");
  await useWindow(browserHandle);
  await waitFor(async () => (await driver.title()) !== "", "the browser page");
}

before(async () => {
  const hosts = ["www.douyin.com", "www.bilibili.com", "www.example.org", "www.kuaishou.com"];
  const { certificate, key } = makeSiteCertificate(root, hosts);
  const clipPath = join(root, "clip.mp4");
  // Lossless frames, so that the clip is over a megabyte and its size reads in MB.
  execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25", "-t", "4", "-c:v", "libx264",
    "-qp", "0", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-movflags", "+faststart", clipPath], { timeout: 120000 });
  clip = readFileSync(clipPath);
  site = createHttpsServer({ key: readFileSync(key), cert: readFileSync(certificate) }, serve);
  await new Promise((resolve) => site.listen(0, "127.0.0.1", resolve));
  proxyRoutes["www.kuaishou.com"] = await freePort();
  proxy = await startProxy(site.address().port, proxyRoutes);
  const library = join(root, "library");
  mkdirSync(library, { recursive: true });
  writeLibrary({ dataRoot, root: library, name: "浏览器库", records: [] });
  process.env.MOVUNA_USER_DATA_ROOT = dataRoot;
  process.env.XDG_DATA_HOME = join(root, "xdg-data");
  process.env.XDG_CACHE_HOME = join(root, "xdg-cache");
  driver = await Driver.start();
  await driver.newSession(launcherPath(app), ["--allow-webdriver-automation", ...browserArguments(proxy, certificate, hosts)]);
  await waitFor(async () => (await driver.title()).startsWith("Movuna - 浏览器库 - "), "the page title");
  mainHandle = await driver.sessionRequest("GET", "/window");
  await driver.sessionRequest("POST", "/window/rect", { x: 0, y: 0, width: 1440, height: 960 });
});

after(async () => {
  await driver?.stop();
  proxy?.close();
  site?.close();
  rmSync(root, { recursive: true, force: true });
});

test("the main window refuses a foreign address and opens the browser on the Douyin page at 1180×820", async () => {
  const refused = await driver.invoke("open_douyin_browser", { url: ForeignPage });
  assert.deepEqual(refused, { ok: false, value: ForeignRefusal });
  assert.equal((await invoke("get_douyin_browser_status")).isOpen, false);

  await openBrowser();
  assert.equal(await driver.title(), "抖音测试首页");
  assert.equal(await currentUrl(), DouyinHome);
  const rect = await driver.sessionRequest("GET", "/window/rect");
  assert.deepEqual([rect.width, rect.height], [1180, 820]);
  await waitForStatus((s) => s.isOpen && !s.isLoading && s.currentUrl === DouyinHome, "the loaded home page");
  // The tab row is drawn once the page has the first status.
  await saveScreenshotOnceDrawn("browser-toolbar.png", { left: 12, top: 14, width: 150, height: 12 });
});

test("typing a Bilibili address navigates; a foreign one is refused in the main window", async () => {
  await typeAddress(BilibiliPage, 1);
  await waitFor(async () => (await currentUrl()) === BilibiliPage, "the Bilibili page");
  assert.equal(await driver.title(), "哔哩哔哩测试视频");

  await typeAddress(ForeignPage, 1);
  await waitFor(async () => {
    const text = await mainText('[data-testid="status-line"]');
    return text === `内置浏览器操作失败：${ForeignRefusal}`;
  }, "the refusal in the main window");
  assert.equal(await currentUrl(), BilibiliPage);
  assert.deepEqual(requested.filter((r) => r.startsWith("www.example.org")), []);
});

test("an mp4 the page plays is captured with its size in both windows", async () => {
  await driver.sessionRequest("POST", "/url", { url: VideoPage });
  await waitForStatus((s) => s.currentUrl === VideoPage && !s.isLoading, "the video page");
  await driver.click(await driver.find("#play"));
  const status = await waitForStatus((s) => s.capturedResources.length === 1 && s.capturedResources[0].sizeStatus.endsWith(" MB"),
    "the captured mp4 with its size");
  const [resource] = status.capturedResources;
  assert.equal(resource.mediaType, "MP4");
  assert.match(resource.sizeStatus, /^约 \d+\.\d MB$/);
  assert.equal(status.statusText, "已捕获 1 个视频资源");

  await useWindow(mainHandle);
  await waitFor(() => driver.findButton("捕获资源（1）"), "the panel's resource count");
  assert.equal(await driver.text(await driver.find('[data-testid="browser-status"]')), "已捕获 1 个视频资源");
  await driver.click(await driver.findButton("捕获资源（1）"));
  const size = await waitFor(() => driver.findXPath(`//*[normalize-space(.)='${resource.sizeStatus}']`), "the size in the panel");
  await script("arguments[0].scrollIntoView({ block: 'center' });", [element(size)]);
  // Two frames, so that the scrolled column is painted before the screenshot.
  await asyncScript("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
  await saveScreenshot(driver, "browser-main-panel.png");
  await useWindow(browserHandle);
  await pressToolbar("捕获资源", 1);
  // The toolbar's resource panel opens at the right edge, where the test page has nothing.
  await saveScreenshotOnceDrawn("browser-resources.png", { left: -200, top: 200, height: 100 });
});

// A click at a point of the browser's viewport (the tabs are no keyboard stops).
function clickAt(x, y) {
  return driver.sessionRequest("POST", "/actions", {
    actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: [
      { type: "pointerMove", x, y, origin: "viewport" }, { type: "pointerDown", button: 0 }, { type: "pointerUp", button: 0 }] }],
  });
}

test("a second tab, selecting it and closing tabs follow the toolbar's rules", async () => {
  await pressToolbar("+", 1);
  let status = await waitForStatus((s) => s.tabs.length === 2 && s.tabs[1].isActive && s.currentUrl === DouyinHome && !s.isLoading,
    "the second tab on the home page");
  const [first, second] = status.tabs;
  await waitFor(async () => (await currentUrl()) === DouyinHome, "the home page in the window");

  // The first tab's label, left in the tab row.
  await clickAt(60, 20);
  status = await waitForStatus((s) => s.tabs.find((t) => t.id === first.id)?.isActive && s.currentUrl === VideoPage,
    "the first tab selected again");
  assert.deepEqual(status.capturedResources, [], "selecting a tab drops the captured resources");
  await waitFor(async () => (await currentUrl()) === VideoPage, "the first tab's page in the window");

  // The inactive second tab's close button: removed, no navigation.
  await script("document.getElementById('last').focus();");
  await keys([Keys.tab, Keys.tab, Keys.enter]);
  status = await waitForStatus((s) => s.tabs.length === 1, "one tab left");
  assert.equal(status.tabs[0].id, first.id);
  assert.ok(!status.tabs.some((t) => t.id === second.id));
  assert.equal(await currentUrl(), VideoPage);

  // The only tab is reset to the Douyin home page instead of being removed.
  await script("document.getElementById('last').focus();");
  await keys([Keys.tab, Keys.enter]);
  status = await waitForStatus((s) => s.currentUrl === DouyinHome, "the only tab reset to the home page");
  assert.deepEqual(status.tabs.map((t) => t.id), [first.id]);
  await waitFor(async () => (await currentUrl()) === DouyinHome, "the home page after closing the only tab");
});

test("收藏 stores a bookmark in Browser/state-v1.json", async () => {
  await driver.sessionRequest("POST", "/url", { url: BilibiliPage });
  await waitForStatus((s) => s.currentUrl === BilibiliPage && !s.isLoading, "the Bilibili page");
  await pressToolbar("收藏", 1);
  const stored = await waitFor(() => readJson(browserStatePath)?.bookmarks.find((b) => b.url === BilibiliPage), "the stored bookmark");
  assert.deepEqual({ title: stored.title, isDefault: stored.isDefault }, { title: "哔哩哔哩测试视频", isDefault: false });
});

test("a report with a wrong token changes nothing; the bridge scheme answers a POST with 204 and a GET with 403", async () => {
  const before = readFileSync(browserStatePath, "utf8");
  const report = (fields) =>
    JSON.stringify({ bridge: "movuna-douyin-browser", token: "not-the-token", currentUrl: BilibiliPage, ...fields });
  const reports = [
    report({ kind: "toolbar", action: "add-bookmark", url: DouyinHome, title: "伪造书签", itemId: "" }),
    report({ kind: "toolbar", action: "close-browser", url: "", title: "", itemId: "" }),
    report({ kind: "media", url: "https://www.bilibili.com/media/forged.mp4", source: "fetch-response", contentType: "video/mp4",
      headers: {} }),
  ];
  const delivered = await asyncScript(`const [reports, done] = arguments;
    Promise.all(reports.map((text) => window.webkit.messageHandlers.movuna.postMessage(JSON.stringify({
      kind: "emit", event: "movuna-browser-bridge", payload: text })))).then(() => done(true), (e) => done(String(e)));`,
    [reports]);
  // The shell answers each message after it handled it.
  assert.equal(delivered, true);
  const status = await browserStatus();
  assert.equal(status.isOpen, true);
  assert.deepEqual(status.capturedResources, []);
  assert.equal(readFileSync(browserStatePath, "utf8"), before);
  assert.equal(await currentUrl(), BilibiliPage);

  const answers = await asyncScript(`const done = arguments[0];
    const ask = (method) => fetch("movuna-browser://localhost/bridge", method === "POST"
      ? { method, body: "{}", headers: { "Content-Type": "text/plain;charset=UTF-8" } } : { method }).then((r) => r.status, (e) => String(e));
    Promise.all([ask("POST"), ask("GET")]).then(done);`);
  assert.deepEqual(answers, [204, 403]);
});

test("a link to a site outside the list does not navigate", async () => {
  await driver.sessionRequest("POST", "/url", { url: DouyinHome });
  await waitForStatus((s) => s.currentUrl === DouyinHome && !s.isLoading, "the home page");
  await driver.click(await driver.find("#away"));
  await driver.sessionRequest("POST", "/url", { url: BilibiliPage });
  await waitForStatus((s) => s.currentUrl === BilibiliPage && !s.isLoading, "the next page");
  assert.deepEqual(requested.filter((r) => r.startsWith("www.example.org")), []);
  assert.ok(!(await browserStatus()).history.some((h) => h.url.includes("example.org")));
});

test("a resized window's size is stored when it closes and the next open uses it", async () => {
  await driver.sessionRequest("POST", "/window/rect", { width: 1000, height: 700 });
  await waitFor(() => {
    const window = readJson(browserStatePath)?.window;
    return window?.width === 1000 && window?.height === 700;
  }, "the stored size");
  await pressToolbar("关闭", 1, true);
  await useWindow(mainHandle);
  await waitFor(async () => !(await driver.sessionRequest("GET", "/window/handles")).includes(browserHandle), "the closed window");
  browserHandle = null;
  let shown;
  await waitFor(async () => (shown = await driver.text(await driver.find('[data-testid="browser-status"]'))) === ClosedText, "the closed status")
    .catch(async (error) => {
      const answer = await invoke("get_douyin_browser_status").catch((e) => String(e));
      throw new Error(`${error.message}; the page shows ${JSON.stringify(shown)}, the back end answers ${JSON.stringify(answer)}`);
    });
  const status = await invoke("get_douyin_browser_status");
  assert.deepEqual([status.isOpen, status.statusText, status.capturedResources], [false, ClosedText, []]);
  assert.deepEqual(readJson(browserStatePath).window, { width: 1000, height: 700, maximized: false, fullscreen: false });

  await openBrowser();
  const rect = await driver.sessionRequest("GET", "/window/rect");
  assert.deepEqual([rect.width, rect.height], [1000, 700]);
});

test("a page that cannot be reached shows the in-app page with 重试, and the card does not call it the current page", async () => {
  const failed = `页面无法打开，请检查网络后重试：${UnreachablePage}`;
  await useWindow(mainHandle);
  await invoke("open_douyin_browser", { url: UnreachablePage });
  const status = await waitForStatus((s) => s.statusText === failed, "the failed page's status");
  assert.deepEqual([status.isOpen, status.isLoading, status.currentUrl], [true, false, UnreachablePage]);
  // The card in the main window says so too, and the status stays (the error page's own loading is no page load).
  assert.equal(await mainText('[data-testid="browser-status"]'), failed);
  await useWindow(browserHandle);
  await waitFor(async () => (await driver.title()) === "无法打开页面" || null, "the in-app error page");
  const text = await script("return document.body.innerText;");
  assert.ok(text.includes("内置浏览器没能连接到这个网页") && text.includes(UnreachablePage), text);
  assert.equal(await script("return document.getElementById('retry').textContent;"), "重试");
  await saveScreenshot(driver, "browser-load-error.png");
  assert.equal((await browserStatus()).statusText, failed);

  // With the site reachable again, 重试 opens the page and it becomes the current page.
  proxyRoutes["www.kuaishou.com"] = site.address().port;
  await useWindow(browserHandle);
  await script("document.getElementById('retry').click();");
  await waitForStatus((s) => s.statusText === `当前页：${UnreachablePage}` && !s.isLoading, "the page after the retry");
  await useWindow(browserHandle);
  await waitFor(async () => (await driver.title()) === "快手测试作品" || null, "the page itself");
});
