// 主页识别: where creator pages are read from, a pasted homepage link listed into the same selection
// dialog the in-app browser's snapshot opens, and the in-app browser's Douyin login.

import { useState } from "react";
import { useBridge } from "../../bridge/context";
import { BrowserOpenEvent, HomepageRequest, type HomepagePreview } from "../browser/browserLogic";
import { HomepageSelectionDialog } from "../browser/HomepageSelectionDialog";
import { failureText } from "../../shared/actionRunner";
import { Group, Note, Row, Select } from "./controls";
import type { PreferencesPaneProps } from "../../shared/paneTypes";

export const NoHomepageInputText = "请先粘贴博主主页链接或分享文案";

export function CreatorPane({ settings, update, setStatus, applyState }: PreferencesPaneProps) {
  const bridge = useBridge();
  const [douyin, setDouyin] = useState("尚未检测抖音登录状态");
  const [homepageInput, setHomepageInput] = useState("");
  const [recognizing, setRecognizing] = useState(false);
  const [preview, setPreview] = useState<HomepagePreview | null>(null);
  const recognize = async () => {
    const input = homepageInput.trim();
    if (input === "") {
      setStatus(NoHomepageInputText);
      return;
    }
    setRecognizing(true);
    setStatus("正在识别博主主页…");
    try {
      // The browser chosen here (not yet saved) is tried first; "自动" leaves the choice to the setting.
      const chosen = settings.douyinHomepageCookieBrowser;
      const answer = await bridge.invoke("resolve_douyin_homepage_preview", {
        input,
        ...HomepageRequest,
        cookieBrowser: chosen && chosen !== "auto" ? chosen : "",
      });
      const listed = answer as unknown as HomepagePreview;
      setStatus(listed.statusText);
      setPreview(listed);
    } catch (error: unknown) {
      setStatus(failureText(error));
    } finally {
      setRecognizing(false);
    }
  };
  const check = async () => {
    setStatus("检测抖音登录状态...");
    try {
      const answer = await bridge.invoke("check_douyin_login_status", {});
      const text = String((answer as { statusText?: unknown }).statusText ?? "");
      setDouyin(text);
      setStatus(text);
    } catch (error: unknown) {
      setDouyin(failureText(error));
      setStatus(failureText(error));
    }
  };
  // The browser opens only at the main window's request, so the button hands over to it.
  const openBrowser = async () => {
    try {
      await bridge.emit(BrowserOpenEvent, { url: "https://www.douyin.com/" });
    } catch (error: unknown) {
      setStatus(failureText(error));
    }
  };
  return (
    <>
      <Group title="主页识别来源">
        <Row label="默认平台">
          <span>抖音</span>
        </Row>
        <Select
          label="Cookie 浏览器"
          value={settings.douyinHomepageCookieBrowser || "auto"}
          options={[
            ["auto", "自动"],
            ["edge", "Edge"],
            ["chrome", "Chrome"],
            ["firefox", "Firefox"],
          ]}
          onChange={(next) => update({ douyinHomepageCookieBrowser: next })}
        />
        <Note>手动识别博主主页时，支持直接粘贴主页链接，或者粘贴整段分享文案。</Note>
        <Row label="博主主页">
          <input
            className="prefs-input prefs-input--wide"
            type="text"
            aria-label="博主主页链接或分享文案"
            placeholder="粘贴抖音博主主页链接或分享文案"
            value={homepageInput}
            onChange={(event) => setHomepageInput(event.target.value)}
            onKeyDown={(event) => {
              if (event.key === "Enter" && !recognizing) void recognize();
            }}
          />
          <button type="button" className="prefs-button" disabled={recognizing} onClick={() => void recognize()}>
            识别主页
          </button>
        </Row>
        <Note>推荐使用内置浏览器登录后识别，成功率更高，也更适合直接从当前主页提取作品列表。</Note>
      </Group>
      <Group title="内置浏览器">
        <Note>内置浏览器会复用当前 App 的登录态，用于主页识别和抖音解析。</Note>
        <Note>{douyin || "尚未检测抖音登录状态"}</Note>
        <div className="prefs-row__control">
          <button type="button" className="prefs-button" onClick={() => void openBrowser()}>
            打开内置浏览器
          </button>
          <button type="button" className="prefs-button" onClick={() => void check()}>
            检测登录状态
          </button>
        </div>
      </Group>
      {preview ? (
        <HomepageSelectionDialog
          bridge={bridge}
          preview={preview}
          onClose={() => setPreview(null)}
          apply={(next) => applyState?.(next)}
          say={setStatus}
        />
      ) : null}
    </>
  );
}
