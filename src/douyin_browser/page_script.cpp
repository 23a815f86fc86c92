#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "douyin_browser/browser.hpp"
#include "douyin_browser/browser_sites.hpp"

namespace douyin_browser
{

namespace
{

// The page script. "__TOKEN__", "__DOMAINS__", "__DOUYIN_HOST__" and "__LIMIT__" are filled in; the
// domain list is the C++ one, so both sides accept the same pages.
constexpr std::string_view Template = R"JS((function () {
  "use strict";
  var TOKEN = __TOKEN__;
  var DOMAINS = __DOMAINS__;
  var DOUYIN_HOST = __DOUYIN_HOST__;
  var SNAPSHOT_LIMIT = __LIMIT__;
  function allowed() {
    try {
      if (location.protocol !== "https:") return false;
      var host = String(location.hostname).toLowerCase();
      for (var i = 0; i < DOMAINS.length; i++) {
        var d = DOMAINS[i];
        if (host === d || host.slice(-(d.length + 1)) === "." + d) return true;
      }
    } catch (e) {}
    return false;
  }
  if (window.top !== window || !allowed() || window.__movUnaDouyinBridgeInstalled) return;
  Object.defineProperty(window, "__movUnaDouyinBridgeInstalled", { value: true, writable: false, configurable: false });

  var transport = null;
  var nativeFetch = window.fetch ? window.fetch.bind(window) : null;
  if (window.chrome && window.chrome.webview && typeof window.chrome.webview.postMessage === "function") {
    transport = function (text) { window.chrome.webview.postMessage(text); };
  } else if (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.movuna) {
    var handler = window.webkit.messageHandlers.movuna;
    transport = function (text) {
      Promise.resolve(handler.postMessage(JSON.stringify({ kind: "emit", event: "movuna-browser-bridge", payload: text }))).catch(function () {});
    };
  } else if (nativeFetch) {
    transport = function (text) {
      nativeFetch("movuna-browser://localhost/bridge", { method: "POST", headers: { "Content-Type": "text/plain;charset=UTF-8" },
        body: text, credentials: "omit", cache: "no-store" }).catch(function () {});
    };
  }
  if (!transport) return;

  function send(report) {
    try {
      if (!allowed()) return;
      var message = { bridge: "movuna-douyin-browser", token: TOKEN, currentUrl: location.href };
      for (var key in report) message[key] = report[key];
      transport(JSON.stringify(message));
    } catch (e) {}
  }
  function collapse(text) { return String(text || "").replace(/\s+/g, " ").trim(); }

  // Page title and metadata.
  var SKIP = ["首页", "返回", "前进", "刷新", "登录", "注册", "评论", "介绍", "资料", "查看更多", "立即下载", "复制链接"];
  function visible(el) {
    try {
      var style = getComputedStyle(el);
      var rect = el.getBoundingClientRect();
      return style.display !== "none" && style.visibility !== "hidden" && rect.width >= 30 && rect.height >= 8;
    } catch (e) { return false; }
  }
  function pageTitle() {
    var best = null, bestScore = -Infinity;
    var nodes = document.querySelectorAll('h1, h2, h3, main [class*="title"], article [class*="title"], [class*="course"][class*="title"], [class*="video"][class*="title"]');
    for (var i = 0; i < nodes.length; i++) {
      var el = nodes[i];
      var text = collapse(el.innerText || el.textContent || el.getAttribute("title"));
      if (text.length < 4 || text.length > 160 || SKIP.indexOf(text) >= 0 || /^https?:/i.test(text) || !visible(el)) continue;
      var cls = String(el.className || "");
      var score = parseFloat(getComputedStyle(el).fontSize || "0") * 12;
      var tag = el.tagName.toLowerCase();
      score += tag === "h1" ? 500 : tag === "h2" ? 350 : tag === "h3" ? 180 : 0;
      if (cls.indexOf("title") >= 0) score += 240;
      if (cls.indexOf("course") >= 0 || cls.indexOf("video") >= 0) score += 120;
      var top = el.getBoundingClientRect().top;
      if (top >= 0 && top <= innerHeight * 1.8) score += 100;
      if (score > bestScore) { best = text; bestScore = score; }
    }
    if (best) return best;
    var meta = document.querySelector('meta[property="og:title"], meta[name="twitter:title"], meta[name="title"]');
    return collapse(meta ? meta.getAttribute("content") : document.title);
  }
  function firstVisible(selectors, max) {
    for (var s = 0; s < selectors.length; s++) {
      var nodes = document.querySelectorAll(selectors[s]);
      for (var i = 0; i < nodes.length; i++) {
        var el = nodes[i];
        var text = collapse(el.getAttribute("content") || el.innerText || el.textContent);
        if (!text || text.length > max) continue;
        if (el.tagName.toLowerCase() === "meta" || visible(el)) return text;
      }
    }
    return "";
  }
  function publishDate() {
    var meta = document.querySelector('meta[property="article:published_time"], meta[name="publishdate"], meta[name="date"]');
    var time = document.querySelector("time[datetime]");
    var e2e = document.querySelector('[data-e2e*="publish"]');
    var cls = document.querySelector('[class*="publish-time"]');
    var values = [meta && meta.getAttribute("content"), time && time.getAttribute("datetime"), e2e && e2e.textContent, cls && cls.textContent];
    for (var i = 0; i < values.length; i++) { var v = collapse(values[i]); if (v) return v.slice(0, 64); }
    return "";
  }
  function metadata() {
    return {
      title: pageTitle(),
      authorNickname: firstVisible(['[data-e2e="video-author-name"]', '[data-e2e="author-name"]', '[data-e2e="user-title"]', 'a[href*="/user/"][class*="author"]', '[class*="author-name"]', 'meta[name="author"]'], 120),
      publishText: firstVisible(['[data-e2e="video-desc"]', '[data-e2e*="video-desc"]', '[data-e2e="video-title"]', '[class*="video-info-detail"]', '[class*="video-desc"]', 'meta[property="og:description"]', 'meta[name="description"]'], 1000),
      publishDate: publishDate()
    };
  }

