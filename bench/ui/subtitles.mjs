// The subtitle editor and the transcript editor at two hours against the same editors at a few lines,
// in the real window under Xvfb through WebKitWebDriver, plus the page's SRT model in node. Run by hand,
// like the other benchmarks:
//
//   MOVUNA_APP=$PWD/build/app/app/movuna xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" \
//     node bench/ui/subtitles.mjs
//
// Figures (targets in brackets), each the median of 9, in the page's own clock:
//   - one character typed into cue 1,200 of 2,400 cues to the next painted frame [≤ 2× cue 10 of 20];
//   - a seek of the player to another cue until that cue's row is marked active [≤ 2× the 20-cue case];
//   - parsing and serialising the 2,400 cues [≤ 3× JSON.parse plus JSON.stringify of the same cues];
//   - one character typed into a two-hour Markdown transcript to the next painted frame [≤ 2× a
//     one-paragraph transcript].

import { execFileSync } from "node:child_process";
import { randomUUID } from "node:crypto";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { MaterialFolder, recordOf, writeLibrary } from "../../e2e/record-library.mjs";
import { Driver, dropProxyEnvironment, waitFor, useFoldersUnder } from "../../e2e/webdriver.mjs";

const app = process.env.MOVUNA_APP;
if (!app) throw new Error("MOVUNA_APP must name the built application");

const Repeats = 9;
const LongCues = 2400; // two hours at one cue every three seconds
const ShortCues = 20;
const here = dirname(fileURLToPath(import.meta.url));
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

function stamp(ms) {
  const two = (n) => String(n).padStart(2, "0");
  return `${two(Math.floor(ms / 3600000))}:${two(Math.floor(ms / 60000) % 60)}:${two(Math.floor(ms / 1000) % 60)},${String(ms % 1000).padStart(3, "0")}`;
}

function srtText(count) {
  let out = "";
  for (let i = 0; i < count; i += 1) {
    out += `${i + 1}\n${stamp(i * 3000)} --> ${stamp(i * 3000 + 2500)}\n第 ${i + 1} 句字幕，今天我们一起看看这座城市的夜景和街头美食\n\n`;
  }
  return out;
}

function transcriptText(paragraphs) {
  const out = [];
  for (let i = 0; i < paragraphs; i += 1) out.push(`第 ${i + 1} 段：大家好，欢迎来到我的频道，今天分享一个做饭的小技巧，记得点赞关注。`);
  return out.join("\n\n");
}

// The page's SRT model, bundled for node from its TypeScript source.
async function srtModel() {
  const esbuild = await import(pathToFileURL(join(here, "../../ui/node_modules/esbuild/lib/main.js")).href);
  const built = await esbuild.build({
    entryPoints: [join(here, "../../ui/src/features/subtitles/srtModel.ts")],
    bundle: true, format: "esm", platform: "node", write: false,
  });
  return import(`data:text/javascript;base64,${Buffer.from(built.outputFiles[0].text).toString("base64")}`);
}

function timeIt(body, rounds = 200) {
  for (let i = 0; i < 50; i += 1) body(); // past the compiler's warm-up
  const times = [];
  for (let i = 0; i < rounds; i += 1) {
    const t0 = performance.now();
    body();
    times.push(performance.now() - t0);
  }
  return median(times);
}

async function modelFigures() {
  const model = await srtModel();
  const text = srtText(LongCues);
  const cues = model.parseSrt(text);
  if (cues.length !== LongCues) throw new Error(`parsed ${cues.length} cues`);
  const json = JSON.stringify(cues);
  return {
    // Each text is read once, so a string built lazily is paid for as the caller will pay.
    model: timeIt(() => { const out = model.serializeSrt(model.parseSrt(text)); out.charCodeAt(out.length >> 1); }),
    json: timeIt(() => { const out = JSON.stringify(JSON.parse(json)); out.charCodeAt(out.length >> 1); }),
  };
}

class Page {
  constructor(driver) {
    this.driver = driver;
  }

