// Exports in the real window, on one library of three clips (one with a PNG cover, one with an
// attachment, one with a transcript and a link that holds a token): the table report (looked at in
// WebKit's MiniBrowser), the filtered records as a library file with compressed covers, the complete
// package (reopened as a library), Markdown notes, a copy of the open file and its rename. One
// application serves every case.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { randomUUID } from "node:crypto";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, join } from "node:path";
import { after, before, test } from "node:test";
import { CoverFolder, MaterialFolder, makeClip, recordOf, writeLibrary } from "./record-library.mjs";
import { Driver, dropProxyEnvironment, readJson, saveScreenshot, waitFor } from "./webdriver.mjs";

const app = process.env.MOVUNA_APP;
const root = mkdtempSync(join(tmpdir(), "movuna-e2e-exports-"));
const dataRoot = join(root, "data");
const library = join(root, "lib");
const out = join(root, "out"); // ASCII: xdotool types it reliably
const statePath = join(dataRoot, "state.json");
const ids = [randomUUID(), randomUUID(), randomUUID()];
let driver;

dropProxyEnvironment();

function readState() {
  return readJson(statePath);
}

async function statusLine() {
  return driver.text(await driver.find('[data-testid="status-line"]'));
}

async function waitForStatus(test, what, budget = 60000) {
  let last = "";
  try {
    return await waitFor(async () => (test((last = await statusLine())) ? last : null), what, budget);
  } catch (error) {
    throw new Error(`${error.message} (it says "${last}")`);
  }
}

async function clickButton(label) {
  await driver.click(await waitFor(() => driver.findButton(label), `the button "${label}"`));
}

async function menuItem(menu, label) {
  await clickButton(menu);
  const item = await waitFor(() => driver.findXPath(`//*[@role='menuitem'][normalize-space(.)='${label}']`), `the menu item "${label}"`);
  await driver.click(item);
}

function xdotool(...args) {
  return execFileSync("xdotool", args, { encoding: "utf8", timeout: 20000 }).trim();
}

async function answerPicker(title, path) {
  const id = await waitFor(() => {
    try {
      return xdotool("search", "--onlyvisible", "--name", `^${title}$`).split("\n")[0] || null;
    } catch {
      return null; // not mapped yet
    }
  }, `the picker "${title}"`);
  xdotool("windowfocus", "--sync", id);
  xdotool("key", "--clearmodifiers", "ctrl+l");
  xdotool("key", "ctrl+a");
  xdotool("type", "--delay", "60", path);
  xdotool("key", "Return");
}

function pngFile(path, size) {
  execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", `testsrc=size=${size}:rate=1`, "-frames:v", "1", path]);
}

before(async () => {
  assert.ok(app, "MOVUNA_APP must name the built application");
  mkdirSync(out, { recursive: true });
  const clip = join(root, "clip.mp4");
  makeClip(clip, 1);
  const material = join(library, MaterialFolder);
  const records = ids.map((id, i) =>
    recordOf({
      id,
      sequenceNumber: i + 1,
      fileName: `v${i + 1}.mp4`,
      platform: "抖音",
      title: `第${i + 1}条`,
      downloadedVideoPath: join(material, `v${i + 1}.mp4`),
    }));
  records[0].postCoverPath = join(library, CoverFolder, "v1.png");
  records[0].postCoverUrl = records[0].postCoverPath;
  records[1].customFieldValues = { __repositoryRelativeAttachmentPaths: JSON.stringify(["附件/说明.txt"]) };
  records[2].transcriptText = "第三条的文稿";
  records[2].link = "https://v.example.com/p?a=1&Access-Token=abc123";
  const databasePath = writeLibrary({ dataRoot, root: library, name: "导出库", records, clip });
  pngFile(join(library, CoverFolder, "v1.png"), "1280x720");
  writeFileSync(join(library, "附件", "说明.txt"), "附件内容");
  // Covers of a library file travel with its tasks: one task per record, in the file and the state.
  const tasks = records.map((r) => ({ id: r.id, link: r.link ?? `https://v.example.com/${r.id}`, stateRaw: "completed",
    downloadedVideoPath: r.downloadedVideoPath, postCoverUrl: r.postCoverUrl, sequenceNumber: r.sequenceNumber }));
  const file = readJson(databasePath);
  file.state.downloadTaskHistory = tasks;
  writeFileSync(databasePath, JSON.stringify(file));
  const state = readJson(statePath);
  state.downloadTaskHistory = tasks;
  writeFileSync(statePath, JSON.stringify(state));

  process.env.MOVUNA_USER_DATA_ROOT = dataRoot;
  process.env.XDG_DATA_HOME = join(root, "xdg-data");
  process.env.XDG_CACHE_HOME = join(root, "xdg-cache");
  process.env.XDG_CONFIG_HOME = join(root, "xdg-config");
  process.env.HOME = join(root, "home");
  mkdirSync(process.env.HOME, { recursive: true });
  driver = await Driver.start();
  await driver.newSession(app, ["--allow-webdriver-automation"]);
  await waitFor(async () => (await driver.title()).startsWith("Movuna - "), "the page title");
});

