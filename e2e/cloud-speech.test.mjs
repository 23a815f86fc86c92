// Cloud speech with the user's own keys in the real application: the 语音转写 pane of the preferences
// window stores a DashScope key and tests the Aliyun configuration, a clip is transcribed against a
// loopback DashScope fake, and the Volcengine connection test runs against a loopback fake that first
// answers "task not found" and then refuses with 401. A Volcengine App ID left in the settings by an
// older version moves into the credential file at launch. No key ever reaches state.json (and its
// runtime log), any other file of the user data, or the page text.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { launcherPath } from "./speech.mjs";
import { Driver, dropProxyEnvironment, saveScreenshot, waitFor } from "./webdriver.mjs";
import { writeOpenLibraryState } from "./record-library.mjs";

const app = process.env.MOVUNA_APP;
const root = mkdtempSync(join(tmpdir(), "movuna-e2e-cloud-speech-"));
const library = join(root, "lib");
const temp = join(root, "tmp");
const DashKey = "sk-e2e-dashscope-4711";
const VolcToken = "volc-e2e-token-0815";
const VolcAppId = "volc-app-e2e-from-settings";
const SubmitPath = "/api/v1/services/audio/asr/transcription";
let driver;
let server;
let base;
// What the fakes saw, and how the Volcengine fake answers.
const received = [];
let volcAnswer = { status: 200, body: JSON.stringify({ header: { code: 45000001, message: "task not found" } }) };
let taskPolls = 0;

dropProxyEnvironment();

function readState() {
  try {
    return JSON.parse(readFileSync(join(root, "state.json"), "utf8"));
  } catch {
    return null;
  }
}

function invoke(cmd, args = {}) {
  return driver.invokeOk(cmd, args);
}

function answer(response, status, body) {
  response.writeHead(status, { "content-type": "application/json" });
  response.end(typeof body === "string" ? body : JSON.stringify(body));
}

