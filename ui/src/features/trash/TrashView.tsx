// The "回收站" tab: the task-history archive, then the deleted records with search, sort, selection,
// restore and the two ways of deleting for good.

import * as ContextMenu from "@radix-ui/react-context-menu";
import { useVirtualizer } from "@tanstack/react-virtual";
import { useEffect, useMemo, useRef, useState } from "react";
import type { AppState } from "../../bridge/generated/commands";
import type { Bridge } from "../../bridge/bridge";
import { Dialog } from "../../components/Dialog";
import { Menu } from "../../components/Menu";
import { makeThumbnailService, Thumbnail, ThumbnailContext } from "../records/media";
import type { Runner } from "../../shared/actionRunner";
import {
  archiveLine,
  checkRow,
  clickRow,
  contextSelect,
  coverOf,
  DefaultTrashSort,
  downloadTimeOf,
  durationText,
  EmptySelection,
  fileNameOf,
  headerSort,
  keepVisible,
  selectAll,
  sequenceText,
  toggleMulti,
  trashTimeText,
  TrashSortMenu,
  TrashTexts,
  type TrashEntry,
  type TrashSelection,
  type TrashSort,
  visibleTrash,
  withoutIds,
} from "./trashLogic";
import "./trash.css";

export interface TrashViewProps {
  state: AppState;
  bridge: Bridge;
  busy: boolean;
  readOnly: boolean;
  run: Runner;
  status(text: string): void;
  confirm(question: string): boolean;
  // Fetches and applies the whole state.
  reload?(): Promise<void>;
}

const RowHeight = 84;

