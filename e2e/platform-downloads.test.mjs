// Douyin and Xiaohongshu links in the real application, against fakes of the platforms' pages, APIs
// and video hosts served under their real host names (see platform-hosts.mjs). The fakes answer only
// what the application's own page readers ask for, so the real yt-dlp fails on every link first and
// the fallbacks run: a Douyin share link is followed to its item, read from the detail API and
// downloaded (paused once mid-transfer and resumed), a Xiaohongshu note whose video sits only in its
// backup links downloads with the note's texts, and a Douyin item without media fails with the
// sentence chosen from every attempt, as does one whose pages and detail answer nest 40 levels deep
// (each page search visits every value once, so the fallback ends at once). Links are pasted into the
// task center. One application serves every case.

import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { answer, downloadTaskOf, inOwnNetwork, makeClipAndCover, runInOwnNetwork, servePlatformHosts, settledDownload } from "./platform-hosts.mjs";
import { MaterialFolder, writeOpenLibraryState } from "./record-library.mjs";
import { launcherPath } from "./speech.mjs";
import { Driver, dropProxyEnvironment, processesNaming, readJson, saveScreenshot, waitFor } from "./webdriver.mjs";

const Hosts = ["v.douyin.com", "www.douyin.com", "www.iesdouyin.com", "m.douyin.com", "aweme.snssdk.com",
  "v26-web.douyinvod.com", "p3-sign.douyinpic.com", "www.xiaohongshu.com", "xhslink.com", "sns-video-bd.xhscdn.com",
  "sns-webpic-qc.xhscdn.com"];
const ItemId = "7300000000000000001";
const BareItemId = "7300000000000000002";
const DeepItemId = "7300000000000000003";
const Depth = 40;
const MediaPath = `/video/tos/cn/${ItemId}.mp4`;
const NoteId = "64a1b2c3000000001203abcd";