before(async () => {
  assert.ok(app, "MOVUNA_APP must name the built application");
  for (const dir of [library, temp]) mkdirSync(dir, { recursive: true });
  server = createServer((request, response) => {
    let body = "";
    request.on("data", (chunk) => (body += chunk));
    request.on("end", () => {
      received.push({ method: request.method, url: request.url, headers: request.headers, body });
      if (request.url === SubmitPath) return answer(response, 200, { output: { task_id: "dash-task-1", task_status: "PENDING" } });
      if (request.url === "/api/v1/tasks/dash-task-1") {
        taskPolls += 1;
        if (taskPolls <= 2) return answer(response, 200, { output: { task_id: "dash-task-1", task_status: "RUNNING" } });
        return answer(response, 200, {
          output: { task_id: "dash-task-1", task_status: "SUCCEEDED", results: [{ transcription_url: `${base}/result.json` }] },
        });
      }
      if (request.url === "/result.json") return answer(response, 200, { transcripts: [{ text: "云端识别的第一句" }] });
      if (request.url === "/api/v3/auc/bigmodel/query") return answer(response, volcAnswer.status, volcAnswer.body);
      answer(response, 404, { message: "not here" });
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  base = `http://127.0.0.1:${server.address().port}`;
  execFileSync("ffmpeg", ["-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=2",
    "-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest",
    join(library, "clip.mp4")]);
  const clipId = "6f1d7f0e-8f37-4c49-9a0a-6f6f2d2b6c11";
  writeOpenLibraryState(root, library, {
    settings: { transcriptionMode: "local", cloudProvider: "volcengine", customVolcAppID: VolcAppId,
      managedVolcResourceID: "volc.seedasr.auc", managedVolcEndpoint: `${base}/api/v3/auc/bigmodel/submit` },
    videos: [{ id: clipId, sequenceDate: "20240101", sequenceNumber: 1, fileName: "clip.mp4", platform: "localImport",
      downloadedVideoPath: join(library, "clip.mp4"), durationSeconds: 2 }],
  });
  process.env.MOVUNA_USER_DATA_ROOT = root;
  process.env.TMPDIR = temp;
  driver = await Driver.start();
  await driver.newSession(launcherPath(app), ["--allow-webdriver-automation"]);
  await waitFor(async () => (await driver.title()).startsWith("Movuna - lib - "), "the page title");
});

after(async () => {
  await driver?.stop();
  server?.close();
  rmSync(root, { recursive: true, force: true });
});

const credentialsFile = () => join(root, "Credentials", "credentials.json");

function filesUnder(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    return entry.isDirectory() ? filesUnder(path) : entry.isFile() ? [path] : [];
  });
}

// Secrets live in Credentials/ only: not in state.json (with its runtime log) nor any other file.
function assertNoSecretsOnDisk(secrets = [DashKey, VolcToken, VolcAppId]) {
  const credentials = join(root, "Credentials");
  for (const file of filesUnder(root)) {
    if (file.startsWith(credentials + "/") || file.endsWith(".mp4")) continue;
    let bytes;
    try {
      bytes = readFileSync(file);
    } catch (error) {
      // A save's temporary file renamed away while the walk ran: its content is in the file checked next.
      if (error.code === "ENOENT") continue;
      throw error;
    }
    for (const secret of secrets) assert.ok(!bytes.includes(secret), `${file} holds no key`);
  }
}

const SettingsUrl = "movuna-app://localhost/index.html?movunaSettings=1&pane=transcription";

async function pageText() {
  return driver.sessionRequest("POST", "/execute/sync", { script: "return document.body.innerText;", args: [] });
}

async function clickButton(label) {
  await driver.click(await driver.findButton(label));
}

async function typeInto(label, text) {
  const field = await driver.find(`input[aria-label="${label}"]`);
  await driver.sessionRequest("POST", `/element/${field}/clear`, {});
  await driver.sendKeys(field, text);
}

async function chooseOption(label) {
  await driver.click(await driver.findXPath(`//option[normalize-space(.)='${label}']`));
}

async function messageOf(testId, expected) {
  return waitFor(async () => {
    const text = await driver.text(await driver.find(`[data-testid="${testId}"]`));
    return expected(text) ? text : null;
  }, `the message of ${testId}`, 30000);
}

test("a Volcengine App ID found in the settings moves into the credential file at launch", async () => {
  const file = await waitFor(() => (existsSync(credentialsFile()) ? JSON.parse(readFileSync(credentialsFile(), "utf8")) : null), "the credential file");
  assert.equal(file["com.tarvik.Movuna.CloudCredentials.volc.appid"], VolcAppId);
  assert.equal(readState().settings.customVolcAppID, undefined);
  assertNoSecretsOnDisk();
});

test("the preferences window opens on 语音转写 with the local model section", async () => {
  await driver.sessionRequest("POST", "/url", { url: SettingsUrl });
  await waitFor(async () => (await pageText()).includes("2. 本地模型设置"), "the speech pane");
  const current = await driver.find("[data-testid='prefs-section-transcription'][aria-current='page']");
  assert.equal(await driver.text(current), "语音转写");
  await waitFor(async () => (await pageText()).includes("模型尚未准备好"), "the model status");
  assert.ok(await driver.findButton("下载并校验模型"));
});

test("a DashScope key saved in the pane is stored owner-only and never shown", async () => {
  await chooseOption("阿里 FunASR");
  await typeInto("DashScope API Key", DashKey);
  await typeInto("阿里 Endpoint", `${base}${SubmitPath}`);
  await clickButton("保存阿里配置");
  await messageOf("speech-aliyun-message", (t) => t === "阿里 FunASR 配置已安全保存");
  await waitFor(async () => (await pageText()).includes("DashScope API Key（已保存）"), "the saved mark");
  const key = await driver.find('input[aria-label="DashScope API Key"]');
  assert.equal(await driver.sessionRequest("GET", `/element/${key}/property/value`), "");
  const file = JSON.parse(readFileSync(credentialsFile(), "utf8"));
  assert.equal(file["com.tarvik.Movuna.CloudCredentials.aliyun.dashscope.apiKey"], DashKey);
  assert.equal(statSync(credentialsFile()).mode & 0o777, 0o600);
  assert.equal(statSync(join(root, "Credentials")).mode & 0o777, 0o700);
  await clickButton("测试阿里配置");
  const sentence = await messageOf("speech-aliyun-message", (t) => t.startsWith("阿里云配置已保存"));
  assert.equal(sentence, "阿里云配置已保存（模型：fun-asr，文件上限：8 MB），实际可用性将在转写小文件时验证。");
  assert.ok(!(await pageText()).includes(DashKey));
  await saveScreenshot(driver, "cloud-speech-aliyun.png");
  assertNoSecretsOnDisk();
});

test("the cloud method saved in the pane transcribes a clip through the DashScope fake", async () => {
  await driver.click(await driver.findXPath("//button[@role='radio'][.//strong[normalize-space(.)='云端模型－自备 API']]"));
  await clickButton("保存");
  await waitFor(() => readState()?.settings?.transcriptionMode === "cloud" && readState().settings.cloudProvider === "aliyunFunASR",
    "the saved cloud method");
  const video = readState().videos[0];
  await invoke("transcribe_video", { id: video.id });
  const task = await waitFor(() => {
    const t = readState()?.downloadTaskHistory?.find((x) => x.customFieldValues?.__taskKind === "transcription");
    return t && (t.stateRaw === "completed" || t.stateRaw === "failed") ? t : null;
  }, "the cloud task to end", 60000);
  assert.equal(task.stateRaw, "completed", task.message);
  assert.equal(task.message, "阿里 FunASR 云端转写完成");
  assert.equal(task.customFieldValues.aliyunDashScopeTaskID, "dash-task-1");
  assert.equal(readFileSync(join(library, "视频下载与文稿", "clip.txt"), "utf8"), "云端识别的第一句");
  const submit = received.find((r) => r.url === SubmitPath);
  assert.equal(submit.headers.authorization, `Bearer ${DashKey}`);
  assert.ok(JSON.parse(submit.body).input.file_urls[0].startsWith("data:audio/mp4;base64,"));
  assert.equal(taskPolls, 3);
  // Temporary work goes into this user's own folder, one folder a run; the call left nothing in it.
  const own = `movuna-${process.getuid()}`;
  assert.deepEqual(readdirSync(temp).filter((f) => f.startsWith("movuna-") && f !== own), []);
  for (const run of existsSync(join(temp, own)) ? readdirSync(join(temp, own)) : []) {
    assert.deepEqual(readdirSync(join(temp, own, run)).filter((f) => f !== ".lock"), [], run);
  }
  assertNoSecretsOnDisk();
});

test("the Volcengine connection test passes on a missing task and reports a 401 refusal", async () => {
  await chooseOption("火山引擎 / 豆包语音");
  await clickButton("保存");
  await waitFor(() => readState()?.settings?.cloudProvider === "volcengine", "the saved provider");
  // The App ID came from the old settings; only the token is typed.
  assert.ok((await pageText()).includes("App ID（已保存）"));
  await typeInto("Access Token / API Key", VolcToken);
  await clickButton("保存自备 API");
  await waitFor(async () => (await pageText()).includes("Access Token / API Key（已保存）"), "the saved token");
  await clickButton("测试连接");
  await messageOf("speech-message", (t) => t === "自备火山 API 连接测试通过（未提交转写任务）。");
  const probe = received.filter((r) => r.url === "/api/v3/auc/bigmodel/query").at(-1);
  assert.equal(probe.headers["x-api-access-key"], VolcToken);
  assert.equal(probe.headers["x-api-app-key"], VolcAppId);
  volcAnswer = { status: 401, body: JSON.stringify({ message: `token ${VolcToken} rejected` }) };
  await clickButton("测试连接");
  const refused = await messageOf("speech-message", (t) => t.startsWith("火山 API 鉴权失败"));
  assert.equal(refused, '火山 API 鉴权失败：HTTP 401 {"message":"token [REDACTED] rejected"}');
  assert.ok(!(await pageText()).includes(VolcToken));
  await saveScreenshot(driver, "cloud-speech-volcengine.png");
  assertNoSecretsOnDisk();
});
