// WeChat Channels share links in the real application, against fakes of the Yuanbao parse API, the
// Channels feed-details API and the video host served under their real host names (see
// platform-hosts.mjs), and a resolver service on a loopback address set in the settings. The
// preferences' 下载 section checks the Yuanbao login from a Firefox cookie store in the test's home,
// its login button forgets the session, and its Douyin check answers a status. Then a link resolves through the Yuanbao session of a
// cookies.txt, a second one falls through the public page to the resolver service, and a third that
// every source refuses fails with the sources' reasons and the requests made. One application serves
// every case.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { answer, downloadTaskOf, inOwnNetwork, makeClipAndCover, runInOwnNetwork, servePlatformHosts, settledDownload } from "./platform-hosts.mjs";
import { launcherPath } from "./speech.mjs";
import { Driver, dropProxyEnvironment, readJson, saveScreenshot, waitFor } from "./webdriver.mjs";
import { writeOpenLibraryState } from "./record-library.mjs";

const Hosts = ["weixin.qq.com", "yuanbao.tencent.com", "channels.weixin.qq.com", "finder.video.qq.com"];
const SessionLink = "https://weixin.qq.com/sph/AbCd12";
const ServiceLink = "https://weixin.qq.com/sph/EfGh34";
const RefusedLink = "https://weixin.qq.com/sph/IjKl56";
const VideoPath = "/251/20302/stodownload";