if (!inOwnNetwork()) {
  runInOwnNetwork(import.meta.url, "Douyin and Xiaohongshu fallbacks against fake platform hosts");
} else {
  const app = process.env.MOVUNA_APP;
  const root = mkdtempSync(join(tmpdir(), "movuna-e2e-platforms-"));
  const library = join(root, "lib");
  let driver;
  let hosts;
  let clip;
  let cover;
  // The first transfer of the Douyin video sends a quarter of the file and holds the connection, so
  // the download is caught mid-transfer; later transfers send everything.
  const media = { transfers: 0, firstClosed: false };

  dropProxyEnvironment();

  // The page readers' curl runs, told from yt-dlp (which sends the same agent) by its navigation header.
  const pageReader = (seen) => /iPhone/.test(seen.headers["user-agent"] ?? "") && !("sec-fetch-mode" in seen.headers);
  const page = (json) => `<!DOCTYPE html><html><head><title>笔记</title></head><body><script>window.__INITIAL_STATE__=${json}</script></body></html>`;

  function detail(id) {
    return JSON.stringify({ status_code: 0, aweme_detail: {
      aweme_id: id, desc: "海边的日落 #旅行 #夏天", create_time: 1700000000,
      author: { nickname: "小王看海", unique_id: "xiaowang" },
      statistics: { digg_count: 5600, comment_count: 78, share_count: 9, collect_count: 120, play_count: 34000 },
      text_extra: [{ hashtag_name: "旅行" }, { hashtag_name: "夏天" }],
      video: { duration: 2000, width: 320, height: 240,
        cover: { url_list: ["https://p3-sign.douyinpic.com/tos-cn-p-0015/cover.jpeg?x-expires=1"] },
        play_addr: { url_list: [`https://v26-web.douyinvod.com${MediaPath}?a=1128&br=800`] } } } });
  }

  // `Depth` objects, each holding the next under `key` beside a number, around `bottom`.
  function chain(key, bottom) {
    let value = bottom;
    for (let level = 0; level < Depth; level += 1) value = { [key]: value, zz: level };
    return value;
  }

  // An item page whose embedded data nests the search's priority member at every level, and no item.
  const deepPage = () => "<!DOCTYPE html><html><head><title>抖音</title></head><body><script>window._ROUTER_DATA = " +
    JSON.stringify(chain("item", { aweme_id: DeepItemId, desc: "没有视频" })) + ";</script></body></html>";
  // A detail answer whose play address nests as deep and ends in no media link.
  const deepDetail = () => JSON.stringify({ status_code: 0, aweme_detail: chain("play_addr", "https://example.com/none") });

  function note() {
    return JSON.stringify({ note: { noteDetailMap: { [NoteId]: { note: {
      noteId: NoteId, type: "video", title: "山里的清晨", desc: "雾气散开的那一刻 #徒步",
      user: { nickname: "阿青", userId: "5f00aa" }, time: 1700000000000,
      tagList: [{ name: "徒步" }], imageList: [{ urlDefault: "https://sns-webpic-qc.xhscdn.com/cover/01e5a0.jpg" }], interactInfo: { likedCount: "1.2万", commentCount: "36", collectedCount: "88", shareCount: "5" },
      video: { media: { stream: { h264: [{ masterUrl: "",
        backupUrls: ["https://sns-video-bd.xhscdn.com/stream/110/258/01e5a0_258.mp4"] }] } } } } } } } });
  }

  function serve(seen, response, request) {
    const path = seen.url.split("?")[0];
    if (seen.host === "v.douyin.com" && path === "/AbCdEf1/") {
      response.writeHead(302, { location: `https://www.iesdouyin.com/share/video/${ItemId}/?region=CN&mid=1` });
      return response.end();
    }
    if (seen.host === "v.douyin.com" && path === "/NoVid01/") {
      response.writeHead(302, { location: `https://www.iesdouyin.com/share/video/${BareItemId}/?region=CN` });
      return response.end();
    }
    if (seen.host === "v.douyin.com" && path === "/DeepPg1/") {
      response.writeHead(302, { location: `https://www.iesdouyin.com/share/video/${DeepItemId}/?region=CN` });
      return response.end();
    }
    if (seen.host === "www.iesdouyin.com" && path === "/aweme/v1/web/aweme/detail/" && seen.url.includes(`aweme_id=${DeepItemId}`)) {
      return answer(response, 200, "application/json", deepDetail());
    }
    if (seen.host.endsWith("douyin.com") && path.includes(`/video/${DeepItemId}`)) {
      return answer(response, 200, "text/html; charset=utf-8", deepPage());
    }
    // The item's pages carry nothing; only the share host's detail API knows the video.
    if (seen.host === "www.iesdouyin.com" && path === "/aweme/v1/web/aweme/detail/" && seen.url.includes(`aweme_id=${ItemId}`)) {
      return answer(response, 200, "application/json", detail(ItemId));
    }
    if (seen.host.endsWith("douyin.com") && /^\/(video|share\/video)\//.test(path)) {
      return answer(response, 200, "text/html; charset=utf-8", "<!DOCTYPE html><html><head><title>抖音</title></head><body></body></html>");
    }
    if (seen.host === "v26-web.douyinvod.com" && path === MediaPath) {
      media.transfers += 1;
      response.writeHead(200, { "content-type": "video/mp4", "content-length": clip.length });
      if (media.transfers > 1) return response.end(clip);
      response.write(clip.subarray(0, Math.floor(clip.length / 4)));
      request.socket.on("close", () => { media.firstClosed = true; });
      return undefined;
    }
    if (seen.host === "www.xiaohongshu.com" && path === `/explore/${NoteId}` && pageReader(seen)) {
      return answer(response, 200, "text/html; charset=utf-8", page(note()));
    }
    if ((seen.host === "p3-sign.douyinpic.com" && path === "/tos-cn-p-0015/cover.jpeg") ||
        (seen.host === "sns-webpic-qc.xhscdn.com" && path === "/cover/01e5a0.jpg")) {
      return answer(response, 200, "image/jpeg", cover);
    }
    if (seen.host === "sns-video-bd.xhscdn.com" && path === "/stream/110/258/01e5a0_258.mp4") {
      return answer(response, 200, "video/mp4", clip);
    }
    return answer(response, 404, "text/html", "<html><body>404</body></html>");
  }

  const readState = () => readJson(join(root, "state.json"));
  const taskOf = (link) => downloadTaskOf(readState(), link);
  const downloadFolder = () => join(library, MaterialFolder);
  const filesInDownloadFolder = () => {
    try {
      return readdirSync(downloadFolder());
    } catch {
      return [];
    }
  };

  const recordOf = (task) => readState().videos.find((v) => v.downloadedVideoPath === task.downloadedVideoPath);

  before(async () => {
    assert.ok(app, "MOVUNA_APP must name the built application");
    ({ clip, cover } = makeClipAndCover(root));
    mkdirSync(join(root, "certs"));
    hosts = await servePlatformHosts(join(root, "certs"), Hosts, serve);

    writeOpenLibraryState(root, library, {
      settings: { maxConcurrentDownloadTasks: 2, douyinAntiThrottleEnabled: false },
    });
    // A home without browsers: yt-dlp is tried without browser cookies.
    mkdirSync(join(root, "home"));
    process.env.HOME = join(root, "home");
    process.env.MOVUNA_USER_DATA_ROOT = root;
    process.env.XDG_DATA_HOME = join(root, "xdg-data");
    process.env.XDG_CACHE_HOME = join(root, "xdg-cache");
    process.env.XDG_CONFIG_HOME = join(root, "xdg-config");
    driver = await Driver.start();
    // The hidden browser, the last way tried, finds no video on these pages: its wait for one is shortened.
    await driver.newSession(launcherPath(app), ["--allow-webdriver-automation", "--hidden-browser-time-limit=3"]);
    await waitFor(async () => (await driver.title()).startsWith("Movuna - lib - "), "the page title");
    await driver.click(await driver.find('[data-testid="tab-tasks"]'));
    await driver.find('[data-testid="task-empty"]');
  });

  after(async () => {
    await driver?.stop();
    hosts?.close();
    rmSync(root, { recursive: true, force: true });
  });

  test("a Douyin share link falls back to the detail API's video, survives a pause and carries the item's texts", async () => {
    const link = "https://v.douyin.com/AbCdEf1/";
    await driver.pasteLinks(link);
    const task = await waitFor(() => taskOf(link), "the Douyin task");
    // Caught mid-transfer in the fallback: the curl run of the video link is under way.
    await waitFor(() => (media.transfers === 1 && processesNaming(MediaPath).length > 0 ? true : null),
      "the fallback transfer under way", 90000);
    // yt-dlp's attempts came first and failed; the row says the fallback is running.
    assert.equal(taskOf(link).stateRaw, "downloading");
    assert.equal(taskOf(link).message, "yt-dlp 失败，正在执行抖音直链兜底解析");
    await waitFor(() => (filesInDownloadFolder().length > 0 ? true : null), "the partial file of the transfer");
    await saveScreenshot(driver, "platform-douyin-transfer.png");
    await driver.clickRowButton(task.id, "暂停");
    await waitFor(async () => ((await driver.rowText(task.id, "task-state")) === "已暂停" ? true : null), "the paused row", 20000);
    assert.equal(taskOf(link).stateRaw, "paused");
    // Every process of the task ended (the server saw the connection go) and no partial file stayed.
    await waitFor(() => (media.firstClosed && processesNaming(MediaPath).length === 0 ? true : null), "the stopped transfer", 20000);
    await waitFor(() => (filesInDownloadFolder().length === 0 ? true : null), "no partial file left", 5000);
    assert.equal(readState().videos?.length ?? 0, 0);

    await driver.clickRowButton(task.id, "继续");
    const done = await settledDownload(readState, link);
    assert.equal(done.stateRaw, "completed", done.message);
    assert.equal(done.message, "抖音直链兜底下载完成");
    assert.equal(media.transfers, 2);

    // The fallback followed the short link to the item and read the share host's detail API.
    const order = hosts.requests.map((r) => `${r.host}${r.url.split("?")[0]}`);
    assert.ok(order.indexOf("v.douyin.com/AbCdEf1/") < order.indexOf("www.iesdouyin.com/aweme/v1/web/aweme/detail/"), order.join("\n"));

    const video = recordOf(done);
    assert.ok(video, "the record of the download");
    assert.deepEqual(readFileSync(video.downloadedVideoPath), clip);
    assert.ok(video.downloadedVideoPath.startsWith(downloadFolder()), video.downloadedVideoPath);
    assert.equal(video.title, "海边的日落 #旅行 #夏天");
    assert.equal(video.authorNickname, "小王看海");
    assert.deepEqual(video.tags, ["旅行", "夏天"]);
    assert.equal(video.publishTime, "2023-11-15 06:13:20");
    assert.equal(video.likeCount, 5600);
    assert.equal(video.commentCount, 78);
    assert.equal(video.shareCount, 9);
    assert.equal(video.favoriteCount, 120);
    assert.equal(video.platform, "抖音");
    assert.equal(video.durationSeconds, 2);
    assert.equal(video.postCoverUrl, "https://p3-sign.douyinpic.com/tos-cn-p-0015/cover.jpeg?x-expires=1");
    assert.deepEqual(readFileSync(video.postCoverPath), cover);
    await waitFor(async () => ((await driver.rowText(task.id, "task-state")) === "已完成" ? true : null), "the completed row", 20000);
    await saveScreenshot(driver, "platform-douyin-completed.png");
  });

  test("a Xiaohongshu note whose video is only in its backup links downloads with the note's texts", async () => {
    const link = `https://www.xiaohongshu.com/explore/${NoteId}`;
    await driver.pasteLinks(link);
    const done = await settledDownload(readState, link);
    assert.equal(done.stateRaw, "completed", done.message);
    assert.equal(done.message, "小红书直链兜底下载完成");
    const video = recordOf(done);
    assert.ok(video, "the record of the download");
    assert.deepEqual(readFileSync(video.downloadedVideoPath), clip);
    assert.equal(video.title, "山里的清晨");
    assert.equal(video.authorNickname, "阿青");
    assert.equal(video.likeCount, 12000);
    assert.equal(video.platform, "小红书");
    assert.deepEqual(readFileSync(video.postCoverPath), cover);
    // The backup link was fetched with the note page as its Referer.
    const transfer = hosts.requests.find((r) => r.host === "sns-video-bd.xhscdn.com");
    assert.equal(transfer.headers.referer, link);
  });

  test("a Douyin item without media fails with the sentence chosen from the attempts and both fallbacks", async () => {
    // The second item's pages and detail answer nest 40 levels deep; both run at once.
    const link = "https://v.douyin.com/NoVid01/";
    const deep = "https://v.douyin.com/DeepPg1/";
    await driver.pasteLinks(`${link} ${deep}`);
    for (const each of [link, deep]) {
      const done = await settledDownload(readState, each);
      assert.equal(done.stateRaw, "failed", each);
      assert.ok(done.message.startsWith("抖音下载失败：普通解析和内置浏览器兜底均未完成。"), done.message);
      if (each === link) {
        // The hidden browser opened the page and waited for a video to be played.
        assert.ok(done.message.startsWith("抖音下载失败：普通解析和内置浏览器兜底均未完成。内置浏览器兜底未通过：内置浏览器已打开抖音页面，但未捕获到可下载视频资源"), done.message);
      }
      assert.ok(done.message.includes("\n\nyt-dlp："), done.message);
      await waitFor(async () => ((await driver.rowText(done.id, "task-state")) === "失败" ? true : null), "the failed row", 20000);
      assert.equal(await driver.rowText(done.id, "task-message"), done.message);
    }
    assert.equal(readState().videos.length, 2);
    // The deep item's direct fallback read every page it asks for and the detail answer, and went on.
    const asked = hosts.requests.map((r) => `${r.host}${r.url}`);
    for (const wanted of [`www.iesdouyin.com/aweme/v1/web/aweme/detail/?aweme_id=${DeepItemId}`, `m.douyin.com/share/video/${DeepItemId}/`]) {
      assert.ok(asked.some((a) => a.startsWith(wanted)), `${wanted} in\n${asked.join("\n")}`);
    }
    await saveScreenshot(driver, "platform-douyin-failed.png");
  });
}
