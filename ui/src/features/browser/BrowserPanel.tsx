// The in-app browser's card in the main window's side column: opens the browser, shows its status line
// and the media it captured. The side column scrolls, so the card takes no room from the record views.

import type { BrowserLink } from "./useBrowserLink";
import "./browser.css";

export function BrowserPanel({ link }: { link: BrowserLink }) {
  const { status, expanded, setExpanded, open, enqueue } = link;
  const resources = status?.capturedResources ?? [];
  return (
    <section className="card browser-panel" aria-label="内置浏览器">
      <div className="card__head">
        <h2 className="card__title">内置浏览器</h2>
        <button type="button" className="button button--small" aria-expanded={expanded} onClick={() => setExpanded(!expanded)}>
          {`捕获资源（${resources.length}）`}
        </button>
      </div>
      <p className="note browser-panel__status" data-testid="browser-status">
        {status?.statusText ?? ""}
      </p>
      <button type="button" className="button" onClick={open}>
        打开内置浏览器
      </button>
      {expanded ? (
        <ul className="browser-panel__resources" aria-label="捕获的视频资源">
          {resources.length === 0 ? <li>暂未检测到视频资源</li> : null}
          {resources.map((resource) => (
            <li key={resource.id} className="browser-panel__resource">
              <span>
                <strong>{resource.mediaType || "媒体"}</strong>
                {` · ${resource.host || "未知来源"}`}
                {resource.recommended ? " · 推荐下载" : ""}
              </span>
              <span>{resource.pageTitle || "当前页面视频资源"}</span>
              <span>{resource.sizeStatus}</span>
              <span className="browser-panel__url">{resource.url}</span>
              <span className="browser-panel__resource-actions">
                <button type="button" className="button button--small button--primary" onClick={() => enqueue(resource.id)}>
                  立即下载
                </button>
              </span>
            </li>
          ))}
        </ul>
      ) : null}
    </section>
  );
}
