// Exports in the real window, on one library of three clips (one with a PNG cover, one with an
// attachment, one with a transcript and a link that holds a token): the table report (looked at in
// WebKit's MiniBrowser), the selected records as a library file with compressed covers, the complete
// package (reopened as a library), Markdown notes, a copy of the open file and its rename. One
// application serves every case.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { randomUUID } from "node:crypto";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, test } from "node:test";
import { CoverFolder, MaterialFolder, makeClip, recordOf, writeLibrary } from "./record-library.mjs";
import { decodePng } from "./png.mjs";
import { launcherPath } from "./speech.mjs";
import { Driver, answerPicker, dropProxyEnvironment, readJson, saveScreenshot, waitFor } from "./webdriver.mjs";

const app = process.env.MOVUNA_APP;
const artifacts = join(dirname(fileURLToPath(import.meta.url)), "artifacts");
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

function statusLine() {
  return driver.statusLine();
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

// A button of the open dialog: the toolbar's "导出" menu shares its label with the table dialog's button.
async function clickDialogButton(label) {
  const xpath = `//*[@role='dialog']//button[normalize-space(.)='${label}']`;
  await driver.click(await waitFor(() => driver.findXPath(xpath), `the dialog button "${label}"`));
}

// A menu already open (a picker's last Return can land on the focused trigger as the picker closes) is
// used as it is: clicking its trigger again would close it.
async function menuItem(menu, label) {
  const trigger = await waitFor(() => driver.findButton(menu), `the button "${menu}"`);
  if ((await driver.attribute(trigger, "aria-expanded")) !== "true") await driver.click(trigger);
  const item = await waitFor(() => driver.findXPath(`//*[@role='menuitem'][normalize-space(.)='${label}']`), `the menu item "${label}"`);
  await driver.click(item);
}

// "打开视频库" with the folder given in the picker (its one library file opens); done once the header
// names the folder and the state has it open.
async function openLibraryFolder(folder) {
  await menuItem("视频库", "打开视频库");
  // The shared answer presses Return again while the chooser stays open: the typed folder is entered
  // first, and the next Return chooses it.
  await answerPicker("打开视频库文件夹", folder);
  const name = `当前视频库：${basename(folder)}`;
  await waitFor(async () => (await driver.text(await driver.find('[data-testid="library-name"]'))) === name, `the header "${name}"`);
  await waitFor(() => readState()?.activeLibrary?.rootPath === folder, `${folder} open in the state`);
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
  const databasePath = writeLibrary({ dataRoot, root: library, name: "exportlib", records, clip });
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
  await driver.newSession(launcherPath(app), ["--allow-webdriver-automation"]);
  await waitFor(async () => (await driver.title()).startsWith("Movuna - "), "the page title");
});

after(async () => {
  await driver?.stop();
  rmSync(root, { recursive: true, force: true });
});

test("导出表格 writes a report with pictures that a browser shows", async () => {
  await menuItem("导出", "导出表格");
  await clickDialogButton("导出");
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
    // Wide enough for the picture columns, as a spreadsheet shows them.
    await viewer.sessionRequest("POST", "/window/rect", { width: 1800, height: 900 });
    // Each picture's visible part (its cell clips it), once every picture is decoded.
    const measure = () => viewer.sessionRequest("POST", "/execute/sync", {
      script: `const pictures = [...document.images];
        if (pictures.length < 4 || pictures.some((i) => !i.complete || i.naturalWidth === 0)) return null;
        return pictures.map((i) => {
          const own = i.getBoundingClientRect();
          const cell = i.parentElement.getBoundingClientRect();
          const left = Math.max(own.left, cell.left), right = Math.min(own.right, cell.right);
          return { x: Math.round((left + right) / 2), y: Math.round((own.top + own.bottom) / 2), width: right - left };
        });`,
      args: [],
    });
    const boxes = await waitFor(measure, "the report's pictures");
    assert.equal(boxes.length, 4, "three first frames and one cover");
    for (const box of boxes) assert.ok(box.width >= 16, JSON.stringify(box));
    // Painting lags decoding, and the resize above may still be laying the table out on a busy machine:
    // the pictures count as shown once a screenshot taken between two equal measurements has no picture
    // centre in page white.
    let png;
    await waitFor(async () => {
      const first = await measure();
      png = await viewer.screenshot();
      const second = await measure();
      if (!first || JSON.stringify(first) !== JSON.stringify(second)) {
        throw new Error(`the pictures still moving: ${JSON.stringify(first)} then ${JSON.stringify(second)}`);
      }
      const image = decodePng(png);
      const colour = (box) => {
        const at = (box.y * image.width + box.x) * image.channels;
        return [image.pixels[at], image.pixels[at + 1], image.pixels[at + 2]];
      };
      const white = second.filter((box) => colour(box).every((c) => c > 240));
      if (white.length > 0) {
        throw new Error(`white at ${JSON.stringify(white)} in a ${image.width}×${image.height} screenshot`);
      }
      return true;
    }, "the pictures painted");
    mkdirSync(artifacts, { recursive: true });
    writeFileSync(join(artifacts, "exports-table-report.png"), png);
  } finally {
    await viewer.stop();
  }
});