  // Toolbar.
  var ui = null;
  var lastState = null;
  function button(label, tip, action, kind) {
    var b = document.createElement("button");
    b.type = "button"; b.textContent = label; b.title = tip;
    if (kind) b.className = kind;
    if (action) b.addEventListener("click", function (event) { event.stopPropagation(); toolbar(action); });
    return b;
  }
  function toolbar(action, url, itemId) {
    var address = ui ? ui.address.value.trim() : "";
    send({ kind: "toolbar", action: action,
      url: url || (action === "add-bookmark" ? location.href : (address || location.href)),
      title: document.title || "", itemId: itemId || "" });
  }
  function list(label, first, tip, onPick) {
    var select = document.createElement("select");
    select.setAttribute("aria-label", label); select.title = tip;
    var option = document.createElement("option"); option.value = ""; option.textContent = first;
    select.appendChild(option);
    if (onPick) select.addEventListener("change", function () { var v = select.value; if (v) { onPick(v); select.value = ""; } });
    return select;
  }
  function installToolbar() {
    if (document.getElementById("__movuna_douyin_toolbar_host")) return;
    var host = document.createElement("div");
    host.id = "__movuna_douyin_toolbar_host";
    host.style.cssText = "position:fixed;left:0;right:0;top:0;min-height:126px;z-index:2147483647;pointer-events:auto;";
    var root = host.attachShadow({ mode: "closed" });
    var style = document.createElement("style");
    style.textContent = ".bar{display:flex;flex-wrap:wrap;gap:6px;padding:5px 10px 7px;background:rgba(250,252,255,.97);backdrop-filter:blur(14px);border-bottom:1px solid #d8dee8;font:bold 12px 'Microsoft YaHei UI','Segoe UI',sans-serif;align-items:center}" +
      ".tabs{display:flex;gap:4px;flex-basis:100%;overflow-x:auto}.tab{min-width:145px;max-width:230px;height:30px;display:flex;align-items:center;gap:4px;border:1px solid #ccd;border-radius:8px;padding:0 6px;background:#fff;cursor:pointer;overflow:hidden;white-space:nowrap}" +
      ".tab.active{border-color:#2563eb;color:#2563eb}button,select,input{height:34px;border-radius:8px;border:1px solid #ccd;background:#fff;font:inherit;padding:0 8px}" +
      "input{flex:1 1 340px;min-width:220px}.danger{color:#dc2626}.primary{background:#2563eb;color:#fff;border-color:#2563eb}" +
      "button:disabled,select:disabled{opacity:.45;cursor:not-allowed}" +
      ".status{flex:0 1 170px;min-width:70px;overflow:hidden;text-overflow:ellipsis;white-space:nowrap}" +
      "aside{position:fixed;top:134px;right:10px;bottom:10px;width:min(390px,calc(100vw - 20px));background:#fff;border:1px solid #ccd;border-radius:10px;overflow:auto;padding:10px;font:12px sans-serif}" +
      ".card{border:1px solid #e2e8f0;border-radius:8px;padding:8px;margin-top:8px}.detail{color:#555;overflow:hidden;text-overflow:ellipsis;white-space:nowrap}" +
      "@media (max-width:1050px){.status{display:none}.bar{gap:4px;padding:4px 6px}}";
    var bar = document.createElement("div");
    bar.className = "bar"; bar.setAttribute("role", "toolbar"); bar.setAttribute("aria-label", "Movuna 内置浏览器工具栏");
    var tabs = document.createElement("div");
    tabs.className = "tabs"; tabs.setAttribute("role", "tablist"); tabs.setAttribute("aria-label", "浏览器标签页");
    var address = document.createElement("input");
    address.setAttribute("aria-label", "内置浏览器地址"); address.value = location.href;
    address.addEventListener("keydown", function (event) { event.stopPropagation(); if (event.key === "Enter") toolbar("navigate"); });
    address.addEventListener("keyup", function (event) { event.stopPropagation(); });
    address.addEventListener("keypress", function (event) { event.stopPropagation(); });
    var bookmarks = list("浏览器书签", "书签", "打开书签", function (v) { toolbar("navigate", v); });
    var custom = list("选择要删除的自定义书签", "删自定义书签", "只列出自定义书签", null);
    var history = list("浏览历史", "历史记录", "打开最近访问页面", function (v) { toolbar("navigate", v); });
    var remove = button("删书签", "删除选中的自定义书签", null, "danger");
    remove.addEventListener("click", function (event) {
      event.stopPropagation();
      var option = custom.options[custom.selectedIndex];
      if (option && option.value && option.dataset.id) toolbar("remove-bookmark", "", option.dataset.id);
    });
    var recognize = button("识别当前页面", "识别当前博主主页作品", "recognize", "primary");
    var resourcesButton = button("捕获资源（0）", "查看已捕获的视频资源", null);
    var status = document.createElement("span");
    status.className = "status"; status.textContent = "Movuna 浏览器已就绪";
    var panel = document.createElement("aside");
    panel.setAttribute("aria-label", "检测到的视频资源"); panel.hidden = true;
    var heading = document.createElement("div");
    var headingText = document.createElement("strong"); headingText.textContent = "检测到的视频资源";
    var enqueueAll = button("全部加入下载", "把全部资源加入任务中心", "enqueue-all-resources", "primary");
    var closePanel = button("×", "收起资源面板", null);
    closePanel.addEventListener("click", function (event) { event.stopPropagation(); panel.hidden = true; });
    heading.append(headingText, button("刷新资源", "重新扫描当前页面资源", "refresh-resources"), enqueueAll,
      button("清空", "清空当前捕获资源", "clear-resources"), closePanel);
    var items = document.createElement("div");
    panel.append(heading, items);
    resourcesButton.addEventListener("click", function (event) { event.stopPropagation(); panel.hidden = !panel.hidden; });
    bar.append(tabs, button("后退", "返回上一页", "back"), button("前进", "前往下一页", "forward"), button("刷新", "刷新当前页面", "reload"),
      button("首页", "打开抖音首页", "home"), button("主窗口", "显示 Movuna 主窗口", "show-main"), address,
      button("访问", "访问输入的平台地址", "navigate"), bookmarks, button("收藏", "收藏当前网页", "add-bookmark"), custom, remove,
      button("恢复默认", "恢复五个默认书签", "restore-bookmarks"), history, button("清历史", "清空全部浏览历史", "clear-history", "danger"),
      button("全屏", "切换浏览器全屏", "toggle-fullscreen"), button("关闭", "关闭内置浏览器窗口", "close-browser", "danger"),
      button("附件文件夹", "打开当前视频库附件文件夹", "open-attachments"), recognize, resourcesButton, status);
    root.append(style, bar, panel);
    document.documentElement.appendChild(host);
    document.documentElement.style.scrollPaddingTop = "130px";
    ui = { tabs: tabs, address: address, bookmarks: bookmarks, custom: custom, history: history, remove: remove, recognize: recognize,
      resources: resourcesButton, status: status, items: items, enqueueAll: enqueueAll };
    if (lastState) render(lastState);
  }
  function refill(select, entries) {
    var kept = select.value;
    while (select.options.length > 1) select.remove(1);
    entries.forEach(function (item) {
      var option = document.createElement("option");
      option.value = item.url; option.textContent = item.title || item.url;
      option.dataset.id = item.id || ""; option.dataset.custom = item.isDefault ? "" : "1";
      select.appendChild(option);
    });
    select.value = kept;
    if (select.value !== kept) select.value = "";
  }
  function render(state) {
    if (!ui || !state) return;
    if (ui.address !== document.activeElement && state.currentUrl && ui.address.ownerDocument) {
      ui.address.value = state.currentUrl;
    }
    // Rows are rebuilt only when they change: status updates arrive every few seconds while a video
    // plays, and a rebuilt row would take the keyboard focus away from its buttons.
    var tabsPrint = JSON.stringify(state.tabs || []);
    if (tabsPrint !== ui.tabsPrint) {
      ui.tabsPrint = tabsPrint;
      ui.tabs.textContent = "";
      (state.tabs || []).forEach(function (tab) {
        var el = document.createElement("div");
        el.className = "tab" + (tab.isActive ? " active" : ""); el.setAttribute("role", "tab");
        el.title = tab.url || tab.title || "新标签页";
        var label = document.createElement("span");
        label.textContent = tab.isLoading ? "载入中… " + (tab.title || "") : (tab.title || "新标签页");
        var close = document.createElement("button");
        close.type = "button"; close.textContent = "×"; close.title = "关闭标签页";
        close.addEventListener("click", function (event) { event.stopPropagation(); toolbar("close-tab", "", tab.id); });
        el.addEventListener("click", function (event) { event.stopPropagation(); toolbar("select-tab", "", tab.id); });
        el.append(label, close);
        ui.tabs.appendChild(el);
      });
      ui.tabs.appendChild(button("+", "新建标签页", "new-tab"));
    }
    var marks = state.bookmarks || [];
    var customs = marks.filter(function (b) { return !b.isDefault; });
    refill(ui.bookmarks, marks);
    refill(ui.custom, customs);
    refill(ui.history, (state.history || []).slice(0, 30));
    ui.remove.disabled = customs.length === 0;
    var resources = state.capturedResources || [];
    ui.resources.textContent = "捕获资源（" + resources.length + "）";
    ui.enqueueAll.disabled = resources.length === 0;
    var itemsPrint = JSON.stringify(resources);
    if (itemsPrint !== ui.itemsPrint) {
      ui.itemsPrint = itemsPrint;
      ui.items.textContent = "";
      if (!resources.length) {
        var empty = document.createElement("p");
        empty.textContent = "暂未检测到视频资源。请先登录网页并点击播放，然后刷新资源。";
        ui.items.appendChild(empty);
    }
    resources.forEach(function (r) {
      var card = document.createElement("div");
      card.className = "card";
      var top = document.createElement("div");
      top.textContent = (r.mediaType || "媒体") + " · " + (r.host || "未知来源") + (r.recommended ? " · 推荐下载" : "");
      var title = document.createElement("div");
      title.textContent = "标题：" + (r.pageTitle || "当前页面视频资源");
      var detail = document.createElement("div");
      detail.className = "detail";
      detail.textContent = [r.authorNickname, r.pagePublishDate, r.sizeStatus, r.url].filter(function (x) { return x; }).join(" · ");
      var download = button("立即下载", "加入 Movuna 任务中心", null, "primary");
      download.addEventListener("click", function (event) { event.stopPropagation(); toolbar("enqueue-resource", "", r.id); });
      var copy = button("复制安全链接", "复制安全链接", null);
      copy.addEventListener("click", function (event) {
        event.stopPropagation();
        navigator.clipboard.writeText(r.url).then(function () { copy.textContent = "已复制"; }, function () { copy.textContent = "复制失败"; });
      });
      card.append(top, title, detail, download, copy);
      ui.items.appendChild(card);
    });
    }
    ui.recognize.disabled = !state.isCreatorHomepage || !!state.isLoading;
    ui.recognize.title = state.isCreatorHomepage ? "识别当前博主主页作品" : "请先进入抖音博主主页";
    ui.status.textContent = state.statusText || "Movuna 浏览器已就绪";
  }
  Object.defineProperty(window, "__movUnaUpdateToolbarState", {
    value: function (state) { installToolbar(); if (!state) return; lastState = state; render(state); },
    configurable: false, enumerable: false, writable: false
  });
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", installToolbar);
  else installToolbar();
  new MutationObserver(function () {
    if (!document.getElementById("__movuna_douyin_toolbar_host")) { ui = null; installToolbar(); }
  }).observe(document.documentElement, { childList: true });

