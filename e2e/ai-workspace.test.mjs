// The record's AI assistant pane in the real window, against the loopback DeepSeek fake: a record with
// a CR LF subtitle beside its clip and 文稿一 holding text; both as sources, a new 文稿二 as target; the
// answer written into 文稿二 (state.json and the document sidecar), undone, applied again and undone
// after a restart; with a dribbling fake, an edit of the target, a changed subtitle and a cancel each
// leave the stored text alone. Then the cards' own actions (rename, delete, hide, drag, restore, speech and
// OCR recognition), the prompt and preset saves and the settings card, all in the same window; last, an
// edit still in its field goes with 生成, and closing the window cancels the request it left running.

import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { completion, dribble, startDeepSeekFake } from "./deepseek-fake.mjs";
import { makeClip, MaterialFolder, recordOf, writeLibrary } from "./record-library.mjs";
import { launcherPath } from "./speech.mjs";
import { Driver, dropProxyEnvironment, saveScreenshot, waitFor } from "./webdriver.mjs";

const app = process.env.MOVUNA_APP;
const home = mkdtempSync(join(tmpdir(), "movuna-e2e-ai-workspace-"));
const dataRoot = join(home, "data");
const libraryRoot = join(home, "录像库");
const video = join(libraryRoot, MaterialFolder, "clip.mp4");
const subtitle = join(libraryRoot, MaterialFolder, "clip.srt");
const id = randomUUID();
const key = "sk-e2e-workspace-key";
const srt = "1\r\n00:00:00,500 --> 00:00:01,500\r\n第一句字幕\r\n\r\n2\r\n00:00:01,600 --> 00:00:02,000\r\n第二句字幕\r\n";
let driver;
let fake;
let slow = false;
let answers = 0;
let delivered = 0;
// Calls whose connection the app closed before the whole answer went: a cancel ends the call on the wire.
let cut = 0;

dropProxyEnvironment();

function answerChat(request, response) {
  answers += 1;
  response.on("finish", () => (delivered += 1));
  response.on("close", () => {
    if (!response.writableFinished) cut += 1;
  });
  const body = completion(`AI 成稿 ${answers}`);
  if (slow) return dribble(response, body, 25, 200);
  response.writeHead(200, { "content-type": "application/json" });
  return response.end(body);
}

const execute = (script, args = []) => driver.sessionRequest("POST", "/execute/sync", { script, args });
const paneText = () => execute(`return document.querySelector("[aria-label='DeepSeek AI 文稿助手'].ai-pane")?.innerText ?? "";`);
const waitForPane = (text) => waitFor(async () => ((await paneText()).includes(text) ? true : null), `the pane to say "${text}"`);
const storedRecord = () => JSON.parse(readFileSync(join(dataRoot, "state.json"), "utf8")).videos.find((v) => v.id === id);
const storedText = (n) => storedRecord().customFieldValues[n === 1 ? "__creativeTranscriptMarkdown" : `__creativeTranscriptMarkdown.${n}`];

async function start() {
  driver = await Driver.start();
  await driver.newSession(launcherPath(app), ["--allow-webdriver-automation"]);
  await waitFor(async () => (await driver.title()).startsWith("Movuna - "), "the page title");
  await driver.sessionRequest("POST", "/window/rect", { x: 0, y: 0, width: 1600, height: 1050 });
}

async function openPane() {
  await driver.click(await waitFor(() => driver.find(`.records-row[data-id="${id}"] .records-cell--index`), "the record's row"));
  await driver.click(await waitFor(() => driver.findButton("AI 智能排版"), "AI 智能排版"));
  await waitFor(() => driver.find("article[data-card='srtSubtitle']"), "the SRT card");
}

// The SRT card and 文稿一 as the request's sources (the first card with text is chosen on opening).
async function chooseBothSources() {
  await driver.click(await driver.find(".ai-pane__picker summary"));
  for (const title of ["SRT 字幕", "文稿一"]) {
    const box = await waitFor(() => driver.find(`input[aria-label='原稿 ${title}']`), `the ${title} box`);
    if (!(await driver.sessionRequest("GET", `/element/${box}/selected`))) await driver.click(box);
    // A loaded machine may paint the click late: the box must show it before the next one is chosen.
    await waitFor(async () => ((await driver.sessionRequest("GET", `/element/${box}/selected`)) ? true : null), `the ${title} box checked`);
  }
  await driver.click(await driver.findButton("确定"));
}