if (!inOwnNetwork()) {
  runInOwnNetwork(import.meta.url, "WeChat Channels links and the Yuanbao login against fake hosts");
} else {
  const app = process.env.MOVUNA_APP;
  const root = mkdtempSync(join(tmpdir(), "movuna-e2e-wechat-"));
  const home = join(root, "home");
  const library = join(root, "lib");
  const openedLog = join(root, "opened.log");
  const cookiesFile = join(root, "cookies.txt");
  let driver;
  let hosts;
  let service;
  let serviceBase;
  const serviceRequests = [];
  let clip;
  let cover;
  let mainHandle;

  dropProxyEnvironment();

  // A feed-details answer with the video and cover on the Channels video host.
  function feed(tag, title) {
    return JSON.stringify({ errCode: 0, data: {
      authorInfo: { nickname: `作者${tag}` },
      feedInfo: { description: title, favCount: 70, commentCount: 12, forwardCount: 3, likeCount: 40, readCount: 990,
        videoUrl: `https://finder.video.qq.com${VideoPath}?encfilekey=${tag}&token=sekrit`,
        coverUrl: `https://finder.video.qq.com/251/20304/stodownload?encfilekey=${tag}cover` } } });
  }

  function serve(seen, response) {
    const path = seen.url.split("?")[0];
    const body = seen.method === "POST" ? readJsonText(seen.body) : null;
    if (seen.host === "yuanbao.tencent.com" && path === "/api/weixin/get_parse_result" && body) {
      if (body.url === SessionLink && /hy_token=cookie-file-value/.test(seen.headers.cookie ?? "")) {
        return answer(response, 200, "application/json", JSON.stringify({ code: 0, data: {
          playable_url: "https://channels.weixin.qq.com/finder-preview/pages/feed?token=tok1&eid=export1" } }));
      }
      return answer(response, 200, "application/json", JSON.stringify({ code: 1, msg: "登录已失效" }));
    }
    if (seen.host === "yuanbao.tencent.com" && path === "/") {
      return answer(response, 200, "text/html; charset=utf-8", "<html><title>腾讯元宝</title></html>");
    }
    if (seen.host === "channels.weixin.qq.com" && path === "/finder-preview/api/feed/get_feed_info" && body) {
      if (body.exportId === "export1" && body.baseReq?.generalToken === "tok1") {
        return answer(response, 200, "application/json", feed("甲", "视频号里的晚霞"));
      }
      return answer(response, 403, "text/plain", "forbidden");
    }
    if (seen.host === "finder.video.qq.com" && path === VideoPath) {
      return answer(response, 200, "video/mp4", clip);
    }
    if (seen.host === "finder.video.qq.com" && path === "/251/20304/stodownload") {
      return answer(response, 200, "image/jpeg", cover);
    }
    return answer(response, 404, "text/html", "<html><body>404</body></html>");
  }

  function readJsonText(text) {
    try {
      return JSON.parse(text);
    } catch {
      return null;
    }
  }

  // The resolver service knows only the second link.
  function serveService(request, response) {
    let body = "";
    request.on("data", (d) => (body += d));
    request.on("end", () => {
      serviceRequests.push({ method: request.method, url: request.url, body });
      if (decodeURIComponent(request.url + body).includes("EfGh34")) {
        return answer(response, 200, "application/json", feed("乙", "备用服务解析的视频"));
      }
      return answer(response, 502, "application/json", JSON.stringify({ code: 502, msg: "上游解析失败" }));
    });
  }

  const readState = () => readJson(join(root, "state.json"));
  const taskOf = (link) => downloadTaskOf(readState(), link);
  const recordOf = (task) => readState().videos.find((v) => v.downloadedVideoPath === task.downloadedVideoPath);

  function textOf(css) {
    return driver.sessionRequest("POST", "/execute/sync", {
      script: "const el = document.querySelector(arguments[0]); return el ? el.textContent : null;",
      args: [css],
    });
  }

  function classOf(css) {
    return driver.sessionRequest("POST", "/execute/sync", {
      script: "const el = document.querySelector(arguments[0]); return el ? el.className : null;",
      args: [css],
    });
  }

  // A Firefox profile whose cookie store holds a Yuanbao cookie, as yt-dlp finds it under HOME.
  function writeFirefoxStore() {
    const profile = join(home, ".mozilla", "firefox", "abc.default-release");
    mkdirSync(profile, { recursive: true });
    execFileSync("python3", ["-c", `import sqlite3,sys
c=sqlite3.connect(sys.argv[1])
c.execute("CREATE TABLE moz_cookies (id INTEGER PRIMARY KEY, originAttributes TEXT NOT NULL DEFAULT '', name TEXT, value TEXT, host TEXT, path TEXT, expiry INTEGER, lastAccessed INTEGER, creationTime INTEGER, isSecure INTEGER, isHttpOnly INTEGER, inBrowserElement INTEGER DEFAULT 0, sameSite INTEGER DEFAULT 0, rawSameSite INTEGER DEFAULT 0, schemeMap INTEGER DEFAULT 0)")
c.execute("INSERT INTO moz_cookies (name,value,host,path,expiry,lastAccessed,creationTime,isSecure,isHttpOnly) VALUES ('hy_token','firefox-value','.yuanbao.tencent.com','/',4102444800,0,0,1,0)")
c.commit()`, join(profile, "cookies.sqlite")]);
  }

  before(async () => {
    assert.ok(app, "MOVUNA_APP must name the built application");
    ({ clip, cover } = makeClipAndCover(root));
    mkdirSync(join(root, "certs"));
    hosts = await servePlatformHosts(join(root, "certs"), Hosts, serve);
    service = createServer(serveService);
    await new Promise((resolve) => service.listen(0, "127.0.0.1", resolve));
    serviceBase = `http://127.0.0.1:${service.address().port}`;

    mkdirSync(home);
    writeFirefoxStore();
    writeFileSync(cookiesFile, "# Netscape HTTP Cookie File\n.yuanbao.tencent.com\tTRUE\t/\tTRUE\t0\thy_token\tcookie-file-value\n");
    // The desktop's opener, as the application finds it on PATH, writes down what it was asked to open.
    const bin = join(root, "bin");
    mkdirSync(bin);
    writeFileSync(join(bin, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$*" >> '${openedLog}'\n`);
    chmodSync(join(bin, "xdg-open"), 0o755);
    process.env.PATH = `${bin}:${process.env.PATH}`;

    writeOpenLibraryState(root, library, {
      settings: { maxConcurrentDownloadTasks: 1, downloadCookieBrowser: "firefox" },
    });
    Object.assign(process.env, { HOME: home, MOVUNA_USER_DATA_ROOT: root, XDG_DATA_HOME: join(root, "xdg-data"),
      XDG_CACHE_HOME: join(root, "xdg-cache"), XDG_CONFIG_HOME: join(root, "xdg-config") });
    driver = await Driver.start();
    await driver.newSession(launcherPath(app), ["--allow-webdriver-automation"]);
    await waitFor(async () => (await driver.title()).startsWith("Movuna - lib - "), "the page title");
    mainHandle = await driver.sessionRequest("GET", "/window");
  });

  after(async () => {
    await driver?.stop();
    hosts?.close();
    service?.close();
    rmSync(root, { recursive: true, force: true });
  });

  test("the 下载 section checks the Yuanbao login from the Firefox store, its login button forgets it, and the Douyin check answers", async () => {
    assert.deepEqual(await driver.invokeOk("get_wechat_yuanbao_status"), { statusText: "尚未检查腾讯元宝登录状态", hasWebsiteSession: false, isChecking: false,
      browserLabel: "", readDurationSeconds: null, verifiedByRealLink: false });

    const main = execFileSync("xdotool", ["search", "--onlyvisible", "--name", "^Movuna - lib"], { encoding: "utf8" }).split("\n")[0];
    execFileSync("xdotool", ["windowfocus", "--sync", main]);
    execFileSync("xdotool", ["key", "--clearmodifiers", "ctrl+comma"]);
    const prefs = await waitFor(async () => (await driver.sessionRequest("GET", "/window/handles")).find((h) => h !== mainHandle),
      "the preferences window");
    await driver.sessionRequest("POST", "/window", { handle: prefs });
    await driver.click(await waitFor(() => driver.find("[data-testid='prefs-section-download']"), "the 下载 section"));
    const status = '[data-testid="yuanbao-status"]';
    await waitFor(async () => ((await textOf(status)) === "尚未检查腾讯元宝登录状态" ? true : null), "the runtime's status");

    await driver.click(await driver.findButton("检查登录状态"));
    const read = await waitFor(async () => {
      const text = await textOf(status);
      return text?.startsWith("已从Mozilla Firefox（abc.default-release）读取到元宝 Cookie") ? text : null;
    }, "the Firefox session", 90000);
    assert.ok(!read.includes("firefox-value"), read);
    assert.match(await classOf(status), /prefs-notice--ok/);
    const checked = await driver.invokeOk("get_wechat_yuanbao_status");
    assert.equal(checked.hasWebsiteSession, true);
    assert.equal(checked.browserLabel, "Mozilla Firefox（abc.default-release）");
    await saveScreenshot(driver, "wechat-yuanbao-checked.png");

    await driver.click(await driver.findButton("在默认浏览器登录腾讯元宝"));
    await waitFor(() => (existsSync(openedLog) && readFileSync(openedLog, "utf8").includes("https://yuanbao.tencent.com/") ? true : null),
      "the opener asked for the Yuanbao site");
    // The notice stops showing the forgotten session.
    await waitFor(async () => ((await textOf(status)) === "已在默认浏览器打开腾讯元宝；登录后请点“检查登录状态”" ? true : null),
      "the notice after opening the login");
    assert.match(await classOf(status), /prefs-notice--warn/);
    const opened = await driver.invokeOk("get_wechat_yuanbao_status");
    assert.equal(opened.hasWebsiteSession, false);
    assert.equal(opened.statusText, "已在默认浏览器打开腾讯元宝；登录后请点“检查登录状态”");

    // The Douyin check: real yt-dlp with no way out of the namespace answers a status, not an error.
    await driver.click(await driver.findXPath("//summary[normalize-space(.)='兼容 Cookie 与解析服务']"));
    const douyinNote = "//button[normalize-space(.)='检测抖音登录']/parent::div/following-sibling::p[1]";
    assert.equal(await driver.text(await driver.findXPath(douyinNote)), "尚未检测抖音登录状态");
    await driver.click(await driver.findButton("检测抖音登录"));
    const douyin = await waitFor(async () => {
      const text = await driver.text(await driver.findXPath(douyinNote));
      return text !== "尚未检测抖音登录状态" ? text : null;
    }, "the Douyin check's status", 90000);
    assert.match(douyin, /^(检测失败：|未登录或 Cookie 过期|未检测到可用抖音登录态)/);
    await saveScreenshot(driver, "wechat-douyin-check.png");
    await driver.sessionRequest("DELETE", "/window");
    await driver.sessionRequest("POST", "/window", { handle: mainHandle });
  });

  test("a share link resolves through the cookies.txt session and downloads with the feed's texts", async () => {
    await driver.invokeOk("update_settings_patch", { patch: { downloadCookiesFile: cookiesFile, weChatSphParserEndpoint: serviceBase } });
    await driver.click(await driver.find('[data-testid="tab-tasks"]'));
    await driver.pasteLinks(SessionLink);
    const done = await settledDownload(readState, SessionLink);
    assert.equal(done.stateRaw, "completed", done.message);
    assert.equal(done.message, "视频号下载完成（Movuna 本机解析（cookies.txt腾讯元宝 Cookie））");

    const video = recordOf(done);
    assert.ok(video, "the record of the download");
    assert.deepEqual(readFileSync(video.downloadedVideoPath), clip);
    assert.equal(video.title, "视频号里的晚霞");
    assert.equal(video.authorNickname, "作者甲");
    assert.equal(video.likeCount, 70);
    assert.equal(video.favoriteCount, 40);
    assert.equal(video.commentCount, 12);
    assert.equal(video.shareCount, 3);
    assert.equal(video.platform, "视频号");

    // The media request carried the video host's headers and never the cookie.
    const media = hosts.requests.find((r) => r.host === "finder.video.qq.com" && r.url.startsWith(VideoPath));
    assert.equal(media.headers.referer, "https://channels.weixin.qq.com/");
    assert.equal(media.headers.origin, "https://channels.weixin.qq.com");
    assert.ok(media.headers["user-agent"], "a User-Agent");
    assert.equal(media.headers.cookie, undefined);
    const parse = hosts.requests.find((r) => r.url === "/api/weixin/get_parse_result");
    assert.equal(JSON.parse(parse.body).url, SessionLink);
    assert.equal(serviceRequests.length, 0);
    assert.equal((await driver.invokeOk("get_wechat_yuanbao_status")).verifiedByRealLink, true);
  });

  test("a link the session cannot parse falls through the public page to the resolver service", async () => {
    await driver.pasteLinks(ServiceLink);
    const done = await settledDownload(readState, ServiceLink);
    assert.equal(done.stateRaw, "completed", done.message);
    assert.equal(done.message, "视频号下载完成（备用视频号解析服务）");
    const video = recordOf(done);
    assert.equal(video.title, "备用服务解析的视频");
    assert.equal(video.authorNickname, "作者乙");
    // The public page was asked with the link's short id before the service.
    assert.ok(hosts.requests.some((r) => r.url.startsWith("/finder-preview/api/feed/get_feed_info") &&
      readJsonText(r.body)?.shortUri === "EfGh34"));
    assert.equal(serviceRequests[0].method, "POST");
    assert.equal(serviceRequests[0].url, "/api/fetch_video_profile");
  });

  test("a link every source refuses fails with the sources' reasons and the requests made", async () => {
    const before = serviceRequests.length;
    await driver.pasteLinks(RefusedLink);
    const done = await settledDownload(readState, RefusedLink);
    assert.equal(done.stateRaw, "failed");
    assert.ok(done.message.startsWith("视频号解析失败：本机元宝、官方公开页面与备用解析服务均未成功。" +
      "请在默认浏览器重新登录腾讯元宝，或检查“视频号解析服务”地址后重试\n"), done.message);
    // Addresses in the detail lines are shown in their short, sanitised form.
    assert.ok(done.message.includes("\n已尝试接口：#1 POST http://127.0.0.1/api/fetch_video_profile/[已隐藏] | 502 | application/json"), done.message);
    assert.ok(done.message.includes("官方公开页面：微信视频号官方公开页面请求失败（HTTP 403）"), done.message);
    assert.ok(serviceRequests.length > before);
    assert.equal(readState().videos.length, 2);
    await saveScreenshot(driver, "wechat-failed.png");
  });
}