  // Location reports.
  var lastLocation = "";
  function checkLocation() {
    var print = location.href + "\n" + document.title;
    if (print === lastLocation) return;
    lastLocation = print;
    send({ kind: "location", title: pageTitle(), visitedAtMs: Date.now() });
  }
  ["pushState", "replaceState"].forEach(function (name) {
    var original = history[name];
    history[name] = function () { var out = original.apply(this, arguments); Promise.resolve().then(checkLocation); return out; };
  });
  addEventListener("popstate", checkLocation);
  addEventListener("hashchange", checkLocation);
  document.addEventListener("DOMContentLoaded", checkLocation);
  setInterval(checkLocation, 800);
  checkLocation();
  document.addEventListener("click", function (event) {
    var link = event.target && event.target.closest ? event.target.closest("a[target]") : null;
    if (link) link.removeAttribute("target");
  }, true);

  // Media capture.
  var MARKERS = [".m3u8", ".mpd", ".mp4", ".m4v", ".mov", ".webm", ".flv", ".ts", ".m4s", "mime=video", "mime_type=video", "/video/tos/"];
  function looksLikeMedia(url, type) {
    var u = String(url || "").toLowerCase(), t = String(type || "").toLowerCase();
    if (t.indexOf("application/json") >= 0 || t.indexOf("text/") === 0 || t.indexOf("javascript") >= 0) return false;
    if (t.indexOf("video/") === 0 || t.indexOf("mpegurl") >= 0 || t.indexOf("application/dash+xml") >= 0) return true;
    return MARKERS.some(function (m) { return u.indexOf(m) >= 0; });
  }
  function report(url, source, type) {
    if (!url || !looksLikeMedia(url, type) || !allowed()) return;
    var absolute;
    try { absolute = new URL(url, location.href).href; } catch (e) { return; }
    var meta = metadata();
    send({ kind: "media", url: absolute, source: source, contentType: type || "", title: meta.title, publishDate: meta.publishDate,
      authorNickname: meta.authorNickname, publishText: meta.publishText,
      headers: { "Referer": location.href, "Origin": location.origin, "User-Agent": navigator.userAgent || "" } });
  }
  if (nativeFetch) {
    window.fetch = function (input, init) {
      var requested = typeof input === "string" ? input : (input && input.url) || "";
      return nativeFetch(input, init).then(function (response) {
        try { report(response.url || requested, "fetch-response", response.headers.get("content-type")); } catch (e) {}
        return response;
      });
    };
  }
  var open = XMLHttpRequest.prototype.open;
  XMLHttpRequest.prototype.open = function (method, url) {
    this.__movUnaRequestUrl = String(url);
    return open.apply(this, arguments);
  };
  var xhrSend = XMLHttpRequest.prototype.send;
  XMLHttpRequest.prototype.send = function () {
    var xhr = this;
    xhr.addEventListener("loadend", function () {
      var type = "";
      try { type = xhr.getResponseHeader("content-type") || ""; } catch (e) {}
      report(xhr.responseURL || xhr.__movUnaRequestUrl, "xhr-response", type);
    });
    return xhrSend.apply(this, arguments);
  };
  function scan() {
    try {
      document.querySelectorAll("video, audio, source").forEach(function (el) {
        report(el.currentSrc || el.src || el.getAttribute("src") || el.getAttribute("data-src"), "media-element", "");
      });
      performance.getEntriesByType("resource").forEach(function (entry) { report(entry.name, "performance", ""); });
    } catch (e) {}
  }
  setInterval(scan, 1500);