async function chooseTarget(n) {
  await execute(`const select = document.querySelector("select[aria-label='应用目标']");
    Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(select, arguments[0]);
    select.dispatchEvent(new Event("change", { bubbles: true }));`, [String(n)]);
}

async function generate(label) {
  await driver.click(await waitFor(() => driver.findButton(label), label));
}

before(async () => {
  assert.ok(app, "MOVUNA_APP must name the built application");
  fake = await startDeepSeekFake(answerChat);
  mkdirSync(join(libraryRoot, MaterialFolder), { recursive: true });
  const clip = join(home, "clip.mp4");
  makeClip(clip, 2);
  const record = recordOf({
    id,
    title: "AI 文稿测试",
    fileName: "clip.mp4",
    platform: "localImport",
    downloadedVideoPath: video,
    transcriptSource: "creative",
    customFieldValues: {
      __creativeTranscriptCount: "1",
      __creativeTranscriptMarkdown: "文稿一的原文。",
      __selectedCreativeTranscriptIndex: "1",
      __transcriptSource: "creative",
      __transcriptStorageSchema: "markdownTripleV2",
    },
  });
  writeLibrary({ dataRoot, root: libraryRoot, name: "AI 文稿库", records: [record], clip });
  writeFileSync(subtitle, srt);
  Object.assign(process.env, {
    HOME: home,
    MOVUNA_USER_DATA_ROOT: dataRoot,
    XDG_DATA_HOME: join(home, "xdg-data"),
    XDG_CACHE_HOME: join(home, "xdg-cache"),
  });
  await start();
  assert.equal((await driver.invoke("save_deepseek_api_key", { apiKey: key })).ok, true);
  const saved = await driver.invoke("save_ai_assistant_preferences", { request: {
    baseUrl: fake.base, selectedModel: "deepseek-v4-flash", mode: "speed", privacyAcknowledged: false, prompts: {}, customPresets: [] } });
  assert.equal(saved.ok, true, saved.value);
});

after(async () => {
  await driver?.stop();
  fake?.close();
  rmSync(home, { recursive: true, force: true });
});

test("two sources go to the service and the answer lands in a new 文稿二 with its undo", async () => {
  await openPane();
  await chooseBothSources();
  await driver.click(await driver.find("button[aria-label='新建目标文稿']"));
  await waitFor(async () => ((await execute("return document.querySelector(\"select[aria-label='应用目标']\").value;")) === "2" ? true : null), "文稿二 as target");

  await generate("生成");
  await waitFor(async () => ((await driver.alertText().catch(() => "")).startsWith("只有主动点击生成时") ? true : null), "the privacy question");
  await driver.acceptAlert();
  await waitForPane("AI 结果已自动保存到文稿二，撤销快照已持久化");
  const sent = JSON.parse(fake.chats()[0].body).messages[1].content;
  assert.ok(sent.includes("<movuna_source_1>") && sent.includes("<movuna_source_2>"), sent);
  assert.ok(sent.includes("第一句字幕\r\n"), "the subtitle is sent with its own line ends");
  assert.equal(storedText(2), "AI 成稿 1");
  const sidecars = readdirSync(libraryRoot, { recursive: true }).filter((p) => String(p).endsWith(".json"));
  assert.ok(sidecars.some((p) => readFileSync(join(libraryRoot, String(p)), "utf8").includes("AI 成稿 1")), "the document sidecar");
  await painted();
  await saveScreenshot(driver, "ai-workspace-result.png");

  await generate("撤销生成");
  await waitForPane("已恢复 AI 应用前快照");
  assert.equal(storedText(2), "");

  // Applied again, then undone after a restart: the undo lives on the record.
  await generate("生成");
  await waitForPane("撤销快照已持久化");
  assert.equal(storedText(2), "AI 成稿 2");
  await driver.stop();
  await start();
  await openPane();
  await generate("撤销生成");
  await waitForPane("已恢复 AI 应用前快照");
  assert.equal(storedText(2), "");
});