  execute(script, args = []) {
    return this.driver.sessionRequest("POST", "/execute/sync", { script, args });
  }

  executeAsync(script, args = []) {
    return this.driver.sessionRequest("POST", "/execute/async", { script, args });
  }

  async open(id, tab) {
    await this.driver.click(await waitFor(() => this.driver.find(`[data-id="${id}"]`), "the record row"));
    await this.driver.click(await waitFor(() => this.driver.findXPath(`//button[@role='tab'][normalize-space(.)='${tab}']`), `the ${tab} tab`));
  }

  // Brings cue `n` into the virtualised list and answers once its field exists.
  async showCue(n, total) {
    await waitFor(() => this.execute("return document.querySelectorAll('[data-testid=subtitle-row]').length > 0 || null"), "the subtitle rows");
    return waitFor(() => this.execute(`const [n, total] = arguments;
      const list = document.querySelector('.subtitle-editor__list');
      const field = document.querySelector('textarea[aria-label="第 ' + n + ' 段字幕"]');
      if (field) { field.scrollIntoView({ block: "center" }); return true; }
      list.scrollTop = list.scrollHeight * (n - 1) / total;
      return null;`, [n, total]), `cue ${n}`);
  }

  // One key typed into a text field through the window's keyboard, from the key's event to the next
  // painted frame after the field took the character.
  async typeInto(selector) {
    await this.execute(`const field = document.querySelector(arguments[0]);
      if (!field) throw new Error('no field ' + arguments[0]);
      field.focus();
      field.setSelectionRange(field.value.length, field.value.length);
      window.__typed = null;
      let t0 = 0;
      field.addEventListener('keydown', () => { t0 = performance.now(); }, { once: true });
      field.addEventListener('input', () => requestAnimationFrame(() => setTimeout(() => { window.__typed = performance.now() - t0; }, 0)), { once: true });`, [selector]);
    await this.driver.sessionRequest("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions: [{ type: "keyDown", value: "a" }, { type: "keyUp", value: "a" }] }] });
    await this.driver.sessionRequest("DELETE", "/actions");
    return waitFor(() => this.execute("return window.__typed"), "the typed character painted");
  }

  // Moves the player to cue `n` and answers the time until that cue's row is the active one.
  seekTo(n) {
    return this.executeAsync(`const [n, done] = arguments;
      const video = document.querySelector('[data-testid=preview-video]');
      const wanted = '第 ' + n + ' 段字幕';
      const t0 = performance.now();
      video.currentTime = (n - 1) * 3 + 1;
      const check = () => {
        const active = document.querySelector('[aria-current=true] textarea');
        if (active && active.getAttribute('aria-label') === wanted) return done(performance.now() - t0);
        if (performance.now() - t0 > 10000) return done(-1);
        requestAnimationFrame(check);
      };
      requestAnimationFrame(check);`, [n]);
  }
}

async function settle() {
  // Lets the debounced save of the previous character land before the next one.
  await new Promise((r) => setTimeout(r, 900));
}

async function editorFigures(page, record) {
  const figures = {};
  await page.open(record.id, "SRT 字幕");
  const typed = [];
  for (let i = 0; i < Repeats; i += 1) {
    await page.showCue(record.typeCue, record.cues);
    typed.push(await page.typeInto(`textarea[aria-label="第 ${record.typeCue} 段字幕"]`));
    await settle();
  }
  figures.typeCue = median(typed);
  await page.execute("document.activeElement?.blur()");
  await settle();
  await waitFor(() => page.execute("return document.querySelector('[data-testid=preview-video]')?.readyState >= 1 || null"), "the clip's metadata");
  const seeks = [];
  for (let i = 0; i < Repeats; i += 1) {
    const target = record.seekCues[i % record.seekCues.length];
    const took = await page.seekTo(target);
    if (took < 0) throw new Error(`cue ${target} never became active`);
    seeks.push(took);
  }
  figures.seek = median(seeks);
  await page.open(record.id, "语音文稿");
  const editor = `[data-testid="markdown-editor-语音文稿"]`;
  await page.execute(`document.querySelector(arguments[0]).dispatchEvent(new PointerEvent('pointerover', { bubbles: true }));
    document.querySelector(arguments[0]).dispatchEvent(new PointerEvent('pointerenter'));`, [editor]);
  const field = `textarea[aria-label="语音文稿 Markdown 编辑器"]`;
  await waitFor(() => page.execute("return document.querySelector(arguments[0]) ? true : null", [field]), "the transcript field");
  const markdown = [];
  for (let i = 0; i < Repeats; i += 1) {
    markdown.push(await page.typeInto(field));
    await settle();
  }
  figures.typeMarkdown = median(markdown);
  return figures;
}

dropProxyEnvironment();
const root = mkdtempSync(join(tmpdir(), "movuna-bench-ui-subtitles-"));
const dataRoot = useFoldersUnder(root);
const libraryRoot = join(root, "库");

// One two-hour clip (tiny picture, one frame a second) serves both records, so seeks cost the same.
const clip = join(root, "clip.mp4");
execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=duration=7200:size=160x90:rate=1",
  "-c:v", "libx264", "-preset", "ultrafast", "-g", "5", "-pix_fmt", "yuv420p", "-movflags", "+faststart", clip], { timeout: 300000 });