  // Page metadata reports.
  var lastMeta = "";
  function checkMetadata() {
    try {
      var meta = metadata();
      var message = { kind: "page-metadata", title: meta.title, authorNickname: meta.authorNickname, publishText: meta.publishText, publishDate: meta.publishDate };
      var print = JSON.stringify(message);
      if (print === lastMeta) return;
      lastMeta = print;
      send(message);
    } catch (e) {}
  }
  document.addEventListener("DOMContentLoaded", checkMetadata);
  setInterval(checkMetadata, 700);
  checkMetadata();

  // Creator snapshot.
  function publishTime(text) {
    var now = new Date(), m;
    if ((m = /20(\d\d)[-\/.年](\d{1,2})[-\/.月](\d{1,2})日?/.exec(text))) return Math.floor(new Date(2000 + +m[1], m[2] - 1, +m[3]).getTime() / 1000);
    if ((m = /(?:^|\s)(\d{1,2})月(\d{1,2})日/.exec(text))) {
      var d = new Date(now.getFullYear(), m[1] - 1, +m[2]);
      if (d.getTime() - now.getTime() > 86400000) d = new Date(now.getFullYear() - 1, m[1] - 1, +m[2]);
      return Math.floor(d.getTime() / 1000);
    }
    if ((m = /(\d+)\s*天前/.exec(text))) return Math.floor(now.getTime() / 1000) - m[1] * 86400;
    if ((m = /(\d+)\s*小时前/.exec(text))) return Math.floor(now.getTime() / 1000) - m[1] * 3600;
    if (text.indexOf("昨天") >= 0) return Math.floor(now.getTime() / 1000) - 86400;
    return null;
  }
  Object.defineProperty(window, "__movUnaRequestCreatorSnapshot", {
    value: function (nonce) {
      try {
        var current = new URL(location.href).href;
        var snapshot = { currentUrl: current, homepageUrl: "", authorName: "", items: [] };
        if (/douyin\.com\/(share\/)?user\//i.test(current)) {
          var nameEl = document.querySelector('[data-e2e="user-title"], [data-e2e="user-name"], h1');
          var author = collapse(nameEl ? nameEl.textContent : document.title.split("-")[0]);
          var seen = {}, items = [];
          document.querySelectorAll('a[href*="/video/"], a[href*="/note/"]').forEach(function (a) {
            var href = (a.getAttribute("href") || a.href || "").replace(/\\u002F/g, "/").replace(/\\\//g, "/");
            var m = /\/(?:video|note)\/(\d{10,})/i.exec(href);
            if (!m) return;
            var id = m[1].slice(0, 24), link = "https://" + DOUYIN_HOST + "/video/" + id;
            if (seen[link]) return;
            var card = a, el = a;
            for (var up = 0; up < 8 && el; up++, el = el.parentElement) {
              var r = el.getBoundingClientRect();
              if (r.width >= 120 && r.height >= 120 && el.querySelector("img, video")) { card = el; break; }
            }
            var rect = card.getBoundingClientRect();
            if (rect.width < 120 || rect.height < 120) return;
            seen[link] = true;
            var media = card.querySelector("img, source, video");
            var cover = media ? (media.getAttribute("src") || media.getAttribute("data-src") || media.getAttribute("poster") || "") : "";
            var title = collapse(card.getAttribute("title") || card.getAttribute("aria-label") || card.textContent).slice(0, 240);
            items.push({ id: id, link: link, title: title || null, authorNickname: author || null,
              coverUrl: cover ? new URL(cover, location.href).href : null,
              publishTimestamp: publishTime(card.innerText || title), top: rect.top, left: rect.left });
          });
          items.sort(function (a, b) { return Math.abs(a.top - b.top) > 8 ? a.top - b.top : a.left - b.left; });
          snapshot = { currentUrl: current, homepageUrl: current, authorName: author,
            items: items.slice(0, SNAPSHOT_LIMIT).map(function (i) { delete i.top; delete i.left; return i; }) };
        }
        send({ kind: "snapshot", nonce: nonce == null ? "" : String(nonce), snapshot: snapshot });
      } catch (e) {}
    },
    configurable: false, enumerable: false, writable: false
  });
})();)JS";

void fill(std::string& text, std::string_view hole, std::string const& value)
{
    text.replace(text.find(hole), hole.size(), value);
}

} // namespace

std::string browser_initialization_script(std::string_view bridge_token)
{
    std::string script(Template);
    nlohmann::json domains = nlohmann::json::array();
    for (auto domain : browser_sites::AllowedDomains)
    {
        domains.push_back(std::string(domain));
    }
    std::string token;
    try
    {
        token = nlohmann::json(std::string(bridge_token)).dump();
    }
    catch (nlohmann::json::exception const&)
    {
        token = "\"\"";
    }
    fill(script, "__TOKEN__", token);
    fill(script, "__DOMAINS__", domains.dump());
    fill(script, "__DOUYIN_HOST__", nlohmann::json(std::string(browser_sites::DouyinWebHost)).dump());
    fill(script, "__LIMIT__", std::to_string(MaxSnapshotItems));
    return script;
}

} // namespace douyin_browser
