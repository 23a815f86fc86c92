// The toolbar menus "视频库", "选择", "导出" and "管理".

import type { AppState } from "../../bridge/generated/commands";
import { Menu } from "../../components/Menu";
import { LayoutSwitch, type LayoutControl } from "./LayoutSwitch";
import type { LibraryFlows, ListState } from "./libraryFlows";
import type { WorkspaceTab } from "./Workspace";

export function Toolbar({
  state,
  busy,
  readOnly,
  tab,
  listState,
  flows,
  onSelectAll,
  onClearSelection,
  openDialog,
  layout,
}: {
  state: AppState;
  busy: boolean;
  readOnly: boolean;
  tab: WorkspaceTab;
  listState: ListState;
  flows: LibraryFlows;
  onSelectAll(): void;
  onClearSelection(): void;
  openDialog(kind: "batchType" | "batchRemark" | "typeOptions"): void;
  // Shown here while the side cards are hidden.
  layout: LayoutControl | null;
}) {
  const selected = listState.selectedIds.length;
  const noRecords = state.videos.length === 0;
  return (
    <div className="toolbar">
      <Menu
        label="视频库"
        disabled={busy}
        entries={[
          { kind: "item", label: "新建视频库", onSelect: () => void flows.createLibrary() },
          { kind: "item", label: "打开视频库", onSelect: () => void flows.openLibraryFolder() },
          { kind: "item", label: "打开或恢复 Movuna 文件", onSelect: () => void flows.openLibraryFile() },
          { kind: "separator" },
          { kind: "item", label: "保存当前 Movuna 文件", disabled: readOnly, onSelect: () => void flows.save() },
          { kind: "item", label: "导出当前 Movuna 副本...", onSelect: () => void flows.saveCopy() },
          { kind: "item", label: "从 Movuna 文件追加", disabled: readOnly, onSelect: () => void flows.appendFile() },
          { kind: "item", label: "恢复 Movuna 文件自动命名", disabled: readOnly, onSelect: () => void flows.restoreAutoNaming() },
        ]}
      />
      <Menu
        label="选择"
        disabled={busy || tab !== "completed"}
        entries={[
          { kind: "item", label: "全选", disabled: listState.filteredIds.length === 0, onSelect: onSelectAll },
          { kind: "item", label: "取消选择", disabled: selected === 0, onSelect: onClearSelection },
          { kind: "separator" },
          { kind: "item", label: "批量修改类型为", disabled: selected === 0 || readOnly, onSelect: () => openDialog("batchType") },
          { kind: "item", label: "批量备注为", disabled: selected === 0 || readOnly, onSelect: () => openDialog("batchRemark") },
          {
            kind: "item",
            label: "重新链接选中视频",
            disabled: selected === 0 || readOnly,
            onSelect: () => void flows.folderRelink(listState.selectedIds),
          },
        ]}
      />
      <Menu
        label="导出"
        disabled={busy || tab !== "completed"}
        entries={[
          { kind: "item", label: "导出表格", onSelect: () => void flows.exportTable() },
          { kind: "item", label: "导出 Markdown", onSelect: () => void flows.exportMarkdown() },
          { kind: "separator" },
          { kind: "item", label: "导出选中为 Movuna 文件...", disabled: selected === 0, onSelect: () => void flows.exportMovuna("selected") },
          { kind: "item", label: "导出筛选结果为 Movuna 文件...", onSelect: () => void flows.exportMovuna("filtered") },
          {
            kind: "item",
            label: "打包为完整视频库...",
            disabled: listState.filteredIds.length === 0,
            onSelect: () => void flows.packageLibrary(),
          },
          { kind: "separator" },
          { kind: "item", label: "导出当前 Movuna 副本...", onSelect: () => void flows.saveCopy() },
        ]}
      />
      <Menu
        label="管理"
        disabled={busy}
        entries={[
          { kind: "item", label: "扫描视频库", disabled: readOnly, onSelect: () => void flows.scanLibrary() },
          { kind: "item", label: "导入表格 / HTML...", disabled: readOnly, onSelect: () => void flows.tableImport() },
          { kind: "item", label: "重新链接视频素材文件夹", disabled: readOnly, onSelect: () => void flows.folderRelink() },
          { kind: "separator" },
          { kind: "item", label: "重命名 Movuna 文件", disabled: readOnly, onSelect: () => flows.openRename() },
          { kind: "item", label: "恢复 Movuna 文件自动命名", disabled: readOnly, onSelect: () => void flows.restoreAutoNaming() },
          { kind: "item", label: "编辑类型选项", onSelect: () => openDialog("typeOptions") },
          { kind: "separator" },
          { kind: "item", label: "清空所有下载记录...", disabled: readOnly || noRecords, onSelect: () => void flows.clearAll() },
          { kind: "item", label: "撤销上次清空", disabled: readOnly, onSelect: () => void flows.undoClear() },
        ]}
      />
      {layout ? <LayoutSwitch layout={layout} /> : null}
    </div>
  );
}
