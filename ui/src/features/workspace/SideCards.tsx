// The side cards: the open library with its recent list and library files, local import, and the card
// the workspace hands in for the in-app browser.

import { type ReactNode, useState } from "react";
import type { AppState, MovunaFileCandidate } from "../../bridge/generated/commands";
import { LayoutSwitch, type LayoutControl } from "./LayoutSwitch";
import { distinctRecent, type LibraryFlows } from "./libraryFlows";
import { lastPathComponent, libraryDisplayName, samePath } from "./names";

export function SideCards({
  state,
  busy,
  readOnly,
  flows,
  libraryFiles,
  hasSelection,
  layout,
  browserCard,
}: {
  state: AppState;
  busy: boolean;
  readOnly: boolean;
  flows: LibraryFlows;
  libraryFiles: MovunaFileCandidate[];
  hasSelection: boolean;
  layout: LayoutControl;
  browserCard?: ReactNode;
}) {
  const [expanded, setExpanded] = useState(false);
  const name = libraryDisplayName(state);
  const openDatabase = state.activeLibrary?.databasePath ?? "";
  return (
    <aside className="side" aria-label="侧栏">
      <section className="card" aria-label="当前视频库">
        <div className="card__head">
          <h2 className="card__title">{`当前视频库 · ${name}`}</h2>
          <button
            type="button"
            className="button button--small"
            data-testid="recent-toggle"
            aria-expanded={expanded}
            onClick={() => setExpanded(!expanded)}
          >
            {expanded ? "收起" : "切换"}
          </button>
        </div>
        {expanded ? (
          <div className="recent">
            <p className="card__label">历史打开的视频库：</p>
            <ul className="recent__list">
              {distinctRecent(state.recentRepositories).map((entry) => {
                const current = openDatabase !== "" && samePath(entry.databasePath, openDatabase);
                return (
                  <li key={entry.id} className="recent__item">
                    <span className="recent__name">{lastPathComponent(entry.rootPath) || entry.displayName}</span>
                    <span className="recent__path">{entry.rootPath || entry.databasePath}</span>
                    <span className="recent__actions">
                      <button
                        type="button"
                        className="button button--small"
                        disabled={busy || current}
                        onClick={() => void flows.openRecent(entry)}
                      >
                        {current ? "当前" : "切换"}
                      </button>
                      <button type="button" className="button button--small" disabled={busy} onClick={() => void flows.removeRecent(entry)}>
                        移除
                      </button>
                    </span>
                  </li>
                );
              })}
            </ul>
          </div>
        ) : null}
        <div className="card__actions">
          <button type="button" className="button" disabled={busy} onClick={() => void flows.openLibraryFolder()}>
            打开视频库
          </button>
          <button type="button" className="button" disabled={busy} onClick={() => void flows.openLibraryFile()}>
            打开 Movuna 文件
          </button>
          <button type="button" className="button" disabled={busy || readOnly} onClick={() => void flows.scanLibrary()}>
            扫描视频库
          </button>
          <button
            type="button"
            className="button"
            disabled={busy || readOnly || !hasSelection}
            onClick={() => void flows.singleRelink()}
          >
            重新链接视频素材
          </button>
        </div>
        <p className="note">扫描当前视频库“视频下载与文稿”“视频首帧”和“封面图”，把未入库的视频、文稿和图片补充到当前 Movuna 文件。</p>
        <div className="files">
          <p className="card__label">此视频库中的 Movuna 文件</p>
          <ul className="files__list">
            {libraryFiles.map((file) => {
              const current = samePath(file.path, openDatabase);
              return (
                <li key={file.path} className="files__item">
                  <span className="files__name">{file.fileName}</span>
                  <span className="files__count">{file.videoCount === null ? "条数未知" : `${file.videoCount} 条视频`}</span>
                  <button
                    type="button"
                    className="button button--small"
                    disabled={busy || current}
                    onClick={() => void flows.switchFile(file.path)}
                  >
                    {current ? "当前" : "切换"}
                  </button>
                </li>
              );
            })}
          </ul>
          <button
            type="button"
            className="button button--small"
            disabled={busy || readOnly}
            data-testid="new-movuna-file"
            onClick={() => void flows.newMovunaFile()}
          >
            ＋ 新建 Movuna 文件
          </button>
        </div>
        <LayoutSwitch layout={layout} />
      </section>
      <section className="card" aria-label="视频下载与导入">
        <h2 className="card__title">视频下载与导入</h2>
        <button
          type="button"
          className="button button--primary"
          disabled={busy || readOnly}
          onClick={() => void flows.importLocalVideos()}
        >
          导入本地视频
        </button>
        <p className="note">支持 mp4 / mov / m4v / mkv / avi。</p>
        <p className="note">导入本地视频会复制到当前视频库“视频下载与文稿”文件夹，再加入已完成列表。</p>
      </section>
      {browserCard}
    </aside>
  );
}