test("导出选中为 Movuna 文件 carries compressed covers and no first frames", async () => {
  await menuItem("选择", "全选");
  await menuItem("导出", "导出选中为 Movuna 文件...");
  await waitFor(() => driver.findXPath("//h2[normalize-space(.)='自定义导出 Movuna 文件']"), "the export dialog");
  const untouched = await driver.screenshot();
  await driver.click(await driver.findXPath("//label[span[normalize-space(.)='封面图']]/select/option[@value='compressed']"));
  await driver.click(await driver.findXPath("//label[span[normalize-space(.)='视频首帧']]/select/option[@value='none']"));
  const chosen = await driver.sessionRequest("POST", "/execute/sync", {
    script: "return [...document.querySelectorAll('[role=dialog] select')].map((s) => s.selectedOptions[0].text);",
    args: [],
  });
  assert.deepEqual(chosen, ["内嵌压缩版 Base64（小体积）", "不内嵌，只保留路径"]);
  await waitFor(async () => !(await driver.screenshot()).equals(untouched), "the choices painted");
  await saveScreenshot(driver, "exports-movuna-dialog.png");
  await clickDialogButton("继续导出");
  const target = join(out, "picked.mvlb");
  await answerPicker("导出选中为 Movuna 文件", target);
  await waitForStatus((s) => s === "导出选中为 Movuna 文件完成", "the export finished");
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
  const built = await waitForStatus((s) => s.startsWith("完整视频库已打包：复制视频 3 个"), "the package built", 120000);
  // The status names the report inside the new library folder (named after the library).
  const reportPath = built.slice(built.indexOf("报告：") + "报告：".length);
  const folder = dirname(reportPath);
  assert.equal(folder, join(out, "pkg", "exportlib"));
  const report = readJson(reportPath);
  assert.equal(report.complete, true);
  await openLibraryFolder(folder);
  // The packaged cover, loaded from the package's own cover folder.
  await waitFor(() => driver.sessionRequest("POST", "/execute/sync", {
    script: "return [...document.querySelectorAll('img.records-thumb')].some((i) => i.complete && i.naturalWidth > 0);",
    args: [],
  }), "the packaged cover shown");
  await saveScreenshot(driver, "exports-package-opened.png");
  const opened = readState();
  assert.equal(opened.activeLibrary.rootPath, folder);
  assert.equal(opened.videos.length, 3);
  for (const video of opened.videos) {
    assert.ok(video.downloadedVideoPath.startsWith(join(folder, MaterialFolder)), video.downloadedVideoPath);
    assert.ok(existsSync(video.downloadedVideoPath), video.downloadedVideoPath);
  }
  // Back to the original library for the next cases.
  await openLibraryFolder(library);

  // With one video gone the package is partial, and says so.
  rmSync(join(library, MaterialFolder, "v2.mp4"));
  await menuItem("导出", "打包为完整视频库...");
  const question = await waitFor(async () => await driver.alertText(), "the missing-files question");
  assert.ok(question.startsWith("打包前检查发现：\n缺失视频 1 个"), question);
  await driver.acceptAlert();
  await answerPicker("选择完整视频库打包目录", join(out, "pkg"));
  const partial = await waitForStatus((s) => s.startsWith("视频库已部分打包：复制视频 2 个，缺失视频 1 个"), "the partial package", 120000);
  const partialReport = partial.slice(partial.indexOf("报告：") + "报告：".length);
  assert.notEqual(dirname(partialReport), folder, "a second package beside the first");
  assert.equal(readJson(partialReport).complete, false);
});

test("导出 Markdown writes notes with the cover beside them", async () => {
  // The three records chosen, as a person would before exporting them.
  await menuItem("选择", "全选");
  await menuItem("导出", "导出 Markdown");
  await waitForStatus((s) => s.startsWith("已导出 3 个 Markdown 文件"), "the notes written");
  await waitFor(() => driver.findXPath("//h2[normalize-space(.)='Markdown 导出完成']"), "the result dialog");
  await saveScreenshot(driver, "exports-markdown-result.png");
  await clickDialogButton("知道了");
  const settings = readState().settings;
  const base = settings.markdownExportFolderPath.trim() || settings.markdownExportDir.trim() || join(library, "Markdown");
  const folder = join(base, "Movuna素材", "抖音");
  const notes = readdirSync(folder).filter((name) => name.endsWith(".md")).sort();
  assert.deepEqual(notes.map((name) => name.slice(0, 4)), ["001-", "002-", "003-"], notes.join(","));
  const first = readFileSync(join(folder, notes[0]), "utf8");
  assert.ok(first.includes("![[assets/001-cover.png]]"), first);
  assert.ok(existsSync(join(folder, "assets", "001-cover.png")));
  const third = readFileSync(join(folder, notes[2]), "utf8");
  assert.ok(third.includes("第三条的文稿"), third);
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