after(async () => {
  await driver?.stop();
  rmSync(root, { recursive: true, force: true });
});

test("导出表格 writes a report with pictures that a browser shows", async () => {
  await menuItem("导出", "导出表格");
  await clickButton("导出");
  const target = join(out, "report.xls");
  await answerPicker("导出表格", target);
  await waitForStatus((s) => s === `表格已导出：${target}`, "the report written");
  const report = readFileSync(target, "utf8");
  assert.equal(report.match(/<tr style=/g).length, 3);
  assert.ok(report.includes("Access-Token=%5BREDACTED%5D"));
  assert.ok(!report.includes("abc123"));
  assert.equal(report.match(/data:image\/png;base64,/g).length, 3, "a first frame per row");
  assert.ok(report.includes("data:image/jpeg;base64,"), "the PNG cover as a JPEG");

  // The report as a page in WebKit's own browser, its pictures painted.
  const html = join(out, "report.html");
  copyFileSync(target, html);
  const viewer = await Driver.start();
  try {
    await viewer.newSession("/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser", ["--automation", `file://${html}`]);
    await viewer.sessionRequest("POST", "/url", { url: `file://${html}` });
    const loaded = await waitFor(async () => {
      const value = await viewer.sessionRequest("POST", "/execute/sync", {
        script: "return [...document.images].filter((i) => i.complete && i.naturalWidth > 0).length;",
        args: [],
      });
      return value >= 4 ? value : null;
    }, "the report's pictures");
    assert.ok(loaded >= 4);
    await saveScreenshot(viewer, "exports-table-report.png");
  } finally {
    await viewer.stop();
  }
});

test("导出筛选结果为 Movuna 文件 carries compressed covers and no first frames", async () => {
  await menuItem("导出", "导出筛选结果为 Movuna 文件...");
  await waitFor(() => driver.findXPath("//h2[normalize-space(.)='自定义导出 Movuna 文件']"), "the export dialog");
  await driver.click(await driver.findXPath("//label[span[normalize-space(.)='封面图']]/select/option[@value='compressed']"));
  await driver.click(await driver.findXPath("//label[span[normalize-space(.)='视频首帧']]/select/option[@value='none']"));
  await saveScreenshot(driver, "exports-movuna-dialog.png");
  await clickButton("继续导出");
  const target = join(out, "picked.mvlb");
  await answerPicker("导出筛选结果为 Movuna 文件", target);
  await waitForStatus((s) => s === "导出筛选结果为 Movuna 文件完成", "the export finished");
  const file = readJson(target);
  assert.equal(file.state.videos.length, 3);
  assert.deepEqual(file.firstFrameAssetsByVideoID, {});
  const cover = file.coverAssetsByTaskID[ids[0]];
  assert.equal(cover.mimeType, "image/jpeg");
  const jpeg = join(out, "cover.jpg");
  writeFileSync(jpeg, Buffer.from(cover.base64Data, "base64"));
  const size = execFileSync("ffprobe", ["-v", "error", "-show_entries", "stream=width,height", "-of", "csv=p=0", jpeg], { encoding: "utf8" }).trim();
  assert.equal(size, "512,288");
});

