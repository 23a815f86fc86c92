// The record list at 10,000 records against the same application on an empty library, in the real
// window under Xvfb through WebKitWebDriver. Run by hand, like the other benchmarks:
//
//   MOVUNA_APP=$PWD/build/app/app/movuna xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" \
//     node bench/ui/record-list.mjs
//
// Figures (targets in brackets):
//   - navigation start to the first painted list, from the page's mark [≤ 1.3× the empty library];
//     beside that single start, the same start repeated on both libraries in turn (empty, full, empty,
//     …), with the ratio of the two medians: the load of a shared machine swings between two starts
//     minutes apart far more than a start's own cost;
//     also the time until every record's search text and sort keys are made, and the peak resident
//     size of the web and network processes [web process ≤ 2× the empty library's];
//   - a click on 文件名称, a click on 点赞 and one typed search character, each to the next painted
//     frame, median of 7 [each ≤ 4× the same action on the empty library];
//   - a screen per frame for 300 frames, 95th-percentile frame interval [≤ 1.5× the same scroll with
//     the list searched down to ~200 records].
// The large library has 2 KB transcripts and 300 first frames and 300 covers shared by its records.

import { execFileSync } from "node:child_process";
import { randomUUID } from "node:crypto";
import { mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { CoverFolder, FirstFrameFolder, makeClip, makePictures, MaterialFolder, recordOf, writeLibrary } from "../../e2e/record-library.mjs";
import { Driver, waitFor, useFoldersUnder } from "../../e2e/webdriver.mjs";

const app = process.env.MOVUNA_APP;
if (!app) throw new Error("MOVUNA_APP must name the built application");

const Records = 10000;
const Pictures = 300;
const Repeats = 7;
const Frames = 300;
const AlternatedStarts = 5;
const RareWord = "稀有标记"; // in 2% of the titles: the search that leaves ~200 records
const PaintMark = "movuna:records-painted";
const WarmMark = "movuna:records-warm";

const Platforms = ["抖音", "小红书", "快手", "视频号", "B站"];
const Words = "今天分享一个做饭的小技巧大家好欢迎来到我的频道我们一起看看这个城市的夜景和街头美食记得点赞关注";

function transcript(i) {
  let text = `第 ${i} 条：`;
  while (Buffer.byteLength(text) < 2048) text += Words;
  return text;
}

function libraryRecords(root, count) {
  const out = [];
  for (let i = 0; i < count; i += 1) {
    const fileName = `视频${i + 1}.mp4`;
    const picture = `p${String(i % Pictures).padStart(3, "0")}.jpg`;
    out.push(recordOf({
      id: randomUUID(),
      sequenceNumber: (i % 999) + 1,
      title: `${i % 50 === 0 ? RareWord : "作品"}标题${i + 1}`,
      fileName,
      platform: Platforms[i % Platforms.length],
      authorNickname: `作者${i % 137}`,
      link: `https://www.douyin.com/video/7${String(i).padStart(9, "0")}`,
      publishTime: new Date(Date.UTC(2024, 0, 1) + i * 3600e3).toISOString(),
      downloadTime: new Date(Date.UTC(2025, 0, 1) + i * 60e3).toISOString(),
      durationSeconds: 5 + ((i * 7) % 900),
      resolutionText: "1080x1920",
      likeCount: (i * 7919) % 100003,
      playCount: (i * 104729) % 1000003,
      commentCount: i % 1000,
      shareCount: i % 300,
      favoriteCount: i % 500,
      publishText: `作品 ${i + 1} 的文案 #日常`,
      transcriptText: transcript(i + 1),
      transcriptSource: "speech",
      remark: i % 4 === 0 ? `备注${i}` : null,
      downloadedVideoPath: join(root, MaterialFolder, fileName),
      videoFirstFramePath: join(root, FirstFrameFolder, picture),
      postCoverPath: join(root, CoverFolder, picture),
    }));
  }
  return out;
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
};

// Peak resident sizes (MiB) of the application's web and network processes, found in the process
// group the driver started.
function peakResident(group) {
  const lines = execFileSync("ps", ["-eo", "pid=,pgid=,comm="], { encoding: "utf8" }).split("\n");
  const out = {};
  for (const line of lines) {
    const [pid, pgid, comm] = line.trim().split(/\s+/);
    if (Number(pgid) !== group || !/^WebKit(Web|Network)/.test(comm ?? "")) continue;
    try {
      const kb = Number(/VmHWM:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, "utf8"))[1]);
      out[comm] = Math.max(out[comm] ?? 0, Math.round(kb / 1024));
    } catch {
      // gone already
    }
  }
  return out;
}

class Session {
  constructor(driver) {
    this.driver = driver;
  }

  execute(script, args = []) {
    return this.driver.sessionRequest("POST", "/execute/sync", { script, args });
  }

  executeAsync(script, args = []) {
    return this.driver.sessionRequest("POST", "/execute/async", { script, args });
  }

