// What the in-app browser hands to the library, in the real windows: a played video enqueued from the
// page's resource panel, a creator homepage recognised into the selection list, and files a page offers
// saved into the library's "附件" folder. The file runs in a network namespace of its own where the
// Douyin host is a loopback https server (see platform-hosts.mjs): the browser, its size probe and the
// capture's download all reach it by name and nothing leaves the machine. One application serves every
// case, in order.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { browserWindows, Keys, pressKeys, sitePage, toolbarStop } from "./browser-sites.mjs";
import { inOwnNetwork, runInOwnNetwork, servePlatformHosts } from "./platform-hosts.mjs";
import { recordOf, writeLibrary } from "./record-library.mjs";
import { launcherPath } from "./speech.mjs";
import { Driver, dropProxyEnvironment, readJson, saveScreenshot, waitFor } from "./webdriver.mjs";

if (!inOwnNetwork()) {
  runInOwnNetwork(import.meta.url, "browser captures into the library against the Douyin host on loopback");
} else {
  const app = process.env.MOVUNA_APP;
  const root = mkdtempSync(join(tmpdir(), "movuna-e2e-browser-library-"));
  const dataRoot = join(root, "data");
  const libraryRoot = join(root, "library");
  const attachmentsFolder = join(libraryRoot, "附件");
  const VideoPage = "https://www.douyin.com/video/7300000000000000001";
  const HomePage = "https://www.douyin.com/user/MS4wLjABAAAAe2eCreator";
  const OnePage = "https://www.douyin.com/video/7300000000000000011";
  const TwoPage = "https://www.douyin.com/video/7300000000000000012";
  const QuerySecret = "sig=e2e-query-secret";
  const CookieSecret = "e2e-cookie-secret";

  let driver;
  let site;
  let clip;
  let mainHandle;
  let browserHandle;

  dropProxyEnvironment();

  const page = sitePage;

  // Twelve works, each a card with a picture and a date, as a creator's homepage shows them.
  function homepage() {
    const cards = Array.from({ length: 12 }, (_, i) => {
      const id = `73000000000000001${String(i).padStart(2, "0")}`;
      return `<a href="/video/${id}" style="display:inline-block;width:160px;height:190px;margin:4px;vertical-align:top">
        <img src="/cover.svg" width="150" height="120" alt=""><span>作品 ${i + 1}</span><span> 2024-05-${String(i + 1).padStart(2, "0")}</span></a>`;
    }).join("");
    return page("测试博主", `<div>${cards}</div>`);
  }

  const pages = {
    "/video/7300000000000000001": page("抖音测试作品",
      `<video id="player" muted playsinline width="320" height="240"></video>
       <button id="play" onclick="document.cookie = 'e2esession=${CookieSecret}; path=/'; const v = document.getElementById('player');
         v.src = '/media/clip.mp4?${QuerySecret}'; v.play().catch(() => {});">播放</button>`),
    "/user/MS4wLjABAAAAe2eCreator": homepage(),
    "/video/7300000000000000011": page("有一条记录的作品",
      `<a id="file" href="/files/e2e-quote.pdf">报价单</a> <a id="broken" href="/files/broken.bin">坏文件</a>`),
    "/video/7300000000000000012": page("有两条记录的作品", `<a id="file" href="/files/e2e-notes.pdf">资料</a>`),
  };

  function serve(request, response) {
    const path = request.url.replace(/\?.*$/, "");
    if (path === "/media/clip.mp4") {
      response.writeHead(200, { "content-type": "video/mp4", "content-length": clip.length });
      return response.end(clip);
    }
    if (path === "/cover.svg") {
      response.writeHead(200, { "content-type": "image/svg+xml" });
      return response.end('<svg xmlns="http://www.w3.org/2000/svg" width="150" height="120"><rect width="150" height="120" fill="#c33"/></svg>');
    }
    if (path === "/files/broken.bin") {
      // Promises more than it sends, then drops the connection.
      response.writeHead(200, { "content-type": "application/octet-stream", "content-length": 200000,
        "content-disposition": 'attachment; filename="broken.bin"' });
      response.write(Buffer.alloc(50000, 7));
      return setTimeout(() => response.socket.destroy(), 200);
    }
    if (path.startsWith("/files/")) {
      const name = path.slice("/files/".length);
      response.writeHead(200, { "content-type": "application/pdf", "content-disposition": `attachment; filename="${name}"` });
      return response.end(`%PDF-1.4 ${name}\n`);
    }
    const html = pages[path];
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

  function script(source, args = []) {
    return driver.sessionRequest("POST", "/execute/sync", { script: source, args });
  }

  async function mainStatusLine() {
    await useWindow(mainHandle);
    try {
      return await driver.statusLine();
    } finally {
      if (browserHandle) await useWindow(browserHandle);
    }
  }

  function waitForMainStatus(text) {
    return waitFor(async () => ((await mainStatusLine()) === text ? text : null), `the status line "${text}"`, 30000);
  }

  async function goTo(url) {
    await driver.sessionRequest("POST", "/url", { url });
    await waitForStatus((s) => s.currentUrl === url && !s.isLoading, url);
  }

  // Presses the toolbar control `name` from the page's last control, with one tab open.
  async function pressToolbar(name, extraTabs = 0, homepage = false) {
    await script("document.getElementById('last').focus();");
    await pressKeys(driver, [...Array(toolbarStop(name, 1, false, homepage) + extraTabs).fill(Keys.tab), Keys.enter]);
  }

  const state = () => invoke("load_app_state");

  before(async () => {
    const hosts = ["www.douyin.com"];
    const clipPath = join(root, "clip.mp4");
    execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-t", "2", "-c:v", "libx264",
      "-pix_fmt", "yuv420p", "-movflags", "+faststart", clipPath], { timeout: 120000 });
    clip = readFileSync(clipPath);
    mkdirSync(join(root, "certs"));
    site = await servePlatformHosts(join(root, "certs"), hosts, serve);
    mkdirSync(libraryRoot, { recursive: true });
    // The records a capture would have left: one from OnePage, two from TwoPage.
    const captured = (n, source) => recordOf({ id: `00000000-0000-4000-8000-00000000000${n}`, title: `捕获记录${n}`,
      sequenceNumber: n, customFieldValues: { __sourceMode: "browserCapture", __browserCaptureSourcePage: source } });
    writeLibrary({ dataRoot, root: libraryRoot, name: "浏览器入库",
      records: [captured(1, OnePage), captured(2, TwoPage), captured(3, TwoPage)] });
    process.env.MOVUNA_USER_DATA_ROOT = dataRoot;
    process.env.XDG_DATA_HOME = join(root, "xdg-data");
    process.env.XDG_CACHE_HOME = join(root, "xdg-cache");
    driver = await Driver.start();
    await driver.newSession(launcherPath(app), ["--allow-webdriver-automation"]);
    await waitFor(async () => (await driver.title()).startsWith("Movuna - 浏览器入库 - "), "the page title");
    mainHandle = await driver.sessionRequest("GET", "/window");
    await driver.sessionRequest("POST", "/window/rect", { x: 0, y: 0, width: 1440, height: 960 });
    const before = await driver.sessionRequest("GET", "/window/handles");
    await invoke("open_douyin_browser", { url: VideoPage });
    browserHandle = await waitFor(async () => (await driver.sessionRequest("GET", "/window/handles")).find((h) => !before.includes(h)),
      "the browser window");
    await useWindow(browserHandle);
    await waitForStatus((s) => s.currentUrl === VideoPage && !s.isLoading, "the video page");
  });

  after(async () => {
    await driver?.stop();
    site?.close();
    rmSync(root, { recursive: true, force: true });
  });

  test("立即下载 in the page's resource panel queues the capture; its query and cookie stay in memory", async () => {
    await driver.click(await driver.find("#play"));
    const captured = await waitForStatus((s) => s.capturedResources.length === 1, "the captured mp4");
    const [resource] = captured.capturedResources;
    assert.equal(resource.url, "https://www.douyin.com/media/clip.mp4");
    const servedBefore = site.requests.length;

    await pressToolbar("捕获资源");
    // The panel: 刷新资源, 全部加入下载, 清空, ×, then the resource's 立即下载.
    await pressKeys(driver, [...Array(5).fill(Keys.tab), Keys.enter]);
    const queued = await waitFor(async () => {
      await useWindow(mainHandle);
      const tasks = (await state()).downloadTaskHistory;
      await useWindow(browserHandle);
      return tasks.length === 1 ? tasks[0] : null;
    }, "the capture task");
    assert.equal(queued.link, "https://www.douyin.com/media/clip.mp4");
    assert.equal(queued.customFieldValues.__sourceMode, "browserCapture");
    assert.equal(queued.customFieldValues.__browserCaptureResourceID, resource.id);
    assert.equal(queued.customFieldValues.__browserCaptureSourcePage, VideoPage);

    // The command's own answer, for the same media once more: refused while its task is in the queue
    // unless the worker already ended it; either way the files hold no secret.
    await useWindow(mainHandle);
    const again = await driver.invoke("enqueue_douyin_browser_capture", { resourceId: ` ${resource.id} ` });
    if (again.ok) {
      assert.equal(again.value.downloadTaskHistory[0].message, "等待使用内置浏览器临时凭据下载");
      const times = again.value.downloadTaskHistory.map((t) => t.createdAt);
      assert.deepEqual(times, [...times].sort().reverse());
    } else {
      assert.equal(again.value, "该链接已有正在排队、下载或暂停的任务");
    }
    // The worker downloads the capture from the page's host with the kept credentials: a record.
    const done = await waitFor(async () => {
      const task = (await state()).downloadTaskHistory.find((t) => t.id === queued.id);
      return task && ["completed", "failed"].includes(task.stateRaw) ? task : null;
    }, "the capture's download to end", 60000);
    assert.equal(done.stateRaw, "completed", done.message);
    // Done, the task names the page it came from.
    assert.equal(done.link, VideoPage);
    const record = (await state()).videos.find((v) => v.downloadedVideoPath === done.downloadedVideoPath);
    assert.ok(record, "the downloaded record");
    assert.ok(existsSync(done.downloadedVideoPath), done.downloadedVideoPath);
    // Its request carried the full address and the page's cookie, held in memory only.
    const fetched = site.requests.slice(servedBefore).filter((r) => r.url === `/media/clip.mp4?${QuerySecret}`);
    assert.ok(fetched.some((r) => (r.headers.cookie ?? "").includes(CookieSecret)), JSON.stringify(fetched.map((r) => r.headers)));
    for (const file of [join(dataRoot, "state.json"), (await state()).activeLibrary.databasePath]) {
      const text = readFileSync(file, "utf8");
      assert.ok(!text.includes(QuerySecret), file);
      assert.ok(!text.includes(CookieSecret), file);
    }
    const logs = JSON.stringify((await state()).runtimeLogs);
    assert.ok(!logs.includes(QuerySecret) && !logs.includes(CookieSecret));
    await useWindow(browserHandle);
  });

  test("识别当前页面 on a creator homepage lists its twelve works; a video page is refused at once", async () => {
    await useWindow(mainHandle);
    const refused = await driver.invoke("resolve_douyin_browser_homepage_snapshot", { recentCount: 20, recentDays: 0, skipDownloaded: true });
    assert.deepEqual(refused, { ok: false, value: "当前页面未识别到博主主页链接，请先进入博主主页" });
    // A link the library already has is marked.
    await invoke("add_download_task", { link: "https://www.douyin.com/video/7300000000000000103", allowDuplicate: false })
      .catch(() => undefined);
    await useWindow(browserHandle);
    await goTo(HomePage);
    const preview = await (async () => {
      await useWindow(mainHandle);
      try {
        return await invoke("resolve_douyin_browser_homepage_snapshot", { recentCount: 20, recentDays: 0, skipDownloaded: true });
      } finally {
        await useWindow(browserHandle);
      }
    })();
    assert.equal(preview.items.length, 12);
    assert.equal(preview.statusText, "主页识别完成：共 12 条，作者：测试博主");
    assert.equal(preview.browserLabel, "Movuna 内置浏览器");
    assert.equal(preview.items.find((item) => item.link.endsWith("7300000000000000103"))?.alreadyExists, true);

    // The toolbar's button: the main window shows the checked list.
    await pressToolbar("识别当前页面", 0, true);
    await useWindow(mainHandle);
    await waitFor(() => driver.findButton("加入下载（11）"), "the selection list");
    await saveScreenshot(driver, "browser-homepage-selection.png");
    await driver.click(await driver.findButton("取消"));
    await useWindow(browserHandle);
  });

  test("a page's file lands in 附件 linked to its one record; two records, a broken body and no library are reported", async () => {
    const files = () => (existsSync(attachmentsFolder) ? readdirSync(attachmentsFolder) : []);
    await goTo(OnePage);
    await driver.click(await driver.find("#file"));
    await waitForMainStatus("网页附件已下载并关联：e2e-quote.pdf");
    const linked = (await (async () => {
      await useWindow(mainHandle);
      try {
        return await state();
      } finally {
        await useWindow(browserHandle);
      }
    })()).videos.find((v) => v.id === "00000000-0000-4000-8000-000000000001");
    assert.equal(linked.customFieldValues.__repositoryRelativeAttachmentPaths, JSON.stringify(["附件/e2e-quote.pdf"]));
    assert.ok(files().includes("e2e-quote.pdf"));

    await driver.click(await driver.find("#broken"));
    await waitForMainStatus("内置浏览器操作失败：网页附件下载失败，请重试");
    assert.ok(!files().some((name) => name.startsWith("broken")), files().join(","));

    await goTo(TwoPage);
    await driver.click(await driver.find("#file"));
    await waitForMainStatus("附件已保存到视频库“附件”文件夹；当前页面匹配到 2 条视频，请在详情中手动关联");
    assert.ok(files().includes("e2e-notes.pdf"));

    // The library goes away: the next download never starts.
    // (A save of the application may come between; the file is written again until the app reads it.)
    await useWindow(mainHandle);
    await waitFor(async () => {
      const saved = readJson(join(dataRoot, "state.json"));
      saved.activeLibrary = null;
      writeFileSync(join(dataRoot, "state.json"), JSON.stringify(saved));
      return (await state()).activeLibrary == null;
    }, "the closed library");
    await useWindow(browserHandle);
    const before = files();
    await driver.click(await driver.find("#file"));
    await waitForMainStatus("内置浏览器操作失败：下载网页附件不可用：请先创建或打开一个视频库。");
    assert.deepEqual(files(), before);
    await useWindow(mainHandle);
    await saveScreenshot(driver, "browser-attachment-refused.png");
  });

  test("after the browser window is closed the capture has expired", async () => {
    await useWindow(browserHandle);
    await goTo(VideoPage);
    await driver.click(await driver.find("#play"));
    const [resource] = (await waitForStatus((s) => s.capturedResources.length === 1, "the captured mp4")).capturedResources;
    await pressToolbar("关闭").catch((error) => {
      // The window goes before the key is released.
      if (!/no such window/.test(String(error))) throw error;
    });
    browserHandle = null;
    await useWindow(mainHandle);
    await waitFor(async () => !(await invoke("get_douyin_browser_status")).isOpen, "the closed browser");
    const expired = await driver.invoke("enqueue_douyin_browser_capture", { resourceId: resource.id });
    assert.deepEqual(expired, { ok: false, value: "捕获资源已失效，请在内置浏览器中重新播放或刷新页面" });
  });
}