test("while a slow answer comes, an edited target, a changed subtitle and a cancel keep the stored text", async () => {
  slow = true;
  await chooseBothSources();
  await chooseTarget(2);

  // The target edited elsewhere while the request runs. No one can type into it in this window then: the
  // pane's editors are read-only while busy and its modal window covers the record view, whose creative
  // documents are shown read-only anyway. So the edit comes through the workspace save, as another writer
  // of the record would make it.
  let chats = fake.chats().length;
  await generate("生成");
  await waitFor(async () => (fake.chats().length > chats ? true : null), "the slow call").catch(async (e) => {
    throw new Error(`${e.message}; the pane said: ${(await paneText()).slice(0, 600)}`);
  });
  const edit = await driver.invoke("save_transcript_workspace", { request: { videoId: id, documents: [
    { index: 1, name: "文稿一", markdown: "文稿一的原文。" }, { index: 2, name: "文稿二", markdown: "手动输入的新文本" }], selectedIndex: 2 } });
  assert.equal(edit.ok, true, edit.value);
  await waitForPane("成稿已显示在绿色应用目标中，但自动保存失败：目标文稿在 AI 请求期间已被编辑，不能覆盖");
  assert.equal(storedText(2), "手动输入的新文本");

  // The subtitle rewritten on disk: the back end refuses, and there is no fallback write.
  chats = fake.chats().length;
  await generate("重新生成");
  await waitFor(async () => (fake.chats().length > chats ? true : null), "the slow call").catch(async (e) => {
    throw new Error(`${e.message}; the pane said: ${(await paneText()).slice(0, 600)}`);
  });
  writeFileSync(subtitle, srt.replace("第一句", "改过的第一句"));
  await waitForPane("成稿已显示在绿色应用目标中，但自动保存失败：AI 来源 srtSubtitle 在请求期间已变化，结果未写入；请重新生成");
  assert.equal(storedText(2), "手动输入的新文本");
  assert.ok(statSync(subtitle).isFile());

  // Cancelled: the call is cut on the wire, so no late answer comes.
  chats = fake.chats().length;
  const cutBefore = cut;
  await generate("重新生成");
  await waitFor(async () => (fake.chats().length > chats ? true : null), "the slow call").catch(async (e) => {
    throw new Error(`${e.message}; the pane said: ${(await paneText()).slice(0, 600)}`);
  });
  await generate("取消请求");
  await waitForPane("已取消 AI 请求；迟到结果不会应用");
  await waitFor(() => (delivered + cut === answers ? true : null), "the cancelled call to end on the wire", 20000);
  assert.equal(cut, cutBefore + 1);
  // The back end counts every answered call when its request ends; the cut call was never answered. All
  // time, not today: a run that passes midnight counts the earlier calls on the day before.
  await waitFor(async () => ((await driver.invoke("load_ai_assistant_state")).value.usage.allTime.requestCount === answers - cut ? true : null),
    "the cancelled request to end");
  assert.equal(storedText(2), "手动输入的新文本");
});

const cardButton = (card, label) =>
  waitFor(() => driver.findXPath(`//article[@data-card='${card}']//button[normalize-space(.)='${label}']`), `${label} on ${card}`);
const shownCards = () => execute(`return [...document.querySelectorAll(".ai-pane article[data-card]")].map((a) => a.dataset.card);`);
// The window's picture lags the page by a frame or two: wait for them before a screenshot.
const painted = () => driver.sessionRequest("POST", "/execute/async", {
  script: "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => done(true), 50)));", args: [] });
const layoutOf = async () => (await driver.invokeOk("load_ai_assistant_state")).layouts[id];

async function answerDialog(expected, text) {
  await waitFor(async () => ((await driver.alertText().catch(() => "")) === expected ? true : null), `the question "${expected}"`);
  if (text !== undefined) await driver.sendAlertText(text);
  await driver.acceptAlert();
}