export function TrashView({ state, bridge, busy, readOnly, run, status, confirm, reload }: TrashViewProps) {
  // The state deltas the window follows carry no task-history archive, so a window that has only seen
  // deltas holds an empty one: the tab asks for the whole state once when it is shown.
  useEffect(() => {
    reload?.().catch(() => undefined);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  const [query, setQuery] = useState("");
  const [sort, setSort] = useState<TrashSort>(DefaultTrashSort);
  const [selection, setSelection] = useState<TrashSelection>(EmptySelection);
  const [deleting, setDeleting] = useState<string[] | null>(null);
  const entries = state.deletedTaskHistory ?? [];
  const visible = useMemo(() => visibleTrash(entries, query, sort), [entries, query, sort]);
  const thumbnails = useMemo(
    () => makeThumbnailService(bridge.invoke, state.settings.thumbnailQuality || 80, () => false),
    [bridge, state.settings.thumbnailQuality],
  );

  useEffect(() => setSelection((current) => keepVisible(current, visible)), [visible]);

  const restore = (ids: string[]) => {
    if (ids.length === 0) {
      status(TrashTexts.chooseRestore);
      return;
    }
    setSelection((current) => withoutIds(current, ids));
    void run("恢复回收站记录", () => bridge.invoke("restore_videos_from_trash", { ids }));
  };
  const askDelete = (ids: string[]) => {
    if (ids.length === 0) {
      status(TrashTexts.chooseDelete);
      return;
    }
    setDeleting(ids);
  };
  const purge = (ids: string[], deleteLocalFiles: boolean) => {
    setDeleting(null);
    setSelection((current) => withoutIds(current, ids));
    void run(deleteLocalFiles ? "彻底删除并清理本地文件" : "彻底删除回收站记录", () =>
      bridge.invoke("purge_videos_from_trash", { ids, deleteLocalFiles }),
    );
  };
  const disabled = busy || readOnly;
  const chosen = selection.ids;
  const allVisible = visible.map((entry) => entry.id);

  return (
    <ThumbnailContext.Provider value={thumbnails}>
      <div className="trash" data-testid="trash-view">
        <ArchiveSection state={state} bridge={bridge} disabled={disabled} run={run} confirm={confirm} />
        <div className="trash__bar">
          <input
            className="trash__search"
            type="search"
            value={query}
            placeholder={TrashTexts.search}
            aria-label={TrashTexts.search}
            data-testid="trash-search"
            onChange={(event) => setQuery(event.target.value)}
          />
          <button type="button" className="button button--small" onClick={() => setQuery("")}>
            筛选
          </button>
          <Menu
            label="分组排序"
            entries={TrashSortMenu.map((item) => ({ kind: "item" as const, label: item.label, onSelect: () => setSort(item.sort) }))}
          />
          <Menu
            label="选择"
            disabled={busy}
            entries={[
              { kind: "item", label: "全选", disabled: visible.length === 0, onSelect: () => setSelection(selectAll(visible)) },
              { kind: "item", label: "多选", onSelect: () => setSelection(toggleMulti) },
              { kind: "item", label: "取消选择", disabled: chosen.length === 0, onSelect: () => setSelection(EmptySelection) },
            ]}
          />
          <Menu
            label="管理"
            disabled={disabled}
            entries={[
              { kind: "item", label: "恢复选中", onSelect: () => restore(chosen) },
              { kind: "item", label: "删除选中", onSelect: () => askDelete(chosen) },
              { kind: "item", label: "全部删除", disabled: visible.length === 0, onSelect: () => askDelete(allVisible) },
            ]}
          />
          <button type="button" className="button button--small" disabled title={TrashTexts.noExport}>
            暂无导出
          </button>
        </div>
        <div className="trash__actions">
          <span className="trash__count">
            {chosen.length > 0 ? `已选 ${chosen.length} 条 / ` : ""}共 {visible.length} 条
          </span>
          <button type="button" className="button button--small" disabled={busy || visible.length === 0} onClick={() => setSelection(selectAll(visible))}>
            全选
          </button>
          <button
            type="button"
            className={selection.multi ? "button button--small button--active" : "button button--small"}
            aria-pressed={selection.multi}
            disabled={busy}
            onClick={() => setSelection(toggleMulti)}
          >
            多选
          </button>
          <button type="button" className="button button--small" disabled={busy || chosen.length === 0} onClick={() => setSelection(EmptySelection)}>
            取消选择
          </button>
          <button type="button" className="button button--small" disabled={disabled || chosen.length === 0} onClick={() => restore(chosen)}>
            恢复选中
          </button>
          <button type="button" className="button button--small" disabled={disabled || chosen.length === 0} onClick={() => askDelete(chosen)}>
            删除选中
          </button>
          <button type="button" className="button button--small button--danger" disabled={disabled || visible.length === 0} onClick={() => askDelete(allVisible)}>
            全部删除
          </button>
        </div>
        {visible.length === 0 ? (
          <div className="trash__empty" data-testid="trash-empty">
            <p className="trash__empty-title">{entries.length === 0 ? TrashTexts.empty : TrashTexts.noMatch}</p>
            <p className="trash__empty-hint">{TrashTexts.emptyHint}</p>
          </div>
        ) : (
          <TrashTable
            entries={visible}
            selection={selection}
            sort={sort}
            disabled={disabled}
            onSort={(field) => setSort((current) => headerSort(current, field))}
            onSelection={setSelection}
            onRestore={restore}
            onDelete={askDelete}
          />
        )}
        {deleting ? (
          <Dialog
            title={`删除 ${deleting.length} 条回收站记录`}
            onClose={() => setDeleting(null)}
            buttons={[
              { label: "取消", onClick: () => setDeleting(null) },
              { label: "只删除记录", onClick: () => purge(deleting, false), testId: "trash-delete-records" },
              { label: "删除本地关联文件", onClick: () => purge(deleting, true), kind: "danger", testId: "trash-delete-files" },
            ]}
          >
            <p>{TrashTexts.deleteQuestion}</p>
            <p className="trash__muted">{TrashTexts.deleteLocalHint}</p>
          </Dialog>
        ) : null}
      </div>
    </ThumbnailContext.Provider>
  );
}

function ArchiveSection({
  state,
  bridge,
  disabled,
  run,
  confirm,
}: Pick<TrashViewProps, "state" | "bridge" | "run" | "confirm"> & { disabled: boolean }) {
  const records = state.taskCenterArchivedRecords ?? [];
  return (
    <section className="trash-archive" aria-label="任务历史" data-testid="trash-archive">
      <header className="trash-archive__head">
        <h3>任务历史</h3>
        <span className="pill">{records.length} 条</span>
        <button
          type="button"
          className="button button--small"
          disabled={disabled || records.length === 0}
          // The command restores exactly the ids it is given, so "all" has to name every record.
          onClick={() =>
            void run("恢复任务归档", () =>
              bridge.invoke("restore_task_center_archived_records", { ids: records.map((record) => record.id) }),
            )
          }
        >
          全部恢复到任务中心
        </button>
        <button
          type="button"
          className="button button--small"
          disabled={disabled || records.length === 0}
          onClick={() => {
            if (confirm(TrashTexts.archiveClearQuestion)) void run("清空任务归档", () => bridge.invoke("clear_task_center_archive", {}));
          }}
        >
          清空任务历史
        </button>
      </header>
      {records.length === 0 ? (
        <p className="trash__muted">{TrashTexts.archiveEmpty}</p>
      ) : (
        <ul className="trash-archive__list">
          {records.map((record) => (
            <li key={record.id} className="trash-archive__item">
              <span className="trash-archive__title">{record.title}</span>
              <span className="trash__muted">{archiveLine(record)}</span>
              <span className="trash__muted">{trashTimeText(record.archivedAt)}</span>
              <button
                type="button"
                className="button button--small"
                disabled={disabled}
                onClick={() => void run("恢复任务归档", () => bridge.invoke("restore_task_center_archived_records", { ids: [record.id] }))}
              >
                恢复
              </button>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

interface TableProps {
  entries: TrashEntry[];
  selection: TrashSelection;
  sort: TrashSort;
  disabled: boolean;
  onSort(field: "sequence" | "deletedAt" | "platform"): void;
  onSelection(next: TrashSelection | ((current: TrashSelection) => TrashSelection)): void;
  onRestore(ids: string[]): void;
  onDelete(ids: string[]): void;
}

function TrashTable({ entries, selection, sort, disabled, onSort, onSelection, onRestore, onDelete }: TableProps) {
  const scrollRef = useRef<HTMLDivElement>(null);
  const virtualizer = useVirtualizer({
    count: entries.length,
    getScrollElement: () => scrollRef.current,
    estimateSize: () => RowHeight,
    overscan: 6,
    getItemKey: (index) => entries[index].id,
  });
  const chosen = new Set(selection.ids);
  const allChosen = entries.length > 0 && entries.every((entry) => chosen.has(entry.id));
  const arrow = (field: TrashSort["field"]) => (sort.field === field ? (sort.descending ? " ↓" : " ↑") : "");
  const contextIds = (id: string) => (chosen.has(id) ? selection.ids : [id]);
  // Rows render from the virtualizer; without a measured scroll box (first paint) the first rows show.
  const items = virtualizer.getVirtualItems();
  const rows = items.length > 0 ? items : entries.slice(0, 20).map((_, index) => ({ index, start: index * RowHeight, key: entries[index].id }));

  return (
    <div className="trash-table" role="table" aria-label="回收站记录">
      <div className="trash-table__row trash-table__row--head" role="row">
        <span role="columnheader" className="trash-table__check">
          <input
            type="checkbox"
            aria-label="全选回收站记录"
            checked={allChosen}
            onChange={() => onSelection(allChosen ? { ids: [], multi: true } : selectAll(entries))}
          />
        </span>
        <button type="button" role="columnheader" className="trash-table__sort" onClick={() => onSort("sequence")}>
          视频编号{arrow("sequence")}
        </button>
        <button type="button" role="columnheader" className="trash-table__sort" onClick={() => onSort("deletedAt")}>
          下载时间{arrow("deletedAt")}
        </button>
        <span role="columnheader">视频时长</span>
        <span role="columnheader">文件名称</span>
        <span role="columnheader">视频首帧</span>
        <span role="columnheader">封面图</span>
        <button type="button" role="columnheader" className="trash-table__sort" onClick={() => onSort("platform")}>
          平台{arrow("platform")}
        </button>
      </div>
      <div className="trash-table__body" ref={scrollRef}>
        <div style={{ height: virtualizer.getTotalSize() || entries.length * RowHeight, position: "relative" }}>
          {rows.map((item) => {
            const entry = entries[item.index];
            const selected = chosen.has(entry.id);
            const cover = coverOf(entry);
            return (
              <ContextMenu.Root key={entry.id} onOpenChange={(open) => open && onSelection((current) => contextSelect(current, entry.id))}>
                <ContextMenu.Trigger asChild>
                  <div
                    role="row"
                    aria-selected={selected}
                    data-testid="trash-row"
                    data-id={entry.id}
                    className={selected ? "trash-table__row trash-table__row--selected" : "trash-table__row"}
                    style={{ position: "absolute", top: 0, left: 0, right: 0, height: RowHeight, transform: `translateY(${item.start}px)` }}
                    onClick={() => onSelection((current) => clickRow(current, entry.id))}
                  >
                    <span role="cell" className="trash-table__check" onClick={(event) => event.stopPropagation()}>
                      <input
                        type="checkbox"
                        aria-label={`选择 ${sequenceText(entry)}`}
                        checked={selected}
                        onChange={() => onSelection((current) => checkRow(current, entry.id))}
                      />
                    </span>
                    <span role="cell">{sequenceText(entry)}</span>
                    <span role="cell">{downloadTimeOf(entry)}</span>
                    <span role="cell">{durationText(entry.videoDurationSeconds)}</span>
                    <span role="cell" className="trash-table__name" title={fileNameOf(entry)}>
                      {fileNameOf(entry)}
                    </span>
                    <span role="cell" className="trash-table__thumb">
                      {entry.videoFirstFramePath ? (
                        <Thumbnail path={entry.videoFirstFramePath} kind="videoFirstFrame" width={112} height={72} fit="crop" alt="视频首帧" />
                      ) : (
                        "-"
                      )}
                    </span>
                    <span role="cell" className="trash-table__thumb">
                      {cover ? <Thumbnail path={cover} kind="postCover" width={112} height={72} fit="crop" alt="封面图" /> : "-"}
                    </span>
                    <span role="cell">{entry.sourcePlatform || "-"}</span>
                  </div>
                </ContextMenu.Trigger>
                <ContextMenu.Portal>
                  <ContextMenu.Content className="records-menu">
                    <ContextMenu.Item className="records-menu__item" disabled={disabled} onSelect={() => onRestore(contextIds(entry.id))}>
                      恢复
                    </ContextMenu.Item>
                    <ContextMenu.Item className="records-menu__item" disabled={disabled} onSelect={() => onDelete(contextIds(entry.id))}>
                      删除…
                    </ContextMenu.Item>
                  </ContextMenu.Content>
                </ContextMenu.Portal>
              </ContextMenu.Root>
            );
          })}
        </div>
      </div>
    </div>
  );
}
