// The platforms' own host names served by the test: the test file runs again inside a network and
// mount namespace of its own, where an address on the loopback device stands for every listed host
// (through a bind-mounted /etc/hosts) and a certificate authority the test made is trusted (through the
// bind-mounted system bundle). Everything the application starts (curl, yt-dlp, ffmpeg, libcurl) then
// reaches the test's HTTPS server under the constant host names, and nothing reaches the outside.

import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { readFileSync, readlinkSync, writeFileSync } from "node:fs";
import { createServer } from "node:https";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { test } from "node:test";
import { waitFor } from "./webdriver.mjs";

// A public-looking address: links that pages supply are fetched only at public addresses.
export const HostAddress = "1.2.3.4";
const SystemBundle = "/etc/ssl/certs/ca-certificates.crt";

// True only inside a namespace made for the file: some ancestor process (the test runner outside)
// is in another network namespace. Anything unreadable counts as not inside, so the host's own
// /etc/hosts and bundle are never touched.
export function inOwnNetwork() {
  const own = readlinkSync("/proc/self/ns/net");
  let pid = process.ppid;
  while (pid > 1) {
    try {
      if (readlinkSync(`/proc/${pid}/ns/net`) !== own) return true;
      pid = Number(readFileSync(`/proc/${pid}/stat`, "utf8").replace(/^.*\) /s, "").split(" ")[1]);
    } catch {
      return false;
    }
  }
  return false;
}

// Outside the namespace: one test that runs `moduleUrl`'s own cases inside a fresh one and passes
// when they all pass (their report is shown either way).
export function runInOwnNetwork(moduleUrl, name) {
  test(name, { timeout: 180000 }, async () => {
    const file = fileURLToPath(moduleUrl);
    const own = process.getuid?.() === 0 ? [] : ["--map-root-user"];
    // Without the runner's marker the inner runner would take itself for a nested call and run nothing.
    const inner = { ...process.env };
    delete inner.NODE_TEST_CONTEXT;
    const child = spawn("unshare", [...own, "--net", "--mount", "--", process.execPath, "--test",
      "--test-reporter=spec", "--test-concurrency=1", file], { stdio: ["ignore", "pipe", "pipe"], env: inner });
    let output = "";
    child.stdout.on("data", (d) => { output += d; process.stderr.write(d); });
    child.stderr.on("data", (d) => { output += d; process.stderr.write(d); });
    const status = await new Promise((resolve) => child.on("close", (code) => resolve(code)));
    assert.equal(status, 0, `the cases inside the namespace failed:\n${output.split("\n").slice(-60).join("\n")}`);
    assert.match(output, /pass [1-9]/, "the cases inside the namespace ran");
  });
}

// Inside the namespace: the loopback device up with HostAddress, a CA and a server certificate for
// `hosts` made in `dir`, /etc/hosts and the system bundle replaced for this namespace only, and an
// HTTPS server on HostAddress:443 answering through `handle(request, response, body)`. Every request is
// recorded as {host, method, url, headers, body}.
export async function servePlatformHosts(dir, hosts, handle) {
  assert.ok(inOwnNetwork(), "the platform hosts are served only inside the test's own namespace");
  execFileSync("ip", ["link", "set", "lo", "up"]);
  execFileSync("ip", ["addr", "add", `${HostAddress}/32`, "dev", "lo"]);
  const openssl = (...args) => execFileSync("openssl", args, { stdio: ["ignore", "ignore", "pipe"] });
  const at = (name) => join(dir, name);
  openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Movuna Test CA",
    "-keyout", at("ca.key"), "-out", at("ca.pem"));
  writeFileSync(at("server.ext"), `basicConstraints=CA:FALSE\nsubjectAltName=${hosts.map((h) => `DNS:${h}`).join(",")}\n`);
  openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", `/CN=${hosts[0]}`, "-keyout", at("server.key"),
    "-out", at("server.csr"));
  openssl("x509", "-req", "-in", at("server.csr"), "-CA", at("ca.pem"), "-CAkey", at("ca.key"),
    "-CAcreateserial", "-days", "2", "-extfile", at("server.ext"), "-out", at("server.pem"));
  writeFileSync(at("hosts"), `127.0.0.1 localhost\n${HostAddress} ${hosts.join(" ")}\n`);
  writeFileSync(at("bundle.crt"), readFileSync(SystemBundle, "utf8") + readFileSync(at("ca.pem"), "utf8"));
  execFileSync("mount", ["--bind", at("hosts"), "/etc/hosts"]);
  execFileSync("mount", ["--bind", at("bundle.crt"), SystemBundle]);

  const requests = [];
  const server = createServer({ key: readFileSync(at("server.key")), cert: readFileSync(at("server.pem")) },
    (request, response) => {
      const chunks = [];
      request.on("data", (d) => chunks.push(d));
      request.on("end", () => {
        const seen = { host: (request.headers.host ?? "").replace(/:443$/, ""), method: request.method, url: request.url,
          headers: request.headers, body: Buffer.concat(chunks).toString("utf8") };
        requests.push(seen);
        Promise.resolve(handle(seen, response, request)).catch((error) => {
          if (!response.headersSent) response.writeHead(500);
          response.end(String(error));
        });
      });
    });
  await new Promise((resolve) => server.listen(443, HostAddress, resolve));
  return {
    requests,
    caFile: at("ca.pem"),
    close: () => {
      server.closeAllConnections?.();
      server.close();
    },
  };
}

// Answers a JSON value, HTML text or 404 in one call.
export function answer(response, status, type, body) {
  response.writeHead(status, { "content-type": type, "content-length": Buffer.byteLength(body) });
  response.end(body);
}

// What the platform files share about their downloads: the fixture clip and its first frame as a
// cover picture, and the download task of a link (a metadata refresh of its record shares the link).
export function makeClipAndCover(dir) {
  const clipPath = join(dir, "clip.mp4");
  execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=duration=2:size=320x240:rate=25",
    "-f", "lavfi", "-i", "sine=duration=2", "-shortest", "-pix_fmt", "yuv420p", clipPath]);
  execFileSync("ffmpeg", ["-v", "error", "-y", "-i", clipPath, "-frames:v", "1", join(dir, "cover.jpeg")]);
  return { clip: readFileSync(clipPath), cover: readFileSync(join(dir, "cover.jpeg")) };
}

export function downloadTaskOf(state, link) {
  return state?.downloadTaskHistory?.find((t) => t.link === link && (t.customFieldValues?.__taskKind ?? "download") === "download");
}

// The download task once it has completed or failed.
export function settledDownload(readState, link, budget = 90000) {
  return waitFor(() => {
    const task = downloadTaskOf(readState(), link);
    return task && ["completed", "failed"].includes(task.stateRaw) ? task : null;
  }, `the task of ${link} to end`, budget);
}
