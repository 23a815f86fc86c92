// The "已完成" tab's content: the record list (table or icon grid) with its search, filters, sort,
// groups, selection, menus, batch bar and inline edits, and below or beside it the preview pane of the
// selected record. It reads records and settings from its props and changes nothing itself: every
// change goes through the window's runner, settings patch chain or a command.

import * as ContextMenu from "@radix-ui/react-context-menu";
import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent, type MouseEvent } from "react";
import type { CompletedColumnKey, GroupMode } from "../../state/settingsNormalizer";
import { activePreset, columnInfo, columnTitle, columnWidth, fittedWidth, insertColumnAfter, moveColumn, replacePreset, visibleColumns } from "./columns";
import { checkEdit, editedRecord, editStartValue, updateArgs } from "./editing";
import { AdvancedFilter, OrdinaryFilter } from "./FilterPanels";
import { applyFilters, applyOrdinaryChoice, availableValues, filterFieldForColumn, type FilterCondition } from "./filters";
import { gridStatusLine } from "./gridLayout";
import { GroupLabels, groupModeOf, groupRecords } from "./grouping";
import { FieldSettings, GridSettingsMenu, GridSliders, presetSummary } from "./ListSettings";
import { makeThumbnailService, ThumbnailContext } from "./media";
import { PreviewPane, type PreviewPaneHandle } from "./PreviewPane";
import { CoverPreview } from "./previewMedia";
import { SplitDefault } from "./preview";
import { BatchBar, DeleteDialog, recordMenuEntries, RecordMenuItems, type ActionContext } from "./RecordActions";
import { copyText } from "../../components/clipboard";
import { cellText, textOf } from "./recordFields";
import { RecordGrid } from "./RecordGrid";
import { RecordTable, type ColumnView, type ListRow, type RevealRequest } from "./RecordTable";
import type { VideoItem } from "./recordTypes";
import { searchRecords } from "./search";
import { clearSelection, clickSelection, EmptySelection, exitMulti, moveCurrent, pruneSelection, selectAll, targetIds, type Selection } from "./selection";
import { headerArrow, headerClickSort, isSortField, SortTable, sortModeFor, sortModeOf, sortRecords } from "./sorting";
import type { RecordsViewProps } from "./viewTypes";
import { useListSplit } from "./useListSplit";
import { usePendingSettings, useSortSetting } from "./useViewSettings";
import { warmRecordCaches } from "./warmup";
import { createPaintGate } from "./paintGate";
import "./records.css";

export type { PatchOutcome, PickOptions, RecordListState, RecordsViewProps, WorkspaceRequest } from "./viewTypes";

const ScrollBusyMs = 220;
export { SortDescendingStorageKey, SortFieldStorageKey } from "./useViewSettings";
const ObsoleteFiltersStorageKey = "movuna.completedFilters.v1";
// Page marks the list's benchmark reads: its first painted list, and its caches made for every record.
export const PaintMark = "movuna:records-painted";
export const WarmMark = "movuna:records-warm";

function markOnce(name: string) {
  if (typeof performance === "undefined" || typeof performance.mark !== "function") return;
  if (performance.getEntriesByName(name, "mark").length === 0) performance.mark(name);
}

interface Editing {
  id: string;
  column: CompletedColumnKey;
  draft: string;
}

interface Override {
  record: VideoItem;
  // Saving: kept until the save settles. Settled: kept until the next list arrives.
  saving: boolean;
}

let measureContext: CanvasRenderingContext2D | null | undefined;

// Text width at the table's 12 px, for fitting a column.
function measureText(text: string): number {
  if (measureContext === undefined) {
    try {
      measureContext = document.createElement("canvas").getContext("2d");
      if (measureContext) measureContext.font = '12px "Noto Sans CJK SC", "PingFang SC", sans-serif';
    } catch {
      measureContext = null;
    }
  }
  if (measureContext) return Math.ceil(measureContext.measureText(text).width);
  let width = 0;
  for (const ch of text) width += /[\u0000-\u00ff]/.test(ch) ? 7 : 12;
  return width;
}