// A drag as a person makes it, dispatched in the page: press on the card's grip, move in steps onto the
// drop zone, release there. Each step waits for a frame, as the page measures the drop zones on render.
function dragCard(card, zone) {
  return driver.sessionRequest("POST", "/execute/async", { script: `const [card, zone, done] = arguments;
    const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
    const grip = document.querySelector("article[data-card='" + card + "'] .ai-card__grip");
    const drop = document.querySelector(".ai-drop[data-zone='" + zone + "']");
    const from = grip.getBoundingClientRect(), to = drop.getBoundingClientRect();
    const x0 = from.left + from.width / 2, y0 = from.top + from.height / 2;
    const x1 = to.left + to.width / 2, y1 = to.top + Math.min(to.height / 2, 40);
    const at = (x, y) => ({ bubbles: true, cancelable: true, clientX: x, clientY: y, pointerId: 1, isPrimary: true, button: 0, buttons: 1 });
    (async () => {
      grip.dispatchEvent(new PointerEvent("pointerdown", at(x0, y0)));
      for (let step = 1; step <= 8; step += 1) {
        await frame();
        document.dispatchEvent(new PointerEvent("pointermove", at(x0 + ((x1 - x0) * step) / 8, y0 + ((y1 - y0) * step) / 8)));
      }
      await frame();
      document.dispatchEvent(new PointerEvent("pointerup", at(x1, y1)));
      done(true);
    })();`, args: [card, zone] });
}

test("cards are renamed, deleted, hidden, dragged and restored, and the layout is stored twice", async () => {
  slow = false;
  await driver.click(await cardButton("creative.2", "重命名"));
  await answerDialog("输入新的文稿名称；留空将恢复默认名称。", " 口播稿 ");
  await waitFor(() => (storedRecord().customFieldValues["__creativeTranscriptName.2"] === "口播稿" ? true : null), "the new name stored");
  await waitFor(() => driver.find("article[data-card='creative.2'][aria-label='口播稿']"), "the renamed card");

  // A third, empty document is made from the pane and deleted from its card.
  await driver.click(await driver.find("button[aria-label='新建目标文稿']"));
  await waitFor(() => driver.find("article[data-card='creative.3']"), "文稿三");
  await driver.click(await cardButton("creative.3", "删除"));
  await answerDialog("删除文稿三？\n\n这会删除这份空白文稿，并把后面的文稿依次前移。");
  await waitFor(() => (storedRecord().customFieldValues.__creativeTranscriptCount === "2" ? true : null), "two documents left");
  await waitFor(async () => ((await driver.statusLine()) === "已删除文稿三" ? true : null), "已删除文稿三");
  assert.equal(storedText(2), "手动输入的新文本");

  await driver.click(await cardButton("srtSubtitle", "隐藏"));
  await waitFor(() => (storedRecord().customFieldValues.__aiTranscriptHiddenSystemDocuments === '["srtSubtitle"]' ? true : null), "the hidden key");
  assert.deepEqual(await layoutOf(), { order: ["speech", "srtSubtitle", "ocrSubtitle", "creative.1", "creative.2"], hidden: ["srtSubtitle"] });
  assert.deepEqual(await shownCards(), ["speech", "ocrSubtitle", "creative.1", "creative.2"]);

  await dragCard("creative.2", 0);
  // The hidden SRT card keeps its place in the full order.
  const dragged = ["creative.2", "srtSubtitle", "speech", "ocrSubtitle", "creative.1"];
  await waitFor(() => (storedRecord().customFieldValues.__aiTranscriptComparisonOrder === JSON.stringify(dragged) ? true : null),
    "the dragged order stored");
  assert.deepEqual(await shownCards(), ["creative.2", "speech", "ocrSubtitle", "creative.1"]);
  assert.deepEqual((await layoutOf()).order, dragged);
  await painted();
  await saveScreenshot(driver, "ai-workspace-layout.png");

  await driver.click(await driver.findButton("全部恢复"));
  await waitFor(() => (storedRecord().customFieldValues.__aiTranscriptHiddenSystemDocuments === undefined ? true : null), "the hidden key removed");
  assert.deepEqual(await shownCards(), dragged);
  assert.deepEqual(await layoutOf(), { order: dragged, hidden: [] });
});

