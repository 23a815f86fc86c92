// 下载: clipboard and watched-folder behaviour, WeChat Channels parsing with the Yuanbao login, the
// platforms watched on the clipboard, download strategy, cookies and the tool diagnostics.

import { useEffect, useState } from "react";
import { useBridge } from "../../bridge/context";
import { showOpenDialog } from "../../bridge/dialogs";
import { failureText } from "../../shared/actionRunner";
import { Group, Note, NumberField, Row, Select, TextField, Toggle } from "./controls";
import type { PreferencesPaneProps } from "../../shared/paneTypes";
import { ToolDiagnosticsPanel } from "./ToolDiagnosticsPanel";

export const MaterialFolderName = "视频下载与文稿";

// Trimmed, blanks and repeats dropped, order kept.
export function withWatchedFolder(folders: string[], added: string): string[] {
  const out: string[] = [];
  for (const folder of [...folders, added].map((item) => item.trim())) {
    if (folder !== "" && !out.includes(folder)) out.push(folder);
  }
  return out;
}

const ClipboardPlatforms = [
  ["clipboardAutoDetectDouyin", "抖音", "douyin.com、iesdouyin.com、v.douyin.com"],
  ["clipboardAutoDetectWeChatChannels", "视频号", "channels.weixin.qq.com、finder.video.qq.com"],
  ["clipboardAutoDetectXiaohongshu", "小红书", "xiaohongshu.com、xhslink.com"],
  ["clipboardAutoDetectBilibili", "B站", "bilibili.com、b23.tv"],
  ["clipboardAutoDetectKuaishou", "快手", "kuaishou.com、v.kuaishou.com、chenzhongtech.com"],
  ["clipboardAutoDetectYouTube", "YouTube", "youtube.com、youtu.be"],
  ["clipboardAutoDetectOtherVideo", "其他视频", "尝试通过通用下载器解析网页链接，建议谨慎开启。"],
] as const;

const CookieBrowsers = [
  ["auto", "自动"],
  ["edge", "Edge"],
  ["chrome", "Chrome"],
  ["firefox", "Firefox"],
] as const;

function statusTextOf(answer: unknown): string {
  const text = (answer as { statusText?: unknown } | null)?.statusText;
  return typeof text === "string" ? text : "";
}