  mark(name) {
    return this.execute("const m = performance.getEntriesByName(arguments[0], 'mark')[0]; return m ? m.startTime : null;", [name]);
  }

  // One header click to the next painted frame, in the page's own clock.
  clickHeader(column) {
    return this.executeAsync(`const [column, done] = arguments;
      const header = document.querySelector('.records-th[data-column="' + column + '"]');
      const t0 = performance.now();
      header.click();
      requestAnimationFrame(() => setTimeout(() => done(performance.now() - t0), 0));`, [column]);
  }

  // Sets the search box as typing does; answers the time to the next painted frame.
  typeSearch(text) {
    return this.executeAsync(`const [text, done] = arguments;
      const input = document.querySelector('input[aria-label="搜索"]');
      const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
      const t0 = performance.now();
      setValue.call(input, text);
      input.dispatchEvent(new Event('input', { bubbles: true }));
      requestAnimationFrame(() => setTimeout(() => done(performance.now() - t0), 0));`, [text]);
  }

  // Scrolls a screen per frame (back up at the end) for `frames` frames; answers the frame intervals.
  scrollFrames(frames) {
    return this.executeAsync(`const [frames, done] = arguments;
      const list = document.querySelector('[data-testid="records-table"]');
      list.scrollTop = 0;
      const stamps = [];
      let direction = 1;
      const step = (t) => {
        stamps.push(t);
        if (stamps.length > frames) return done(stamps.slice(1).map((s, i) => s - stamps[i]));
        const end = list.scrollHeight - list.clientHeight;
        let next = list.scrollTop + direction * list.clientHeight;
        if (next >= end) { next = end; direction = -1; } else if (next <= 0) { next = 0; direction = 1; }
        list.scrollTop = next;
        requestAnimationFrame(step);
      };
      requestAnimationFrame(step);`, [frames]);
  }

  async settle() {
    // Lets the delayed sort save and its state answer land before the next action.
    await new Promise((r) => setTimeout(r, 1200));
  }
}

// The first start after a library was written with its transcripts inline moves them into their own
// files and rewrites every record, once; the page then receives the whole list a second time. A user
// meets that start once, the kept layout on every start after it, so the application is started once
// here and quits when the library file (which a save may rename) has taken the kept layout and stayed
// unchanged for 2 s.
async function storeInKeptLayout(dataRoot, inlineText) {
  const driver = await Driver.start();
  try {
    await driver.newSession(app, ["--allow-webdriver-automation"]);
    const page = new Session(driver);
    await waitFor(() => page.mark(PaintMark), "the painted list", 120000);
    let seen = "";
    let since = Date.now();
    await waitFor(() => {
      const databasePath = JSON.parse(readFileSync(join(dataRoot, "state.json"), "utf8")).activeLibrary.databasePath;
      const stat = statSync(databasePath);
      const now = `${databasePath}:${stat.mtimeMs}:${stat.size}`;
      if (now !== seen) {
        seen = now;
        since = Date.now();
        return null;
      }
      return Date.now() - since >= 2000 && !readFileSync(databasePath, "utf8").includes(inlineText);
    }, "the library file in its kept layout", 300000);
  } finally {
    await driver.stop();
  }
}

// Writes the library (in its kept layout) under a folder of its own; `measure` and `startOnce` then
// start the application on it.
async function prepare(label, records, makeFiles) {
  const root = mkdtempSync(join(tmpdir(), `movuna-bench-ui-${label}-`));
  const dataRoot = useFoldersUnder(root);
  const libraryRoot = join(root, "库");
  const list = records(libraryRoot);
  const clip = makeFiles(root, libraryRoot);
  // The fields the application fills in when it opens a library, filled in already (the rest of that
  // one-off rewrite is done by a first start, below): the measured start shows the list it keeps.
  for (const record of list) {
    Object.assign(record, {
      originalTitle: record.title,
      sourceLink: record.link,
      shareLink: record.link,
      fileSizeBytes: statSync(clip).size,
      postCoverUrl: record.postCoverPath,
      transcriptionStatus: "completed",
      ocrStatus: "pending",
    });
  }
  writeLibrary({ dataRoot, root: libraryRoot, name: label, records: list, clip });
  if (list.length > 0) await storeInKeptLayout(dataRoot, list[0].transcriptText);
  return { label, root, list };
}

// One start to the first painted list, nothing else done in it.
async function startOnce({ root }) {
  useFoldersUnder(root);
  const driver = await Driver.start();
  try {
    await driver.newSession(app, ["--allow-webdriver-automation"]);
    return await waitFor(() => new Session(driver).mark(PaintMark), "the painted list", 120000);
  } finally {
    await driver.stop();
  }
}