// The previous array while the ids are the same ones in the same order.
function useSameIds(ids: string[]): string[] {
  const last = useRef(ids);
  const previous = last.current;
  if (previous !== ids && (previous.length !== ids.length || ids.some((id, i) => id !== previous[i]))) last.current = ids;
  return last.current;
}

// What an empty list says instead of showing blank rows.
export const EmptyListTexts = {
  empty: "当前视频库还没有视频",
  emptyHint: "导入本地视频、扫描视频库，或在任务中心下载完成后，视频会出现在这里。",
  noMatch: "当前搜索和筛选没有命中视频",
  noMatchHint: "可以换个关键词，或在“高级筛选”中清除条件。",
} as const;

function isEditableTarget(target: EventTarget | null): boolean {
  const element = target as HTMLElement | null;
  if (!element || !element.tagName) return false;
  return ["INPUT", "TEXTAREA", "SELECT", "BUTTON"].includes(element.tagName) || element.isContentEditable;
}

/** The "已完成" tab: record list plus preview pane. See `RecordsViewProps` for what the window supplies. */
export function RecordsView(props: RecordsViewProps) {
  const { videos, readOnly, invoke, showStatus } = props;
  const storage = props.storage ?? (typeof window !== "undefined" ? window.localStorage : undefined);

  // ---- Settings with this view's unsaved changes on top ----
  const { settings, patchNow, patchLater } = usePendingSettings(props);

  // ---- Sort: applied at once, mirrored to local storage, saved after a pause ----
  const { sortMode, changeSort } = useSortSetting(props, storage);

  // ---- Records: local edits, search, filters, sort, groups ----
  const [overrides, setOverrides] = useState<ReadonlyMap<string, Override>>(new Map());
  useEffect(() => {
    // A new list replaces settled local copies; saves still running keep theirs.
    setOverrides((current) => {
      const next = new Map([...current].filter(([, o]) => o.saving));
      return next.size === current.size ? current : next;
    });
  }, [videos]);
  const records = useMemo(
    () => (overrides.size === 0 ? videos : videos.map((r) => overrides.get(r.id)?.record ?? r)),
    [videos, overrides],
  );
  const byIdMap = useMemo(() => new Map(records.map((r) => [r.id, r])), [records]);
  const byId = useCallback((id: string) => byIdMap.get(id), [byIdMap]);

  // Opened once the first list is on screen; what that frame does not draw waits for it.
  const [firstPaint] = useState(createPaintGate);
  useEffect(() => {
    let stop: () => void = () => undefined;
    const waiting = firstPaint.whenOpen(() => {
      stop = warmRecordCaches(records, undefined, undefined, () => markOnce(WarmMark));
    });
    return () => {
      waiting();
      stop();
    };
  }, [records, firstPaint]);
  useEffect(() => {
    // After the frame that shows the first list (a task queued from an animation frame runs once it is drawn).
    let timer: ReturnType<typeof setTimeout> | undefined;
    const frame = requestAnimationFrame(() => {
      timer = setTimeout(() => {
        markOnce(PaintMark);
        firstPaint.open();
      }, 0);
    });
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  }, [firstPaint]);
  useEffect(() => {
    // Filter conditions were once kept here; they are no longer restored, so the old key goes.
    try {
      storage?.removeItem(ObsoleteFiltersStorageKey);
    } catch {
      // nothing to clean up without storage
    }
  }, [storage]);

  const [query, setQuery] = useState("");
  const [conditions, setConditions] = useState<FilterCondition[]>([]);
  const idCounter = useRef(0);
  const newId = useCallback(() => `c${(idCounter.current += 1)}`, []);
  const searched = useMemo(() => searchRecords(records, query), [records, query]);
  const filtered = useMemo(() => applyFilters(searched, conditions), [searched, conditions]);
  const sorted = useMemo(() => sortRecords(filtered, sortMode, records), [filtered, sortMode, records]);
  const groupMode: GroupMode = groupModeOf(settings.completedGroupMode);
  const groups = useMemo(() => groupRecords(sorted, groupMode, settings, Date.now()), [sorted, groupMode, settings]);
  const { rows, order } = useMemo(() => {
    const out: ListRow[] = [];
    const ids: string[] = [];
    for (const group of groups) {
      if (groupMode !== "none") out.push({ kind: "group", title: group.title, count: group.records.length });
      for (const record of group.records) {
        ids.push(record.id);
        out.push({ kind: "record", record, position: ids.length });
      }
    }
    return { rows: out, order: ids };
  }, [groups, groupMode]);

  // ---- Selection ----
  const [selection, setSelection] = useState<Selection>(EmptySelection);
  useEffect(() => {
    setSelection((current) => pruneSelection(current, new Set(order)));
  }, [order]);
  const orderRef = useRef(order);
  orderRef.current = order;
  const { selectionRequest } = props;
  useEffect(() => {
    if (!selectionRequest) return;
    setSelection((current) => (selectionRequest.kind === "all" ? selectAll(current, orderRef.current) : clearSelection(current)));
  }, [selectionRequest]);
  // The window hears of the list only when these change: a new sort alone re-renders no more than the list.
  const selectedIds = useSameIds(useMemo(() => order.filter((id) => selection.ids.has(id)), [order, selection.ids]));
  const currentRecord = selection.current ? byId(selection.current) ?? null : null;
  const { onListStateChange } = props;
  const filteredIds = useSameIds(useMemo(() => filtered.map((r) => r.id), [filtered]));
  useEffect(() => {
    onListStateChange?.({ selectedIds, currentId: selection.current, filteredIds });
  }, [selectedIds, selection.current, filteredIds, onListStateChange]);

  const clickRecord = (id: string, event: MouseEvent | KeyboardEvent) => {
    const toggle = event.ctrlKey || event.metaKey;
    setSelection((current) => clickSelection(current, id, { shift: event.shiftKey, toggle }, order));
  };
  const contextRecord = (id: string) => {
    setSelection((current) => (current.ids.has(id) ? current : clickSelection(current, id, {}, order)));
  };

  // ---- Playing and the preview pane ----
  const paneRef = useRef<PreviewPaneHandle>(null);
  const play = useCallback(
    (record: VideoItem) => {
      setSelection((current) => (current.current === record.id ? current : clickSelection(current, record.id, {}, order)));
      // The pane mounts the record's player first; the request waits for that render.
      setTimeout(() => paneRef.current?.play(), 0);
    },
    [order],
  );

  // ---- Scrolling marks the list busy so thumbnail work waits ----
  const busyUntil = useRef(0);
  const markScrolling = useCallback(() => {
    busyUntil.current = Date.now() + ScrollBusyMs;
  }, []);
  const quality = Number(settings.thumbnailQuality) || 80;
  const thumbnails = useMemo(
    () => makeThumbnailService(invoke, quality, () => Date.now() < busyUntil.current, firstPaint),
    [invoke, quality, firstPaint],
  );

  const reselect = useCallback((id: string) => {
    setSelection((current) => (current.current === id ? current : clickSelection(current, id, {}, orderRef.current)));
  }, []);

  const relinkOne = useCallback(
    (record: VideoItem) => props.onWorkspaceRequest({ kind: "relinkOne", id: record.id }),
    [props],
  );

  const [coverRecord, setCoverRecord] = useState<VideoItem | null>(null);

  // ---- Delete ----
  const [deleteIds, setDeleteIds] = useState<string[] | null>(null);
  const askDelete = useCallback(
    (ids: string[]) => {
      if (ids.length === 0) showStatus("请先选择要删除的视频");
      else setDeleteIds(ids);
    },
    [showStatus],
  );

  const ctx: ActionContext = { props, byId, play, relinkOne, askDelete };

  // ---- Inline edits ----
  const [editing, setEditing] = useState<Editing | null>(null);
  const [savingCell, setSavingCell] = useState<string | null>(null);
  const [cellError, setCellError] = useState<{ key: string; text: string } | null>(null);
  const saveChain = useRef<Promise<void>>(Promise.resolve());
  const editable = (column: CompletedColumnKey) => {
    const info = columnInfo(column);
    if (!info?.editor || readOnly || selection.multi) return false;
    if (column === "contentType" && settings.completedListDisableInlineTypeEditing === true) return false;
    if (column === "remark" && settings.completedListDisableInlineRemarkEditing === true) return false;
    return true;
  };
  const commitEdit = (record: VideoItem, column: CompletedColumnKey, typed: string) => {
    setEditing(null);
    const title = columnTitle(settings, column);
    const check = checkEdit(record, column, typed);
    if (check.kind === "unchanged") return;
    if (check.kind === "refused") {
      showStatus(`${title}未保存：${check.error}`);
      return;
    }
    const cellKey = `${record.id}|${column}`;
    setCellError(null);
    if (column === "fileName") {
      setSavingCell(cellKey);
      invoke("rename_video_file", { id: record.id, newFileName: check.value })
        .then((answer) => {
          const renamed: VideoItem | null = answer;
          if (renamed && typeof renamed === "object" && renamed.id === record.id) {
            setOverrides((current) => new Map(current).set(record.id, { record: renamed, saving: false }));
          }
          showStatus(`文件名称已修改为：${textOf(renamed?.fileName) || check.value}`);
        })
        .catch((error: unknown) => showStatus(`${title}未保存：${String(error)}`))
        .finally(() => setSavingCell(null));
      return;
    }
    const shown = editedRecord(record, column, check.value);
    setOverrides((current) => new Map(current).set(record.id, { record: shown, saving: true }));
    // One record save at a time per window, in the order the user made them.
    saveChain.current = saveChain.current.then(async () => {
      setSavingCell(cellKey);
      try {
        const state = await invoke("update_video_item", updateArgs(record, column, check.value));
        props.applyState(state);
        showStatus("视频字段已保存");
        setOverrides((current) => {
          const next = new Map(current);
          next.set(record.id, { record: shown, saving: false });
          return next;
        });
      } catch (error) {
        setOverrides((current) => {
          const next = new Map(current);
          next.delete(record.id);
          return next;
        });
        props.reloadState().catch(() => undefined);
        showStatus(`视频字段保存失败，已从视频库恢复：${String(error)}`);
        setCellError({ key: cellKey, text: `${title}保存失败，已恢复原值：${String(error)}` });
      } finally {
        setSavingCell(null);
      }
    });
  };

  const typeOptions = Array.isArray(settings.typeOptions) ? settings.typeOptions.filter((t): t is string => typeof t === "string") : [];
  const renderEditor = (record: VideoItem, column: CompletedColumnKey) => {
    if (!editing || editing.id !== record.id || editing.column !== column) return null;
    const info = columnInfo(column);
    const finish = (value: string) => commitEdit(record, column, value);
    const keys = (e: KeyboardEvent<HTMLInputElement | HTMLSelectElement>) => {
      e.stopPropagation();
      if (e.key === "Enter") finish((e.target as HTMLInputElement).value);
      if (e.key === "Escape") setEditing(null);
    };
    if (info?.editor === "select") {
      const current = editStartValue(record, column);
      const options = [...typeOptions];
      if (current !== "" && !options.includes(current)) options.push(current);
      return (
        <select
          className="records-editor"
          autoFocus
          aria-label={columnTitle(settings, column)}
          defaultValue={current}
          onKeyDown={keys}
          onBlur={() => setEditing(null)}
          onChange={(e) => {
            const value = e.target.value;
            if (value === "\u0000add") {
              setEditing(null);
              props.onWorkspaceRequest({ kind: "addTypeOption", id: record.id });
            } else if (value === "\u0000edit") {
              setEditing(null);
              props.onWorkspaceRequest({ kind: "editTypeOptions" });
            } else finish(value);
          }}
        >
          <option value="">清空类型</option>
          {options.map((option) => (
            <option key={option} value={option}>
              {option}
            </option>
          ))}
          {settings.allowAddTypeOnPick !== false && <option value={"\u0000add"}>新增类型…</option>}
          <option value={"\u0000edit"}>编辑类型选项…</option>
        </select>
      );
    }
    return (
      <input
        className="records-editor"
        autoFocus
        aria-label={columnTitle(settings, column)}
        type={info?.editor === "number" ? "number" : "text"}
        min={info?.editor === "number" ? 0 : undefined}
        step={info?.editor === "number" ? 1 : undefined}
        placeholder={info?.editor === "datetime" ? "YYYY-MM-DD HH:MM:SS" : undefined}
        defaultValue={editing.draft}
        onKeyDown={keys}
        onBlur={(e) => finish(e.target.value)}
      />
    );
  };

  // ---- Columns ----
  const [fieldSettingsOpen, setFieldSettingsOpen] = useState(false);
  const [ordinaryField, setOrdinaryField] = useState<string | null>(null);
  const visible = useMemo(() => visibleColumns(settings), [settings]);
  const columns: ColumnView[] = visible.map((key) => ({
    key,
    title: columnTitle(settings, key),
    width: columnWidth(settings, key),
    sortable: columnInfo(key)?.sortable === true,
    arrow: headerArrow(sortMode, key),
    editable: editable(key),
  }));
  const preset = activePreset(settings);
  const savePresetOrder = (columnOrder: string[], hiddenColumns = preset.hiddenColumns) =>
    patchNow({ completedListFieldPresets: replacePreset(settings, { ...preset, columnOrder, hiddenColumns }) });
  const fitWidth = (key: string) => fittedWidth(key, columnTitle(settings, key), sorted.map((r) => cellText(r, key)), measureText);
  const setWidth = (key: string, width: number | null) => {
    const next = { ...((settings.completedListColumnWidths ?? {}) as Record<string, unknown>) };
    if (width === null) delete next[key];
    else next[key] = width;
    patchNow({ completedListColumnWidths: next });
  };
  const reorder = (active: CompletedColumnKey, over: CompletedColumnKey) => savePresetOrder(moveColumn(preset.columnOrder, active, over));
  const insertAfter = (column: CompletedColumnKey, moved: "contentType" | "remark") => {
    const name = moved === "contentType" ? "类型" : "备注";
    if (column === moved) {
      showStatus(`当前列已经是${name}，无需重复插入`);
      return;
    }
    const next = insertColumnAfter(preset, column, moved);
    savePresetOrder(next.columnOrder, next.hiddenColumns);
    showStatus(`已将${name}列移动到当前列右侧`);
  };
  const copyColumn = async (column: CompletedColumnKey) => {
    const lines = sorted.map((r) => cellText(r, column));
    showStatus((await copyText(lines.join("\n"))) ? `已复制字段，共 ${lines.length} 行` : "复制字段失败");
  };

  const headerMenu = (column: CompletedColumnKey) => {
    const filterKey = filterFieldForColumn(column);
    const hasValues = filterKey ? availableValues(searched, filterKey).some((entry) => entry.count > 0) : false;
    const sortable = columnInfo(column)?.sortable === true && isSortField(column);
    const item = (label: string, onSelect: () => void, disabled = false) => (
      <ContextMenu.Item key={label} className="records-menu__item" disabled={disabled} onSelect={onSelect}>
        {label}
      </ContextMenu.Item>
    );
    return (
      <>
        {item("字段设置", () => setTimeout(() => setFieldSettingsOpen(true), 0))}
        {sortable &&
          [true, false].map((descending) => {
            const mode = sortModeFor(column, descending);
            return (
              <ContextMenu.CheckboxItem key={mode} className="records-menu__item" checked={sortMode === mode} onSelect={() => changeSort(mode)}>
                <ContextMenu.ItemIndicator className="records-menu__check">✓</ContextMenu.ItemIndicator>
                {SortTable[mode].label}
              </ContextMenu.CheckboxItem>
            );
          })}
        {filterKey && item("筛选此字段", () => setTimeout(() => setOrdinaryField(filterKey), 0), !hasValues)}
        {filterKey && item("清除该字段筛选", () => setConditions((c) => c.filter((x) => x.field !== filterKey)))}
        <ContextMenu.Sub>
          <ContextMenu.SubTrigger className="records-menu__item records-menu__sub">插入字段</ContextMenu.SubTrigger>
          <ContextMenu.Portal>
            <ContextMenu.SubContent className="records-menu">
              {item("插入下拉框（类型）", () => insertAfter(column, "contentType"))}
              {item("插入备注", () => insertAfter(column, "remark"))}
            </ContextMenu.SubContent>
          </ContextMenu.Portal>
        </ContextMenu.Sub>
        {item("复制字段", () => void copyColumn(column))}
        {item("隐藏字段", () => savePresetOrder(preset.columnOrder, [...preset.hiddenColumns, column]))}
        {item("自动适应该列", () => setWidth(column, fitWidth(column)))}
        {item("恢复默认列宽", () => setWidth(column, null))}
      </>
    );
  };
  const recordMenu = (record: VideoItem) => <RecordMenuItems entries={recordMenuEntries(ctx, record, targetIds(selection, record.id, order))} />;

  // ---- Split between list and pane ----
  const horizontal = settings.workspaceContentLayoutMode === "horizontal";
  const { splitRef, ratio, setRatio, saveRatio, startSplitDrag, sizes, measured } = useListSplit(horizontal, storage);

  // ---- Keyboard: Escape leaves multi-select, Space plays; in the list arrows move the current record
  // (Shift extends), Ctrl/Command+A selects all, Delete asks to delete ----
  const [reveal, setReveal] = useState<RevealRequest | null>(null);
  const gridColumns = useRef(1);
  const onGridColumns = useCallback((columns: number) => {
    gridColumns.current = columns;
  }, []);
  const listKey = (event: KeyboardEvent): boolean => {
    const target = event.target as HTMLElement | null;
    // Keys typed into a box, or pressed in the preview pane (its player and editors), are theirs.
    if (isEditableTarget(target) || !target?.closest?.(".records-listbody")) return false;
    const grid = viewMode === "iconGrid";
    const steps: Record<string, number> = {
      ArrowDown: grid ? gridColumns.current : 1,
      ArrowUp: grid ? -gridColumns.current : -1,
      Home: -Infinity,
      End: Infinity,
      ...(grid ? { ArrowRight: 1, ArrowLeft: -1 } : {}),
    };
    const step = steps[event.key];
    if (step !== undefined && !event.altKey && !event.ctrlKey && !event.metaKey) {
      const next = moveCurrent(selection, order, step, event.shiftKey);
      setSelection(next);
      if (next.current) setReveal({ id: next.current, serial: (reveal?.serial ?? 0) + 1 });
      return true;
    }
    if ((event.ctrlKey || event.metaKey) && !event.altKey && event.key.toLowerCase() === "a") {
      setSelection(selectAll(selection, order));
      return true;
    }
    if (event.key === "Delete" && !readOnly) {
      askDelete(selectedIds.length > 0 ? selectedIds : selection.current ? [selection.current] : []);
      return true;
    }
    return false;
  };
  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === "Escape" && selection.multi) {
      setSelection(exitMulti(selection));
      return;
    }
    if (listKey(event)) {
      event.preventDefault();
      return;
    }
    if (event.key === " " && !isEditableTarget(event.target)) {
      event.preventDefault();
      if (currentRecord) play(currentRecord);
      else showStatus("当前视频没有可播放的本地文件");
    }
  };

  const viewMode = settings.completedViewMode === "iconGrid" ? "iconGrid" : "list";
  const imageMode = settings.completedListImageMode === "crop" ? "crop" : "fit";
  const lightweight = settings.completedListLightweightMode === true;

  const list =
    viewMode === "list" ? (
      <RecordTable
        rows={rows}
        firstPaint={firstPaint}
        columns={columns}
        multi={selection.multi}
        selected={selection.ids}
        current={selection.current}
        imageMode={imageMode}
        hideFirstFrames={settings.completedListHideVideoFirstFrame === true}
        hideCovers={settings.completedListHidePostCover === true}
        lightweight={lightweight}
        readOnly={readOnly || props.busy === true}
        savingCell={savingCell}
        cellError={cellError}
        headerMenu={headerMenu}
        recordMenu={recordMenu}
        onRowClick={clickRecord}
        onRowContext={contextRecord}
        onSort={(column) => isSortField(column) && changeSort(headerClickSort(sortMode, column))}
        onReorder={reorder}
        onResize={(column, width) => setWidth(column, width)}
        onPlay={play}
        onCoverPreview={(record) => setCoverRecord(record)}
        onDelete={(record) => askDelete([record.id])}
        onRelink={relinkOne}
        renderEditor={renderEditor}
        onStartEdit={(record, column) => {
          if (editable(column)) setEditing({ id: record.id, column, draft: editStartValue(record, column) });
        }}
        onScrollBusy={markScrolling}
        typePlaceholder="类型"
        reveal={reveal}
      />
    ) : (
      <RecordGrid
        rows={rows}
        firstPaint={firstPaint}
        settings={settings}
        selected={selection.ids}
        current={selection.current}
        recordMenu={recordMenu}
        onCardClick={clickRecord}
        onRowContext={contextRecord}
        onPlay={play}
        onScrollBusy={markScrolling}
        reveal={reveal}
        onColumnsChange={onGridColumns}
      />
    );
  return (
    <ThumbnailContext.Provider value={thumbnails}>
      <div className={`records-view${horizontal ? " records-view--horizontal" : ""}`} onKeyDown={onKeyDown} data-testid="records-view">
        <div className="records-split" ref={splitRef}>
          <div className="records-listpart" style={{ flex: sizes ? `0 0 ${sizes.list}px` : `${ratio} 1 0px` }}>
            <div className="records-toolbar">
              <input
                className="records-input records-search"
                type="search"
                placeholder="搜索文稿 / 昵称 / 备注 / 类型 / 平台..."
                value={query}
                onChange={(e) => setQuery(e.target.value)}
                aria-label="搜索"
              />
              <AdvancedFilter conditions={conditions} records={searched} onChange={setConditions} newId={newId} />
              <span className="records-segment" role="group" aria-label="视图">
                <button type="button" aria-pressed={viewMode === "list"} onClick={() => viewMode !== "list" && patchNow({ completedViewMode: "list" })}>
                  列表视图
                </button>
                <button type="button" aria-pressed={viewMode === "iconGrid"} onClick={() => viewMode !== "iconGrid" && patchNow({ completedViewMode: "iconGrid" })}>
                  图标视图
                </button>
              </span>
              <label className="records-row-inline">
                分组方式
                <select value={groupMode} onChange={(e) => patchNow({ completedGroupMode: e.target.value })}>
                  {Object.entries(GroupLabels).map(([mode, label]) => (
                    <option key={mode} value={mode}>
                      {label}
                    </option>
                  ))}
                </select>
              </label>
              <label className="records-row-inline">
                排序方式
                <select value={sortMode} onChange={(e) => changeSort(sortModeOf(e.target.value))}>
                  {Object.entries(SortTable).map(([mode, entry]) => (
                    <option key={mode} value={mode}>
                      {entry.label}
                    </option>
                  ))}
                </select>
              </label>
            </div>
            <div className="records-toolbar records-toolbar--sub">
              <FieldSettings settings={settings} open={fieldSettingsOpen} onOpenChange={setFieldSettingsOpen} patch={patchNow} fitWidth={fitWidth}>
                <button type="button" className="records-button">
                  字段设置
                </button>
              </FieldSettings>
              {viewMode === "list" ? (
                <>
                  <span className="records-summary" title={presetSummary(settings, visible)}>
                    {presetSummary(settings, visible)}
                  </span>
                  <span className="records-segment" role="group" aria-label="图片显示">
                    <button type="button" aria-pressed={imageMode === "fit"} onClick={() => patchNow({ completedListImageMode: "fit" })}>
                      适应
                    </button>
                    <button type="button" aria-pressed={imageMode === "crop"} onClick={() => patchNow({ completedListImageMode: "crop" })}>
                      裁切
                    </button>
                  </span>
                </>
              ) : (
                <>
                  <GridSettingsMenu settings={settings} patch={patchNow} onSort={(mode) => changeSort(sortModeOf(mode))} showStatus={showStatus} />
                  <GridSliders settings={settings} patchLater={patchLater} />
                </>
              )}
            </div>
            {viewMode === "iconGrid" && <div className="records-status">{gridStatusLine({ ...settings, completedSortMode: sortMode })}</div>}
            <div className="records-banner" data-testid="records-banner">
              当前界面视频总数 {order.length} 条{selection.multi ? `　已选 ${selectedIds.length} 条` : ""}
            </div>
            {selection.multi && (
              <BatchBar
                ctx={ctx}
                ids={selectedIds}
                onSelectAll={() => setSelection(selectAll(selection, order))}
                onClear={() => setSelection({ ...selection, ids: new Set() })}
                onExit={() => setSelection(exitMulti(selection))}
              />
            )}
            <div className="records-listbody">
              {ordinaryField && (
                <OrdinaryFilter
                  key={ordinaryField}
                  fieldKey={ordinaryField}
                  records={searched}
                  conditions={conditions}
                  onApply={(chosen, all) => {
                    setConditions((current) => applyOrdinaryChoice(current, ordinaryField, chosen, all, newId()));
                    setOrdinaryField(null);
                  }}
                  onClear={() => {
                    setConditions((current) => current.filter((c) => c.field !== ordinaryField));
                    setOrdinaryField(null);
                  }}
                  onClose={() => setOrdinaryField(null)}
                />
              )}
              {/* Built once the split is measured (still before the first frame): built before, every
                  drawn row was built a second time for the measured size. */}
              {measured && list}
              {order.length === 0 && (
                <div className="records-empty" data-testid="records-empty">
                  <p className="records-empty__title">{videos.length === 0 ? EmptyListTexts.empty : EmptyListTexts.noMatch}</p>
                  <p className="records-empty__hint">{videos.length === 0 ? EmptyListTexts.emptyHint : EmptyListTexts.noMatchHint}</p>
                </div>
              )}
            </div>
          </div>
          <div
            className="records-splitter"
            role="separator"
            aria-orientation={horizontal ? "vertical" : "horizontal"}
            title={horizontal ? "拖动调整列表和预览区域宽度，双击恢复默认" : "拖动调整列表和预览区域高度，双击恢复默认"}
            onPointerDown={startSplitDrag}
            onDoubleClick={() => {
              setRatio(SplitDefault);
              saveRatio(SplitDefault);
            }}
          />
          <div className="records-panepart" style={{ flex: sizes ? `1 1 ${sizes.pane}px` : `${1 - ratio} 1 0px` }}>
            <PreviewPane
              ref={paneRef}
              record={currentRecord}
              settings={settings}
              readOnly={readOnly}
              busy={props.busy === true}
              libraryRoot={props.libraryRoot}
              invoke={invoke}
              runAction={props.runAction}
              applyState={props.applyState}
              showStatus={showStatus}
              pickFiles={props.pickFiles}
              onWorkspaceRequest={props.onWorkspaceRequest}
              mediaRevision={props.mediaRevision}
              onOpenFieldSettings={() => setFieldSettingsOpen(true)}
              onRelink={relinkOne}
              onReselect={reselect}
            />
          </div>
        </div>
        {deleteIds && <DeleteDialog ctx={ctx} ids={deleteIds} onClose={() => setDeleteIds(null)} />}
        <CoverPreview record={coverRecord} onClose={() => setCoverRecord(null)} />
      </div>
    </ThumbnailContext.Provider>
  );
}
