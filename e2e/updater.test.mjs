// Application updates end to end: the test launcher runs from a temporary copy (the install folder),
// the update server is a loopback HTTPS server with a CA made here, and packages are signed by the
// minisign program with a test key the launcher is given. The background check offers the release;
// refused packages (one changed byte under a valid signature, a signature by another key) leave the
// installed file as it was; a good package (the launcher with marker bytes appended) is downloaded
// after a failed first attempt, the queued task is rested, the file is replaced and the process
// restarts into it, whose start settles the unfinished install.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, readFileSync, readlinkSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:https";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { launcherPath } from "./speech.mjs";
import { Driver, dropProxyEnvironment, processesNaming, readJson, saveScreenshot, waitFor } from "./webdriver.mjs";

const app = process.env.MOVUNA_APP;
const root = mkdtempSync(join(tmpdir(), "movuna-update-"));
const dataRoot = join(root, "data");
const installFolder = join(root, "install");
const installed = join(installFolder, "movuna_test_launcher");
const marker = Buffer.from(`\nMOVUNA-UPDATE-MARKER-${process.pid}\n`);
let driver;
let server;
let original;
let release = null; // what the server offers: { version, buildNumber, package, signature, sha256, size }
let failuresLeft = 0; // package requests answered 500 before the package
const requests = [];

dropProxyEnvironment();

function sign(keyName, bytes) {
  const file = join(root, `package-${keyName}-${Date.now()}`);
  writeFileSync(file, bytes);
  execFileSync("minisign", ["-S", "-s", join(root, `${keyName}.key`), "-m", file, "-x", `${file}.minisig`, "-t", "movuna e2e"], {
    stdio: "ignore",
  });
  return Buffer.from(readFileSync(`${file}.minisig`)).toString("base64");
}

function serve(request, response) {
  requests.push(request.url);
  if (request.url.startsWith("/updates/movuna/stable/linux/x86_64/")) {
    if (!release) {
      response.writeHead(204).end();
      return;
    }
    const manifest = {
      version: release.version,
      notes: "端到端测试版本",
      pub_date: "2026-12-18T00:00:00Z",
      platforms: { "linux-x86_64": { url: `https://127.0.0.1:${server.address().port}/movuna-package`, signature: release.signature } },
      buildNumber: release.buildNumber,
      sha256: release.sha256,
      size: release.size,
      displayVersion: release.version.split(".").slice(0, 2).join("."),
    };
    response.writeHead(200, { "content-type": "application/json" }).end(JSON.stringify(manifest));
    return;
  }
  if (request.url === "/movuna-package" && release) {
    if (failuresLeft > 0) {
      failuresLeft -= 1;
      response.writeHead(500, { "content-type": "text/plain" }).end("busy");
      return;
    }
    response.writeHead(200, { "content-type": "application/octet-stream", "content-length": release.package.length }).end(release.package);
    return;
  }
  response.writeHead(404).end();
}

function writeState(state) {
  writeFileSync(join(dataRoot, "state.json.tmp"), JSON.stringify(state));
  renameSync(join(dataRoot, "state.json.tmp"), join(dataRoot, "state.json"));
}

async function clickButton(label) {
  const button = await waitFor(async () => driver.findButton(label), `the button ${label}`);
  await driver.click(button);
}

async function dialogText() {
  return driver.text(await driver.find('[role="dialog"]'));
}

before(async () => {
  assert.ok(app, "MOVUNA_APP must name the built application");
  mkdirSync(dataRoot, { recursive: true });
  mkdirSync(installFolder, { recursive: true });
  copyFileSync(launcherPath(app), installed);
  // Without its debug sections the copy is a few megabytes, which keeps the three downloads short.
  execFileSync("strip", [installed]);
  chmodSync(installed, 0o755);
  original = readFileSync(installed);
  const certificate = join(root, "server.pem");
  const key = join(root, "server.key");
  execFileSync("openssl", ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", certificate, "-days", "2",
    "-subj", "/CN=movuna-e2e-updates", "-addext", "subjectAltName=IP:127.0.0.1", "-addext", "basicConstraints=critical,CA:TRUE"],
  { stdio: "ignore" });
  for (const name of ["release", "other"]) {
    execFileSync("minisign", ["-G", "-f", "-W", "-p", join(root, `${name}.pub`), "-s", join(root, `${name}.key`)], { stdio: "ignore" });
  }
  server = createServer({ key: readFileSync(key), cert: readFileSync(certificate) }, serve);
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  writeState({ settings: { controlServerURL: `https://127.0.0.1:${server.address().port}` } });
  process.env.MOVUNA_USER_DATA_ROOT = dataRoot;
  process.env.XDG_DATA_HOME = join(root, "xdg-data");
  process.env.XDG_CACHE_HOME = join(root, "xdg-cache");
  driver = await Driver.start();
  await driver.newSession(installed, ["--allow-webdriver-automation", `--updater-public-key=${join(root, "release.pub")}`,
    `--updater-ca-file=${certificate}`], { settleUpdateCheck: false });
  await driver.sessionRequest("POST", "/window/rect", { x: 0, y: 0, width: 1440, height: 960 });
});