test("打包为完整视频库 builds a library folder that opens with every video", async () => {
  await menuItem("导出", "打包为完整视频库...");
  await answerPicker("选择完整视频库打包目录", join(out, "pkg"));
  await waitForStatus((s) => s.startsWith("完整视频库已打包：复制视频 3 个"), "the package built", 120000);
  const folder = join(out, "pkg", "导出库");
  const report = readJson(join(folder, "打包报告.json"));
  assert.equal(report.complete, true);
  const opened = await driver.invoke("open_video_library", { path: report.databasePath });
  assert.equal(opened.ok, true, JSON.stringify(opened.value));
  assert.equal(opened.value.videos.length, 3);
  for (const video of opened.value.videos) assert.ok(existsSync(join(folder, MaterialFolder, video.fileName)), video.fileName);
  await waitFor(async () => (await driver.title()).includes("Movuna - 导出库"), "the package opened");
  await saveScreenshot(driver, "exports-package-opened.png");
  // Back to the original library for the next cases.
  const back = await driver.invoke("open_video_library", { path: readState().recentRepositories.find((r) => r.rootPath === library).databasePath });
  assert.equal(back.ok, true, JSON.stringify(back.value));

  // With one video gone the package is partial, and says so.
  rmSync(join(library, MaterialFolder, "v2.mp4"));
  await menuItem("导出", "打包为完整视频库...");
  const question = await waitFor(async () => await driver.alertText(), "the missing-files question");
  assert.ok(question.startsWith("打包前检查发现：\n缺失视频 1 个"), question);
  await driver.acceptAlert();
  await answerPicker("选择完整视频库打包目录", join(out, "pkg"));
  await waitForStatus((s) => s.startsWith("视频库已部分打包：复制视频 2 个，缺失视频 1 个"), "the partial package", 120000);
  assert.equal(readJson(join(out, "pkg", "导出库-2", "打包报告.json")).complete, false);
});

test("导出 Markdown writes notes with the cover beside them", async () => {
  await menuItem("导出", "导出 Markdown");
  const status = await waitForStatus((s) => /^已导出 \d+ 个 Markdown 文件/.test(s), "the notes written");
  await waitFor(() => driver.findXPath("//h2[normalize-space(.)='Markdown 导出完成']"), "the result dialog");
  await saveScreenshot(driver, "exports-markdown-result.png");
  await clickButton("知道了");
  // Without a selection the current record is exported, or every record when there is none.
  const count = Number(status.match(/^已导出 (\d+) 个/)[1]);
  const settings = readState().settings;
  const base = settings.markdownExportFolderPath.trim() || settings.markdownExportDir.trim() || join(library, "Markdown");
  const folder = join(base, "Movuna素材", "抖音");
  const notes = readdirSync(folder).filter((name) => name.endsWith(".md")).sort();
  assert.equal(notes.length, count, notes.join(","));
  const withCover = notes.find((name) => name.startsWith("001-"));
  if (withCover) {
    assert.ok(readFileSync(join(folder, withCover), "utf8").includes("![[assets/001-cover.png]]"));
    assert.ok(existsSync(join(folder, "assets", "001-cover.png")));
  }
  // Every record through the command the batch bar uses.
  const all = await driver.invoke("export_markdown_records", { scope: "selected", ids });
  assert.equal(all.ok, true, JSON.stringify(all.value));
  const first = readFileSync(join(folder, readdirSync(folder).filter((n) => n.startsWith("001-") && n.endsWith(".md")).sort()[0]), "utf8");
  assert.ok(first.includes("![[assets/001-cover"), first);
});

test("导出当前 Movuna 副本 writes a copy that opens with every record, and the file can be renamed", async () => {
  const target = join(out, "copy.mvlb");
  await menuItem("视频库", "导出当前 Movuna 副本...");
  await answerPicker("导出当前 Movuna 副本", target);
  await waitForStatus((s) => s === "已导出 Movuna 副本（当前视频库未切换）：copy.mvlb", "the copy written");
  const original = readState().activeLibrary.databasePath;

  await driver.click(await driver.find('[data-testid="database-file-name"]'));
  const input = await waitFor(() => driver.find('input[aria-label="Movuna 文件名"]'), "the rename dialog");
  await driver.sessionRequest("POST", `/element/${input}/clear`, {});
  await driver.sendKeys(input, "改名后\uE007");
  await waitForStatus((s) => s === "已重命名 Movuna 文件：改名后.mvlb", "the rename");
  assert.equal(readState().activeLibrary.databasePath, join(library, "改名后.mvlb"));
  assert.ok(!existsSync(original));
  await saveScreenshot(driver, "exports-renamed.png");

  const reopened = await driver.invoke("open_video_library", { path: target });
  assert.equal(reopened.ok, true, JSON.stringify(reopened.value));
  assert.equal(reopened.value.videos.length, 3);
  assert.equal(basename(reopened.value.activeLibrary.databasePath), "copy.mvlb");
});
