// The AI assistant's settings and generation through the real application, against a DeepSeek fake on
// loopback that records every request: the key and address saved, models and balance read, a whole-text
// and a long outline-first generation through the command bridge, a cancel while the fake dribbles, and
// the usage Movuna counted, with the state file private and free of the key.

import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { completion, dribble, startDeepSeekFake } from "./deepseek-fake.mjs";
import { launcherPath } from "./speech.mjs";
import { Driver, dropProxyEnvironment, saveScreenshot, waitFor } from "./webdriver.mjs";

const app = process.env.MOVUNA_APP;
const home = mkdtempSync(join(tmpdir(), "movuna-e2e-ai-"));
const root = join(home, "data");
const key = "sk-e2e-fake-key-7f3a";
let seen;
let driver;
let fake;
let base;

dropProxyEnvironment();

// The fake's answer to one chat call, chosen from what it asks.
function answerChat(request, response) {
  const user = request.messages[1].content;
  if ([...user].length > 30000) {
    response.writeHead(400, { "content-type": "application/json" });
    return response.end(JSON.stringify({ error: { message: "This model's maximum context length is 131072 tokens" } }));
  }
  if (user.includes("慢慢来")) return dribble(response, completion("迟到的结果"));
  response.writeHead(200, { "content-type": "application/json" });
  if (request.messages[0].content.includes("提炼为层级清晰的 Markdown 内容提纲。")) return response.end(completion("# 统一提纲"));
  const match = user.match(/当前是第 (\d+)\/(\d+) 段/);
  return response.end(completion(match ? `第 ${match[1]} 段改写` : "整篇改写"));
}

async function invoke(cmd, args = {}) {
  const answer = await driver.invoke(cmd, args);
  return answer;
}

function generation(requestId, operation, sourceMarkdown) {
  return { request: { requestId, operation, sourceMarkdown, customInstruction: "", addEmojis: false, model: "", mode: "speed" } };
}

before(async () => {
  assert.ok(app, "MOVUNA_APP must name the built application");
  mkdirSync(root, { recursive: true });
  fake = await startDeepSeekFake(answerChat);
  base = fake.base;
  seen = fake.seen;
  Object.assign(process.env, {
    HOME: home,
    MOVUNA_USER_DATA_ROOT: root,
    XDG_DATA_HOME: join(home, "xdg-data"),
    XDG_CACHE_HOME: join(home, "xdg-cache"),
  });
  driver = await Driver.start();
  await driver.newSession(launcherPath(app), ["--allow-webdriver-automation"]);
  await waitFor(async () => (await driver.title()).startsWith("Movuna"), "the page title");
});

after(async () => {
  await driver?.stop();
  fake?.close();
  rmSync(home, { recursive: true, force: true });
});

function visibleText() {
  return driver.sessionRequest("POST", "/execute/sync", { script: "return document.body.innerText;", args: [] });
}

async function field(css) {
  return waitFor(() => driver.find(css), css);
}

async function isEnabled(label) {
  const button = await waitFor(() => driver.findButton(label), label);
  return driver.sessionRequest("GET", `/element/${button}/enabled`);
}

// The 今日 card values, in order.
function todayCards() {
  return driver.sessionRequest("POST", "/execute/sync", {
    script: `return [...document.querySelectorAll("[aria-label='今日'] .ai-settings__card-value")].map((e) => e.textContent);`,
    args: [],
  });
}

test("the AI 文稿助手 page saves the key and address and tests the connection", async () => {
  const current = new URL(await driver.sessionRequest("GET", "/url"));
  current.search = "?movunaSettings=1&pane=aiAssistant";
  await driver.sessionRequest("POST", "/url", { url: current.toString() });
  await waitFor(async () => (await visibleText()).includes("DeepSeek 连接"), "the AI page");
  assert.equal(await isEnabled("测试连接"), false);
  assert.equal(await isEnabled("刷新用量"), false);

  await driver.click(await waitFor(() => driver.findXPath("//summary[normalize-space(.)='高级设置']"), "高级设置"));
  const address = await field("input[aria-label='Base URL']");
  await driver.sessionRequest("POST", `/element/${address}/clear`, {});
  await driver.sendKeys(address, "http://api.example.com");
  await driver.click(await driver.findButton("保存配置"));
  await waitFor(async () => (await visibleText()).includes("DeepSeek Base URL 必须使用 HTTPS（本机地址除外）"),
    "the refusal of a plain-http address");

  assert.equal(await isEnabled("测试连接"), false);
  await driver.sendKeys(await field("input[aria-label='DeepSeek API Key']"), key);
  await driver.sessionRequest("POST", `/element/${address}/clear`, {});
  await driver.sendKeys(address, base);
  assert.equal(await isEnabled("测试连接"), true);
  await driver.click(await driver.findButton("测试连接"));
  await waitFor(async () => (await visibleText()).includes("连接成功，模型 deepseek-v4-flash 可用"), "the connection test");
  const text = await visibleText();
  assert.ok(text.includes("110.00 CNY"), text);
  assert.ok(text.includes("当前可正常调用"), text);
  const keyField = await field("input[aria-label='DeepSeek API Key']");
  assert.equal(await driver.sessionRequest("GET", `/element/${keyField}/property/value`), "");
  for (const path of ["/models", "/user/balance"]) {
    assert.equal(seen.find((r) => r.url === path)?.authorization, `Bearer ${key}`);
  }
  const stateFile = join(root, "ai", "assistant-state-v1.json");
  assert.ok(!readFileSync(stateFile, "utf8").includes(key));
  assert.equal(JSON.parse(readFileSync(stateFile, "utf8")).baseUrl, base);
  assert.equal(statSync(stateFile).mode & 0o777, 0o600);
  assert.equal(statSync(join(root, "ai")).mode & 0o777, 0o700);
  await saveScreenshot(driver, "ai-settings.png");
});

