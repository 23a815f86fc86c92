// What the in-app browser's end-to-end files share: platform pages served over https on loopback
// behind a CONNECT proxy that the test launcher points the browser at, their certificate, and keyboard
// input for the toolbar (it sits in a closed shadow root, so it is reached as a keyboard user reaches it).

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import net from "node:net";
import { join } from "node:path";
import { waitFor } from "./webdriver.mjs";

export const Keys = { tab: "\uE004", enter: "\uE007", control: "\uE009", space: "\uE00D" };

// A self-signed certificate (usable as its own CA) for `hosts`; answers the certificate and key paths.
export function makeSiteCertificate(root, hosts) {
  const certificate = join(root, "site.pem");
  const key = join(root, "site.key");
  execFileSync("openssl", ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", certificate, "-days", "2",
    "-subj", "/CN=movuna-e2e-sites", "-addext", `subjectAltName=${hosts.map((host) => `DNS:${host}`).join(",")}`,
    "-addext", "basicConstraints=critical,CA:TRUE"], { stdio: "ignore" });
  return { certificate, key };
}

// A CONNECT-only proxy that tunnels every host to the loopback https server at `port`.
// `routes` sends a host's tunnels to a port of its own instead (a closed one makes the site unreachable);
// the caller may change it while the proxy runs.
export function startProxy(port, routes = {}) {
  const server = net.createServer((socket) => {
    let head = "";
    const onData = (chunk) => {
      head += chunk.toString("latin1");
      const end = head.indexOf("\r\n\r\n");
      if (end < 0) return;
      socket.off("data", onData);
      const match = /^CONNECT ([^\s:]+):(\d+) /.exec(head);
      if (!match) return socket.end("HTTP/1.1 405 Method Not Allowed\r\n\r\n");
      const upstream = net.connect(routes[match[1]] ?? port, "127.0.0.1", () => {
        socket.write("HTTP/1.1 200 Connection Established\r\n\r\n");
        const rest = Buffer.from(head.slice(end + 4), "latin1");
        if (rest.length > 0) upstream.write(rest);
        socket.pipe(upstream).pipe(socket);
      });
      upstream.on("error", () => socket.destroy());
      socket.on("error", () => upstream.destroy());
    };
    socket.on("data", onData);
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

// Presses `sequence` (a key, or an array of keys held together) in the focused window.
export function pressKeys(driver, sequence) {
  const actions = [];
  for (const key of sequence) {
    if (Array.isArray(key)) {
      for (const k of key) actions.push({ type: "keyDown", value: k });
      for (const k of [...key].reverse()) actions.push({ type: "keyUp", value: k });
    } else {
      actions.push({ type: "keyDown", value: key }, { type: "keyUp", value: key });
    }
  }
  return driver.sessionRequest("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions }] });
}

// The launcher arguments that point the browser at the proxy and trust the certificate for `hosts`.
export function browserArguments(proxy, certificate, hosts) {
  return [`--browser-proxy=127.0.0.1:${proxy.address().port}`, `--browser-ca-file=${certificate}`,
    `--browser-certificate=${certificate}`, ...hosts.map((host) => `--browser-certificate-host=${host}`)];
}

// Toolbar controls in Tab order after the page's last control, with `tabs` open tabs (each tab has its
// close button), whether "删书签" is enabled (a custom bookmark exists) and whether "识别当前页面" is
// (only on a creator homepage; disabled controls are no stops).
export function toolbarStop(name, tabs, customBookmark = false, homepage = false) {
  const order = ["+", "后退", "前进", "刷新", "首页", "主窗口", "地址", "访问", "书签", "收藏", "删自定义书签",
    ...(customBookmark ? ["删书签"] : []), "恢复默认", "历史记录", "清历史", "全屏", "关闭", "附件文件夹",
    ...(homepage ? ["识别当前页面"] : []), "捕获资源"];
  const at = order.indexOf(name);
  assert.ok(at >= 0, name);
  return tabs + at + 1;
}

// A page of the test sites; it ends with the button "#last": focusing it puts the toolbar (drawn
// after the body) next in the Tab order.
export function sitePage(title, body) {
  return `<!doctype html><html><head><meta charset="utf-8"><title>${title}</title></head>
<body style="padding-top:140px;font:16px sans-serif"><h1>${title}</h1>${body}<button id="last">页面末尾</button></body></html>`;
}

// Window switching and the browser status over the file's driver and window handles (getters, since
// the file replaces them as windows come and go).
export function browserWindows({ driver, main, browser }) {
  const useWindow = (handle) => driver().sessionRequest("POST", "/window", { handle });
  // The browser status as the main window gets it; leaves the browser window selected.
  async function browserStatus() {
    await useWindow(main());
    try {
      return await driver().invokeOk("get_douyin_browser_status");
    } finally {
      if (browser()) await useWindow(browser()).catch(() => undefined);
    }
  }
  const waitForStatus = (check, what) =>
    waitFor(async () => {
      const status = await browserStatus();
      return check(status) ? status : null;
    }, what, 30000);
  return { useWindow, browserStatus, waitForStatus };
}