const records = [
  { id: randomUUID(), name: "short", cues: ShortCues, typeCue: 10, seekCues: [5, 15], paragraphs: 1 },
  { id: randomUUID(), name: "long", cues: LongCues, typeCue: 1200, seekCues: [600, 1800], paragraphs: 2400 },
];
writeLibrary({
  dataRoot, root: libraryRoot, name: "字幕基准", clip, settings: { independentWindowVideoPlayback: false },
  records: records.map((r, i) => recordOf({
    id: r.id, sequenceNumber: i + 1, title: r.name, fileName: `${r.name}.mp4`, platform: "localImport",
    downloadedVideoPath: join(libraryRoot, MaterialFolder, `${r.name}.mp4`),
    transcriptText: transcriptText(r.paragraphs), transcriptSource: "srtSubtitle",
    customFieldValues: { __transcriptSource: "srtSubtitle", __transcriptStorageSchema: "markdownTripleV2" },
  })),
});
for (const r of records) writeFileSync(join(libraryRoot, MaterialFolder, `${r.name}.srt`), srtText(r.cues));

const figures = {};
const driver = await Driver.start();
try {
  await driver.newSession(app, ["--allow-webdriver-automation"]);
  await driver.sessionRequest("POST", "/timeouts", { script: 120000 });
  await driver.sessionRequest("POST", "/window/rect", { x: 0, y: 0, width: 1600, height: 1050 });
  await waitFor(async () => ((await driver.title()).startsWith("Movuna - ") ? true : null), "the page title");
  const page = new Page(driver);
  for (const r of records) figures[r.name] = await editorFigures(page, r);
} finally {
  await driver.stop();
  rmSync(root, { recursive: true, force: true });
}
figures.model = await modelFigures();

const ms = (v) => `${v.toFixed(2)} ms`;
const ratio = (a, b, target) => `${(a / b).toFixed(2)}× (target ≤ ${target}×)`;
const { short, long, model } = figures;
console.log(`type into cue 1,200 of ${LongCues} → painted: ${ms(long.typeCue)}; cue 10 of ${ShortCues}: ${ms(short.typeCue)}; ${ratio(long.typeCue, short.typeCue, 2)}`);
console.log(`seek → active row: ${LongCues} cues ${ms(long.seek)}; ${ShortCues} cues ${ms(short.seek)}; ${ratio(long.seek, short.seek, 2)}`);
console.log(`parse + serialise ${LongCues} cues: ${ms(model.model)}; JSON.parse + JSON.stringify: ${ms(model.json)}; ${ratio(model.model, model.json, 3)}`);
console.log(`type into the two-hour transcript → painted: ${ms(long.typeMarkdown)}; one paragraph: ${ms(short.typeMarkdown)}; ${ratio(long.typeMarkdown, short.typeMarkdown, 2)}`);