export function DownloadPane({ settings, update, state, setStatus }: PreferencesPaneProps) {
  const bridge = useBridge();
  const [yuanbao, setYuanbao] = useState<{ text: string; ok: boolean }>({
    text: "尚未检查腾讯元宝登录状态；解析时只临时读取浏览器中的元宝 Cookie，不会保存或上传。",
    ok: false,
  });
  const [yuanbaoBusy, setYuanbaoBusy] = useState(false);
  const [bilibili, setBilibili] = useState("尚未检测 B站登录状态");
  const [douyin, setDouyin] = useState("尚未检测抖音登录状态");

  useEffect(() => {
    let current = true;
    bridge
      .invoke("get_wechat_yuanbao_status", {})
      .then((answer) => {
        const text = statusTextOf(answer);
        if (current && text) setYuanbao({ text, ok: (answer as { hasWebsiteSession?: unknown }).hasWebsiteSession === true });
      })
      .catch(() => current && setYuanbao({ text: "暂时无法读取腾讯元宝状态", ok: false }));
    return () => {
      current = false;
    };
  }, [bridge]);

  const root = state?.activeLibrary?.rootPath ?? "";
  const pickFolder = async () => {
    try {
      const picked = await showOpenDialog(bridge, { title: "添加监听文件夹", directory: true });
      if (picked?.[0]) update({ watchedFolderPaths: withWatchedFolder(settings.watchedFolderPaths, picked[0]) });
    } catch (error: unknown) {
      setStatus(failureText(error));
    }
  };
  const pickCookies = async () => {
    try {
      const picked = await showOpenDialog(bridge, { filters: [{ name: "Netscape Cookie 文件", extensions: ["txt"] }] });
      if (picked?.[0]) update({ downloadCookiesFile: picked[0] });
    } catch (error: unknown) {
      setStatus(failureText(error));
    }
  };
  const checkYuanbao = async () => {
    setYuanbaoBusy(true);
    setYuanbao({ text: "正在读取浏览器中的腾讯元宝 Cookie，首次启动可能需要 1–2 分钟…", ok: false });
    try {
      const answer = await bridge.invoke("check_wechat_yuanbao_login_status", {});
      setYuanbao({ text: statusTextOf(answer), ok: (answer as { hasWebsiteSession?: unknown }).hasWebsiteSession === true });
    } catch (error: unknown) {
      setYuanbao({ text: failureText(error), ok: false });
    } finally {
      setYuanbaoBusy(false);
    }
  };
  const openYuanbao = async () => {
    setYuanbaoBusy(true);
    try {
      const answer = await bridge.invoke("open_wechat_yuanbao_login", {});
      const text = statusTextOf(answer) || "已打开腾讯元宝登录页";
      // Opening the login forgets the held session: the notice must not keep showing it as read.
      setYuanbao({ text, ok: (answer as { hasWebsiteSession?: unknown }).hasWebsiteSession === true });
      setStatus(text);
    } catch (error: unknown) {
      setStatus(failureText(error));
    } finally {
      setYuanbaoBusy(false);
    }
  };
  const loginStatus = async (call: () => Promise<unknown>, show: (text: string) => void) => {
    try {
      show(statusTextOf(await call()));
    } catch (error: unknown) {
      show(failureText(error));
    }
  };

  return (
    <>
      <Group title="基础下载">
        <Toggle label="自动下载剪贴板链接" checked={settings.autoDownloadFromClipboard} onChange={(next) => update({ autoDownloadFromClipboard: next })} />
        <Toggle
          label="监听文件夹自动识别"
          checked={settings.autoTranscribeWatchedFolderVideos}
          onChange={(next) => update({ autoTranscribeWatchedFolderVideos: next })}
        />
        <Toggle label="自动识别逐字稿" checked={settings.autoTranscribeAfterDownload} onChange={(next) => update({ autoTranscribeAfterDownload: next })} />
        <Row label="下载文件夹" detail="跟随当前视频库">
          <span className="prefs-note">{root ? `${root.replace(/\/+$/, "")}/${MaterialFolderName}` : "请先打开视频库"}</span>
        </Row>
        <NumberField label="剪贴板检测间隔（秒）" value={settings.clipboardPollSeconds} min={1} max={10} onChange={(next) => update({ clipboardPollSeconds: next })} />
      </Group>
      <Group title="监听文件夹">
        <button type="button" className="prefs-button" onClick={() => void pickFolder()}>
          添加文件夹
        </button>
        {settings.watchedFolderPaths.length === 0 ? (
          <Note>尚未添加监听文件夹；仅打开上方开关不会产生监听任务。</Note>
        ) : (
          settings.watchedFolderPaths.map((folder) => (
            <Row key={folder} label={folder}>
              <button
                type="button"
                className="prefs-button"
                onClick={() => update({ watchedFolderPaths: settings.watchedFolderPaths.filter((item) => item !== folder) })}
              >
                移除
              </button>
            </Row>
          ))
        )}
      </Group>
      <Group title="视频号本机解析">
        <Toggle label="启用视频号分享链接解析" checked={settings.weChatSphParserEnabled} onChange={(next) => update({ weChatSphParserEnabled: next })} />
        <p className={yuanbao.ok ? "prefs-notice prefs-notice--ok" : "prefs-notice prefs-notice--warn"} data-testid="yuanbao-status">
          {yuanbao.text}
        </p>
        <div className="prefs-row__control">
          <button type="button" className="prefs-button" disabled={yuanbaoBusy} onClick={() => void openYuanbao()}>
            在默认浏览器登录腾讯元宝
          </button>
          <button type="button" className="prefs-button" disabled={yuanbaoBusy} onClick={() => void checkYuanbao()}>
            {yuanbaoBusy ? "检查中…" : "检查登录状态"}
          </button>
        </div>
        <Select
          label="元宝 Cookie 来源"
          value={settings.downloadCookieBrowser || "auto"}
          options={[
            ["auto", "自动（Windows 优先 Firefox）"],
            ["firefox", "Firefox"],
            ["edge", "Microsoft Edge"],
            ["chrome", "Google Chrome"],
          ]}
          onChange={(next) => update({ downloadCookieBrowser: next })}
        />
        <Row label="元宝 cookies.txt" detail={settings.downloadCookiesFile || "未选择（仅临时读取元宝域名 Cookie，不上传）"}>
          <button type="button" className="prefs-button" onClick={() => void pickCookies()}>
            选择文件
          </button>
        </Row>
        <Note>自动解析顺序：默认浏览器登录信息并在本机解析 → 原第三方解析网站兜底：{settings.weChatSphParserEndpoint}</Note>
      </Group>
      <Group title="自动剪贴板识别平台">
        {ClipboardPlatforms.map(([key, label, detail]) => (
          <Toggle key={key} label={label} detail={detail} checked={settings[key]} onChange={(next) => update({ [key]: next })} />
        ))}
      </Group>
      <Group title="下载策略">
        <Select
          label="下载并发"
          value={settings.maxConcurrentDownloadTasks}
          options={[1, 2, 3, 5, 10, 20].map((n) => [n, String(n)] as const)}
          onChange={(next) => update({ maxConcurrentDownloadTasks: next })}
        />
        <Select
          label="B站下载模式"
          value={settings.bilibiliDownloadMode}
          options={[
            ["qualityFirst", "画质优先"],
            ["sizeFirst", "小容量优先"],
            ["default", "默认质量"],
          ]}
          onChange={(next) => update({ bilibiliDownloadMode: next })}
        />
        <Select
          label="目标清晰度"
          value={settings.bilibiliVideoQuality}
          options={[
            ["bestAvailable", "最高可用"],
            ["p1080", "1080P"],
            ["p720", "720P"],
            ["p480", "480P"],
          ]}
          onChange={(next) => update({ bilibiliVideoQuality: next })}
        />
        <Select
          label="Cookie 浏览器"
          value={settings.bilibiliCookieBrowser}
          options={[
            ["auto", "自动检测"],
            ["edge", "Microsoft Edge"],
            ["chrome", "Google Chrome"],
            ["firefox", "Firefox"],
          ]}
          onChange={(next) => update({ bilibiliCookieBrowser: next })}
        />
        <div className="prefs-row__control">
          <button type="button" className="prefs-button" onClick={() => void loginStatus(() => bridge.invoke("open_bilibili_login_page", {}), setBilibili)}>
            打开 B站登录
          </button>
          <button type="button" className="prefs-button" onClick={() => void loginStatus(() => bridge.invoke("check_bilibili_login_status", {}), setBilibili)}>
            检测登录
          </button>
        </div>
        <Note>{bilibili || "尚未检测 B站登录状态"}</Note>
      </Group>
      <details className="prefs-group">
        <summary className="prefs-group__title">兼容 Cookie 与解析服务</summary>
        <Select
          label="浏览器 Cookies"
          value={settings.downloadCookieBrowser || "auto"}
          options={CookieBrowsers}
          onChange={(next) => update({ downloadCookieBrowser: next })}
        />
        <TextField
          label="第三方兜底服务"
          value={settings.weChatSphParserEndpoint}
          disabled={!settings.weChatSphParserEnabled}
          onChange={(next) => update({ weChatSphParserEndpoint: next })}
        />
        <TextField label="cookies.txt 文件" value={settings.downloadCookiesFile} onChange={(next) => update({ downloadCookiesFile: next })} />
        <button type="button" className="prefs-button" onClick={() => void pickCookies()}>
          选择 cookies.txt
        </button>
        <DouyinLogin status={douyin} setStatus={setStatus} setDouyin={setDouyin} />
      </details>
      <Group title="下载器">
        <Note>软件使用受校验的 yt-dlp、ffmpeg 与 ffprobe；无法使用系统工具时会继续尝试 Movuna 自管版本。</Note>
        <ToolDiagnosticsPanel settings={settings} />
      </Group>
    </>
  );
}