after(async () => {
  await driver?.stop();
  server?.close();
  rmSync(root, { recursive: true, force: true });
});

// A release one version above the running one; `bytes` is what is served, signed by `keyName`,
// announced with the digest and size of `announced`.
async function offer({ bytes, announced = bytes, keyName = "release" }) {
  const state = readJson(join(dataRoot, "state.json"));
  const [major] = state.appVersion.split(".");
  release = {
    version: `${Number(major) + 1}.0.0`,
    buildNumber: state.appBuildNumber + 1,
    package: bytes,
    signature: sign(keyName, bytes),
    sha256: createHash("sha256").update(announced).digest("hex"),
    size: announced.length,
  };
  return release;
}

test("refused packages leave the installed program as it was", async () => {
  const good = Buffer.concat([original, marker]);
  const changed = Buffer.from(good);
  changed[1000] ^= 0xff;
  await offer({ bytes: changed, announced: good });
  // The background check a few seconds after start finds the release.
  const dialog = await waitFor(async () => {
    const text = await dialogText();
    return text.includes("Movuna 软件更新") ? text : null;
  }, "the update offer of the background check");
  assert.match(dialog, new RegExp(`发现新版本 ${release.version.replaceAll(".", "\\.")}`));
  await saveScreenshot(driver, "updater-offer.png");
  await clickButton("立即更新");
  // The install's answer, then the saved status ("更新失败：" and the same sentence).
  await waitFor(async () => (await driver.statusLine()).includes("更新包 SHA-256 与控制中心 manifest 不一致，已拒绝安装"),
    "the digest refusal in the status line", 60000);
  assert.deepEqual(readFileSync(installed), original);

  await offer({ bytes: good, keyName: "other" });
  const checked = await driver.invokeOk("check_app_update", { background: false });
  assert.equal(checked.updatePhase, "available");
  await clickButton("立即更新");
  await waitFor(async () => (await driver.statusLine()).includes("更新签名验证失败，已拒绝安装：签名密钥与可信公钥不匹配"),
    "the signature refusal", 60000);
  await saveScreenshot(driver, "updater-refused.png");
  assert.equal(requests.filter((url) => url === "/movuna-package").length, 2, "a refused signature is not retried");
  assert.deepEqual(readFileSync(installed), original);
  assert.equal(readJson(join(dataRoot, "state.json")).updatePhase, "failed");
});

test("a good package is installed after a failed first attempt and the process restarts into it", async () => {
  const good = Buffer.concat([original, marker]);
  await offer({ bytes: good });
  failuresLeft = 1;
  const checked = await driver.invokeOk("check_app_update", { background: false });
  assert.equal(checked.updatePhase, "available");
  // A task waiting in the queue when the update starts.
  const state = readJson(join(dataRoot, "state.json"));
  state.downloadTaskHistory = [{
    id: "7d3c1a52-0000-4000-8000-0000000000aa",
    folderId: "7d3c1a52-0000-4000-8000-000000000001",
    link: "https://v.example.com/video/1",
    stateRaw: "queued",
    sequenceNumber: 1,
  }];
  writeState(state);
  const [before] = processesNaming(installed).map((line) => Number(line.trim().split(/\s+/)[0]));
  assert.ok(before, "the launcher runs from the install folder");
  await clickButton("立即更新");
  await waitFor(async () => (await driver.statusLine()) === "更新下载中断，正在进行第 2 / 3 次安全重试",
    "the retry sentence in the status line", 60000);
  await saveScreenshot(driver, "updater-retrying.png");
  await waitFor(() => readFileSync(installed).subarray(-marker.length).equals(marker), "the new executable in place", 60000);
  const restarted = await waitFor(() => {
    const now = readJson(join(dataRoot, "state.json"));
    return now?.updateStatus === "上次安装未完成，当前旧版本仍可使用，请重新检查更新" ? now : null;
  }, "the restarted program to settle the install", 60000);
  assert.equal(restarted.updateError, "安装或重启未完成，当前旧版本和用户数据保持不变");
  const task = restarted.downloadTaskHistory.find((t) => t.id === "7d3c1a52-0000-4000-8000-0000000000aa");
  assert.equal(task.stateRaw, "paused");
  assert.equal(task.message, "软件更新前已安全暂停，重启后可继续");
  // The same process now runs the new file.
  assert.equal(readlinkSync(`/proc/${before}/exe`), installed);
  assert.deepEqual(readFileSync(installed), good);
});