test("prompts, presets and the settings card are kept in the assistant state", async () => {
  const setInstruction = async (text) => driver.fill(await driver.find("textarea[aria-label='AI 要求']"), text);
  await setInstruction("  只改错别字，保留口语。 ");
  await driver.click(await driver.findButton("保存提示词"));
  await waitForPane("AI 提示词已保存到本机");
  assert.equal((await driver.invokeOk("load_ai_assistant_state")).prompts.correction, "只改错别字，保留口语。");

  await driver.click(await driver.findButton("保存为预设"));
  await answerDialog("预设名称", "口语预设");
  await waitForPane("已保存提示词预设“口语预设”");
  const [preset] = (await driver.invokeOk("load_ai_assistant_state")).customPresets;
  assert.deepEqual([preset.name, preset.prompt], ["口语预设", "只改错别字，保留口语。"]);

  await driver.click(await driver.findButton("恢复默认"));
  await driver.click(await driver.findButton("口语预设"));
  assert.equal(await execute(`return document.querySelector("select[aria-label='AI 操作']").value;`), "custom");
  await driver.click(await driver.find(`button[aria-label='删除预设口语预设']`));
  await waitFor(async () => ((await driver.invokeOk("load_ai_assistant_state")).customPresets.length === 0 ? true : null), "the preset deleted");

  await driver.click(await driver.find(".ai-settings-card summary"));
  await driver.click(await driver.findButton("读取模型与余额"));
  await waitForPane("余额：可用");
  const usage = (await driver.invokeOk("load_ai_assistant_state")).usage;
  assert.ok((await paneText()).includes(`请求：${usage.allTime.requestCount} 次`));
  await painted();
  await saveScreenshot(driver, "ai-workspace-settings.png");
});

test("the speech and OCR cards start recognition for a record without either text", async () => {
  assert.ok(!storedRecord().transcriptText && !storedRecord().ocrText);
  await driver.click(await cardButton("speech", "语音识别"));
  await driver.click(await cardButton("ocrSubtitle", "OCR 识别"));
  const tasksOf = (kind) => (JSON.parse(readFileSync(join(dataRoot, "state.json"), "utf8")).downloadTaskHistory ?? [])
    .filter((t) => t.customFieldValues?.__taskKind === kind && t.customFieldValues.__taskVideoId?.toLowerCase() === id.toLowerCase());
  await waitFor(() => (tasksOf("transcription").length === 1 ? true : null), "the transcription task");
  await waitFor(() => (tasksOf("ocr").length === 1 ? true : null), "the OCR task");
  // Both write the record when they end: the next case edits it and must not race their saves.
  const ended = (kind) => ["completed", "failed", "cancelled"].includes(tasksOf(kind)[0]?.stateRaw);
  await waitFor(() => (ended("transcription") && ended("ocr") ? true : null), "both recognitions to end", 120000);
});

test("an edit still in its field goes with 生成, and closing the window cancels the running request", async () => {
  slow = true;
  const before = storedText(2);
  // Typed into 文稿一's card and not left: the press on 生成 is what ends the edit.
  const editor = await waitFor(() => driver.find("textarea[aria-label='文稿一 正文']"), "文稿一's field");
  await driver.sendKeys(editor, "补上的一句。");
  const chats = fake.chats().length;
  await driver.click(await driver.find(".ai-pane__actions button"));
  await waitFor(async () => (fake.chats().length > chats ? true : null), "the slow call").catch(async (e) => {
    throw new Error(`${e.message}; the pane said: ${(await paneText()).slice(0, 600)}`);
  });
  const sent = JSON.parse(fake.chats().at(-1).body).messages[1].content;
  assert.ok(sent.includes("文稿一的原文。补上的一句。"), sent);
  assert.equal(storedText(1), "文稿一的原文。补上的一句。");

  await waitFor(async () => ((await driver.invokeOk("get_ephemeral_runtime_activities")).length === 1 ? true : null), "the request listed");
  await driver.click(await driver.findXPath("//div[@class='ai-dialog__bar']/button[normalize-space(.)='关闭']"));
  await waitFor(async () => ((await execute("return document.querySelector('.ai-dialog') === null;")) ? true : null), "the window closed");
  await waitFor(async () => ((await driver.invokeOk("get_ephemeral_runtime_activities")).length === 0 ? true : null), "the request cancelled");
  assert.ok(delivered < answers, "cancelled while its answer was still on the way");
  await waitFor(() => (delivered + cut === answers ? true : null), "the cancelled call to end on the wire", 20000);
  assert.equal(storedText(2), before);
});