async function measure({ label, root, list }) {
  useFoldersUnder(root);
  const driver = await Driver.start();
  const figures = { records: list.length };
  try {
    await driver.newSession(app, ["--allow-webdriver-automation"]);
    // A slow scroll of 300 frames may take minutes.
    await driver.sessionRequest("POST", "/timeouts", { script: 600000 });
    await driver.sessionRequest("POST", "/window/rect", { x: 0, y: 0, width: 1600, height: 1050 });
    const page = new Session(driver);
    figures.paint = await waitFor(() => page.mark(PaintMark), "the painted list", 120000);
    figures.warm = await waitFor(() => page.mark(WarmMark), "the warmed caches", 120000);
    await page.settle();
    for (const [name, column] of [["fileNameClick", "fileName"], ["likeClick", "likeCount"]]) {
      const times = [];
      for (let i = 0; i < Repeats; i += 1) {
        times.push(await page.clickHeader(column));
        await page.settle();
      }
      figures[name] = median(times);
    }
    const typed = [];
    for (let i = 0; i < Repeats; i += 1) {
      typed.push(await page.typeSearch("视"));
      await page.typeSearch("");
      await page.settle();
    }
    figures.typedCharacter = median(typed);
    if (list.length > 0) {
      figures.scrollP95 = percentile(await page.scrollFrames(Frames), 95);
      await page.typeSearch(RareWord);
      figures.searchedCount = await page.execute("return document.querySelector('[data-testid=\"records-banner\"]').textContent;");
      figures.searchedScrollP95 = percentile(await page.scrollFrames(Frames), 95);
    }
    figures.peakResidentMiB = peakResident(driver.child.pid);
    console.error(label, JSON.stringify(figures));
  } finally {
    await driver.stop();
  }
  return figures;
}

function makeMedia(root, libraryRoot) {
  const clip = join(root, "clip.mp4");
  makeClip(clip, 2);
  const names = Array.from({ length: Pictures }, (_, i) => `p${String(i).padStart(3, "0")}`);
  makePictures(join(libraryRoot, FirstFrameFolder), names, "testsrc", "320x180");
  makePictures(join(libraryRoot, CoverFolder), names, "testsrc2", "180x320");
  return clip;
}

const emptyLibrary = await prepare("empty", () => [], () => null);
const fullLibrary = await prepare("full", (root) => libraryRecords(root, Records), makeMedia);
let empty, full;
const alternated = { empty: [], full: [] };
try {
  empty = await measure(emptyLibrary);
  full = await measure(fullLibrary);
  // The measured starts above changed the sort of both libraries alike; the repeated starts draw the
  // list in that sort.
  for (let i = 0; i < AlternatedStarts; i += 1) {
    for (const library of [emptyLibrary, fullLibrary]) alternated[library.label].push(await startOnce(library));
  }
  console.error("alternated", JSON.stringify(alternated));
} finally {
  for (const { root } of [emptyLibrary, fullLibrary]) rmSync(root, { recursive: true, force: true });
}

const ms = (v) => `${v.toFixed(1)} ms`;
const ratio = (a, b, target) => `${(a / b).toFixed(2)}× (target ≤ ${target}×)`;
console.log(`records: empty ${empty.records}, full ${full.records}`);
console.log(`navigation start → painted list: full ${ms(full.paint)}, empty ${ms(empty.paint)}, ${ratio(full.paint, empty.paint, 1.3)}`);
console.log(`navigation start → painted list, ${AlternatedStarts} starts of each in turn: full ${alternated.full.map(ms).join(", ")}; empty ${alternated.empty.map(ms).join(", ")}; medians ${ms(median(alternated.full))} / ${ms(median(alternated.empty))}, ${ratio(median(alternated.full), median(alternated.empty), 1.3)}`);
console.log(`navigation start → caches made for all records: ${ms(full.warm)}`);
for (const [name, label] of [["fileNameClick", "click 文件名称"], ["likeClick", "click 点赞"], ["typedCharacter", "one typed character"]]) {
  console.log(`${label} → painted: full ${ms(full[name])}, empty ${ms(empty[name])}, ${ratio(full[name], empty[name], 4)}`);
}
console.log(`scroll, a screen per frame for ${Frames} frames, p95 interval: all ${ms(full.scrollP95)}, searched (${full.searchedCount}) ${ms(full.searchedScrollP95)}, ${ratio(full.scrollP95, full.searchedScrollP95, 1.5)}`);
console.log(`peak resident MiB: full ${JSON.stringify(full.peakResidentMiB)}, empty ${JSON.stringify(empty.peakResidentMiB)}`);
// The web process holds the records once and draws only what is on screen: its peak at 10,000 records
// stays within twice the empty application's.
const webPeak = (figures) => Object.entries(figures.peakResidentMiB).find(([name]) => name.startsWith("WebKitWebProc"))?.[1];
if (webPeak(full) && webPeak(empty)) {
  console.log(`web process peak resident: full ${webPeak(full)} MiB, empty ${webPeak(empty)} MiB, ${ratio(webPeak(full), webPeak(empty), 2)}`);
}
