// Shown while no library is open: the recent libraries, and creating or opening one.

import { FolderOpen, FolderPlus, FileInput } from "lucide-react";
import type { AppState } from "../../bridge/generated/commands";
import type { LibraryFlows } from "./libraryFlows";
import { lastPathComponent } from "./names";

export function WelcomeScreen({ state, busy, flows }: { state: AppState; busy: boolean; flows: LibraryFlows }) {
  const recent = state.recentRepositories;
  return (
    <main className="welcome">
      <aside className="welcome__side" aria-label="Movuna 视频库">
        <h2 className="welcome__side-title">Movuna 视频库</h2>
        <h3 className="welcome__side-label">最近视频库</h3>
        {recent.length === 0 ? (
          <p className="note" data-testid="no-recent">
            还没有最近视频库，先创建一个新的 Movuna 视频库，或打开已有视频库。
          </p>
        ) : (
          <ul className="welcome__recent">
            {recent.map((entry) => (
              <li key={entry.id}>
                <button
                  type="button"
                  className="welcome__recent-item"
                  disabled={busy}
                  title={entry.rootPath || entry.databasePath}
                  onClick={() => void flows.openRecent(entry)}
                >
                  {entry.displayName || lastPathComponent(entry.rootPath)}
                </button>
              </li>
            ))}
          </ul>
        )}
      </aside>
      <section className="welcome__main">
        <h1 className="welcome__title">Movuna</h1>
        <p className="welcome__lead">先设置一个视频库，视频、文稿、字幕、附件、视频首帧、封面图和 Movuna 文件都会统一保存在视频库里。</p>
        <div className="welcome__block">
          <h2 className="welcome__block-title">新建视频库</h2>
          <p className="note">在指定文件夹下创建新的 Movuna 视频库，自动生成“视频下载与文稿”“附件”“视频首帧”“封面图”和 .mvlb Movuna 文件。</p>
          <button type="button" className="button button--primary" disabled={busy} onClick={() => void flows.createLibrary()}>
            <FolderPlus size={16} aria-hidden />
            创建视频库
          </button>
        </div>
        <div className="welcome__block">
          <h2 className="welcome__block-title">打开视频库</h2>
          <p className="note">打开已有视频库文件夹，或打开别人发来的 .mvlb / .movunadb Movuna 文件。</p>
          <div className="welcome__buttons">
            <button type="button" className="button" disabled={busy} onClick={() => void flows.openLibraryFolder()}>
              <FolderOpen size={16} aria-hidden />
              打开视频库
            </button>
            <button type="button" className="button" disabled={busy} onClick={() => void flows.openLibraryFile()}>
              <FileInput size={16} aria-hidden />
              打开 Movuna 文件
            </button>
          </div>
        </div>
        <p className="welcome__footer">视频库中会包含：视频下载与文稿、附件、视频首帧、封面图、Movuna 文件（.mvlb）。</p>
      </section>
    </main>
  );
}
