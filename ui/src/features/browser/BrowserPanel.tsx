// The small browser panel of the main window: opens the in-app browser, shows its status line and the
// media it captured, and carries out what the browser's toolbar forwards here.

import { useCallback, useEffect, useRef, useState } from "react";
import { useBridge } from "../../bridge/context";
import { useAppState } from "../../state/store";
import {
  attachmentsFolder,
  BrowserStateEvent,
  type BrowserStatus,
  BrowserToolbarEvent,
  toolbarReaction,
} from "./browserLogic";
import "./browser.css";

function errorText(error: unknown): string {
  return typeof error === "string" ? error : String(error);
}

export function BrowserPanel() {
  const bridge = useBridge();
  const state = useAppState();
  const [status, setStatus] = useState<BrowserStatus | null>(null);
  const [expanded, setExpanded] = useState(false);
  const [message, setMessage] = useState("");
  const statusRef = useRef(status);
  statusRef.current = status;
  const libraryRoot = state?.activeLibrary?.rootPath ?? "";
  const libraryRef = useRef(libraryRoot);
  libraryRef.current = libraryRoot;

  const call = useCallback(
    async (command: "get_douyin_browser_status" | "open_douyin_browser") => {
      try {
        const next = (await (command === "open_douyin_browser"
          ? bridge.invoke("open_douyin_browser", { url: "" })
          : bridge.invoke("get_douyin_browser_status", {}))) as unknown as BrowserStatus;
        setStatus(next);
      } catch (error) {
        setMessage(errorText(error));
      }
    },
    [bridge],
  );

  useEffect(() => {
    const stopState = bridge.listen(BrowserStateEvent, (payload) => setStatus(payload as BrowserStatus));
    const stopToolbar = bridge.listen(BrowserToolbarEvent, (payload) => {
      const action = String((payload as { action?: unknown } | null)?.action ?? "");
      const reaction = toolbarReaction(action, statusRef.current, libraryRef.current !== "");
      switch (reaction.kind) {
        case "openResources":
          setExpanded(true);
          break;
        case "openAttachments":
          bridge
            .invoke("open_path_in_explorer", { path: attachmentsFolder(libraryRef.current), selectFile: false })
            .catch((error: unknown) => setMessage(errorText(error)));
          break;
        case "message":
          setMessage(reaction.text);
          break;
        default:
          // Recognising creator pages and enqueueing captures arrive with their own commands.
          break;
      }
    });
    void call("get_douyin_browser_status");
    return () => {
      stopState();
      stopToolbar();
    };
  }, [bridge, call]);

  const resources = status?.capturedResources ?? [];
  return (
    <section className="browser-panel" aria-label="内置浏览器">
      <div className="browser-panel-row">
        <button type="button" onClick={() => void call("open_douyin_browser")}>
          打开内置浏览器
        </button>
        <span className="browser-panel-status" data-testid="browser-status">
          {status?.statusText ?? ""}
        </span>
        <button type="button" aria-expanded={expanded} onClick={() => setExpanded((open) => !open)}>
          {`捕获资源（${resources.length}）`}
        </button>
      </div>
      {message && (
        <p className="browser-panel-message" role="status" data-testid="browser-message">
          {message}
        </p>
      )}
      {expanded && (
        <ul className="browser-panel-resources" aria-label="捕获的视频资源">
          {resources.length === 0 && <li>暂未检测到视频资源</li>}
          {resources.map((resource) => (
            <li key={resource.id}>
              <strong>{resource.mediaType || "媒体"}</strong>
              <span>{resource.host || "未知来源"}</span>
              {resource.recommended && <span>推荐下载</span>}
              <span>{resource.pageTitle || "当前页面视频资源"}</span>
              <span>{resource.sizeStatus}</span>
              <span className="browser-panel-url">{resource.url}</span>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