// The Douyin login buttons (下载 and 主页识别); both report through the window's status line.
export function DouyinLogin({
  status,
  setStatus,
  setDouyin,
  labels = ["打开抖音登录页", "检测抖音登录"],
}: {
  status: string;
  setStatus(text: string): void;
  setDouyin(text: string): void;
  labels?: readonly [string, string];
}) {
  const bridge = useBridge();
  const open = async () => {
    try {
      await bridge.invoke("open_douyin_login_page", {});
      setStatus("已打开抖音登录页，登录后可返回这里检测");
    } catch (error: unknown) {
      setStatus(failureText(error));
    }
  };
  const check = async () => {
    setStatus("检测抖音登录状态...");
    try {
      const text = statusTextOf(await bridge.invoke("check_douyin_login_status", {}));
      setDouyin(text);
      setStatus(text);
    } catch (error: unknown) {
      setDouyin(failureText(error));
      setStatus(failureText(error));
    }
  };
  return (
    <>
      <div className="prefs-row__control">
        <button type="button" className="prefs-button" onClick={() => void open()}>
          {labels[0]}
        </button>
        <button type="button" className="prefs-button" onClick={() => void check()}>
          {labels[1]}
        </button>
      </div>
      <Note>{status || "尚未检测抖音登录状态"}</Note>
    </>
  );
}
