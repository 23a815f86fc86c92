// The open library at a glance: its name, the folder button, the library file with its naming mode,
// and the optimisation button.

import { FolderOpen, Sparkles } from "lucide-react";
import type { AppState } from "../../bridge/generated/commands";
import type { LibraryFlows } from "./libraryFlows";
import { databaseFileName, libraryDisplayName, namingMode } from "./names";

export function StatusStrip({
  state,
  busy,
  readOnly,
  flows,
  onOptimise,
}: {
  state: AppState;
  busy: boolean;
  readOnly: boolean;
  flows: LibraryFlows;
  onOptimise(): void;
}) {
  const fileName = databaseFileName(state);
  return (
    <header className="strip">
      <h1 className="strip__name" data-testid="library-name">{`当前视频库：${libraryDisplayName(state)}`}</h1>
      <button type="button" className="button button--small" onClick={() => void flows.openInExplorer()}>
        <FolderOpen size={14} aria-hidden />
        资源管理器
      </button>
      <span className="strip__file">
        Movuna 文件：
        <button
          type="button"
          className="strip__file-name"
          title="点击重命名 Movuna 文件"
          data-testid="database-file-name"
          disabled={busy || readOnly}
          onClick={() => flows.openRename()}
        >
          {fileName}
        </button>
        <span className="pill" data-testid="naming-mode">
          {namingMode(state)}
        </span>
        {readOnly ? <span className="pill pill--warning">只读</span> : null}
      </span>
      <button
        type="button"
        className="button button--small strip__optimise"
        data-testid="optimise-library"
        disabled={busy || readOnly || state.videos.length === 0}
        onClick={onOptimise}
      >
        <Sparkles size={14} aria-hidden />
        一键优化视频库
      </button>
    </header>
  );
}