test("settings, account queries and generations through the command bridge", async () => {
  const refused = await invoke("save_ai_assistant_preferences", { request: {
    baseUrl: "http://api.example.com", selectedModel: "deepseek-v4-flash", mode: "speed", privacyAcknowledged: true,
    prompts: {}, customPresets: [] } });
  assert.deepEqual(refused, { ok: false, value: "DeepSeek Base URL 必须使用 HTTPS（本机地址除外）" });

  const keySaved = await invoke("save_deepseek_api_key", { apiKey: ` ${key} ` });
  assert.equal(keySaved.ok, true, keySaved.value);
  assert.equal(keySaved.value.apiKeySaved, true);
  const saved = await invoke("save_ai_assistant_preferences", { request: {
    baseUrl: `${base}/`, selectedModel: "deepseek-v4-flash", mode: "speed", privacyAcknowledged: true, prompts: {},
    customPresets: [] } });
  assert.equal(saved.ok, true, saved.value);
  assert.equal(saved.value.baseUrl, base);

  assert.deepEqual(await invoke("get_deepseek_models"), { ok: true, value: ["deepseek-v4-flash", "deepseek-v4-pro"] });
  const balance = await invoke("get_deepseek_balance");
  assert.deepEqual(balance.value, { isAvailable: true, balances: [
    { currency: "CNY", totalBalance: "110.00", grantedBalance: "10.00", toppedUpBalance: "100.00" }] });
  for (const path of ["/models", "/user/balance"]) {
    const request = seen.find((r) => r.url === path);
    assert.equal(request?.authorization, `Bearer ${key}`);
  }

  const whole = await invoke("generate_ai_transcript", generation("e2e-whole", "summary", "短短一段原文。"));
  assert.equal(whole.ok, true, whole.value);
  assert.equal(whole.value.resultMarkdown, "整篇改写");
  assert.equal(whole.value.usage.requestCount, 1);

  const paragraph = "长文内容。".repeat(4000); // 20,000 characters
  const long = await invoke("generate_ai_transcript", generation("e2e-long", "custom", `${paragraph}\n\n${paragraph}`));
  assert.equal(long.ok, true, long.value);
  assert.equal(long.value.resultMarkdown, "第 1 段改写\n\n第 2 段改写");
  assert.equal(long.value.usage.requestCount, 3);
  assert.ok(long.value.warnings.includes("原文过长，已先生成统一提纲，再逐块处理并安全合并。"));

  // Started in the page without waiting, so the cancel can go while the fake dribbles.
  const chats = seen.filter((r) => r.url === "/chat/completions").length;
  await driver.sessionRequest("POST", "/execute/sync", {
    script: `window.__aiCancelled = null;
      window.webkit.messageHandlers.movuna.postMessage(JSON.stringify({ kind: "invoke", cmd: "generate_ai_transcript",
        args: arguments[0] })).then((r) => { window.__aiCancelled = r; });`,
    args: [generation("e2e-slow", "summary", "慢慢来的原文")],
  });
  await waitFor(() => seen.filter((r) => r.url === "/chat/completions").length > chats, "the slow call to arrive");
  assert.deepEqual(await invoke("cancel_ai_transcript", { requestId: " e2e-slow " }), { ok: true, value: null });
  const cancelled = await waitFor(async () => driver.sessionRequest("POST", "/execute/sync",
    { script: "return window.__aiCancelled;", args: [] }), "the cancelled generation to end");
  assert.deepEqual(JSON.parse(cancelled), { ok: false, value: "已取消 DeepSeek 文稿处理。" });

  // Answered calls: whole 1, long 3 (the refused first call is not billed); the cancelled call was cut
  // on the wire and never answered.
  const state = await invoke("load_ai_assistant_state");
  assert.equal(state.value.usage.today.requestCount, 4);
  assert.equal(state.value.usage.today.totalTokens, 480);

  const stateFile = join(root, "ai", "assistant-state-v1.json");
  assert.equal(statSync(stateFile).mode & 0o777, 0o600);
  assert.equal(statSync(join(root, "ai")).mode & 0o777, 0o700);
  assert.ok(!readFileSync(stateFile, "utf8").includes(key));
  const credentials = join(root, "Credentials", "credentials.json");
  assert.equal(statSync(credentials).mode & 0o777, 0o600);
  assert.ok(readFileSync(credentials, "utf8").includes(key));
});

test("the 今日 cards show what the generations counted", async () => {
  await driver.click(await driver.findButton("刷新用量"));
  await waitFor(async () => (await visibleText()).includes("官方余额已刷新；调用和 Token 为 Movuna 本机真实累计"), "the refresh");
  // 4 answered calls of 120 tokens: 100 in, 20 out each.
  assert.deepEqual(await todayCards(), ["4", "400", "80", "480"]);
  await saveScreenshot(driver, "ai-settings-usage.png");
});
