// The table view: a sticky header whose columns can be dragged, resized, sorted and filtered, and a
// virtual list of group headers and record rows. Record texts are rendered as text only.

import { closestCenter, DndContext, PointerSensor, useSensor, useSensors, type DragEndEvent } from "@dnd-kit/core";
import { horizontalListSortingStrategy, SortableContext, useSortable } from "@dnd-kit/sortable";
import * as ContextMenu from "@radix-ui/react-context-menu";
import { useVirtualizer } from "@tanstack/react-virtual";
import { memo, useCallback, useEffect, useMemo, useRef, useState, type CSSProperties, type KeyboardEvent, type MouseEvent, type ReactNode } from "react";
import type { CompletedColumnKey } from "../../state/settingsNormalizer";
import { useBuiltForOthersCount, type CollectorHint } from "./collectorHint";
import { CheckColumnWidth, clampWidth, columnInfo, IndexColumnWidth } from "./columns";
import { Thumbnail } from "./media";
import type { PaintGate } from "./paintGate";
import { cellText, coverPathOf, firstFramePathOf, hasLocalVideo, isVideoMissing } from "./recordFields";
import type { VideoItem } from "./recordTypes";

export type ListRow = { kind: "group"; title: string; count: number } | { kind: "record"; record: VideoItem; position: number };

export const RowHeight = 42;
export const GroupRowHeight = 34;
export const HeaderHeight = 30;
// Rows within 360 px of the viewport are built.
export const OverscanRows = Math.ceil(360 / RowHeight);

// The rows beyond the screen are built once the list's first frame is drawn (`firstPaint` opened): a
// start then builds only the rows it shows before that frame, about a third fewer at 10,000 records,
// and the margin follows a frame later, before anyone scrolls. Without a gate, or once it is open, the
// margin is there from the list's first render.
export function useOverscanAfterFirstFrame(firstPaint: PaintGate | undefined, overscan: number): number {
  const [open, setOpen] = useState(() => firstPaint?.opened ?? true);
  useEffect(() => {
    if (open || !firstPaint) return undefined;
    const drop = firstPaint.whenOpen(() => setOpen(true));
    return () => void drop();
  }, [firstPaint, open]);
  return open ? overscan : 0;
}

export interface ColumnView {
  key: CompletedColumnKey;
  title: string;
  width: number;
  sortable: boolean;
  arrow: string;
  editable: boolean;
}

export interface TableProps {
  rows: ListRow[];
  columns: ColumnView[];
  multi: boolean;
  selected: ReadonlySet<string>;
  current: string | null;
  imageMode: "fit" | "crop";
  hideFirstFrames: boolean;
  hideCovers: boolean;
  lightweight: boolean;
  readOnly: boolean;
  savingCell: string | null;
  cellError: { key: string; text: string } | null;
  headerMenu: (column: CompletedColumnKey) => ReactNode;
  // Opens once the list's first frame is drawn; the rows beyond the screen wait for it.
  firstPaint?: PaintGate;
  recordMenu: (record: VideoItem) => ReactNode;
  onRowClick: (id: string, event: MouseEvent | KeyboardEvent) => void;
  onRowContext: (id: string) => void;
  onSort: (column: CompletedColumnKey) => void;
  onReorder: (active: CompletedColumnKey, over: CompletedColumnKey) => void;
  onResize: (column: CompletedColumnKey, width: number) => void;
  onPlay: (record: VideoItem) => void;
  onCoverPreview: (record: VideoItem) => void;
  onDelete: (record: VideoItem) => void;
  onRelink: (record: VideoItem) => void;
  renderEditor: (record: VideoItem, column: CompletedColumnKey) => ReactNode | null;
  onStartEdit: (record: VideoItem, column: CompletedColumnKey) => void;
  onScrollBusy: () => void;
  typePlaceholder: string;
  // A record the keyboard moved to: scrolled into view when it changes.
  reveal?: RevealRequest | null;
  // Told how many rows each drawn frame refilled with another record (see collectorHint.ts).
  collectorHint?: CollectorHint;
}

export interface RevealRequest {
  id: string;
  serial: number;
}

// A cell or card line shows one line: a transcript-sized text would only cost layout time.
export function clipText(value: string, max = 400): string {
  return value.length > max ? `${value.slice(0, max)}…` : value;
}

function templateOf(columns: ColumnView[], multi: boolean): string {
  return [`${IndexColumnWidth}px`, ...(multi ? [`${CheckColumnWidth}px`] : []), ...columns.map((c) => `${c.width}px`)].join(" ");
}

function HeaderCell({
  column,
  onSort,
  onResize,
  onResizing,
  menu,
}: {
  column: ColumnView;
  onSort: () => void;
  onResize: (width: number) => void;
  onResizing: (width: number | null) => void;
  menu: () => ReactNode;
}) {
  const { attributes, listeners, setNodeRef, transform, isDragging } = useSortable({ id: column.key });
  // Built only while open: a header menu reads the column's values, which costs a pass over the list.
  const [menuOpen, setMenuOpen] = useState(false);
  const style: CSSProperties = {
    transform: transform ? `translateX(${transform.x}px)` : undefined,
    opacity: isDragging ? 0.6 : 1,
  };
  const hint = `拖动调整字段顺序；拖动右侧边缘调整宽度${column.sortable ? "；单击排序" : ""}`;

  const startResize = (event: React.PointerEvent) => {
    event.stopPropagation();
    event.preventDefault();
    const startX = event.clientX;
    const startWidth = column.width;
    let latest = startWidth;
    const move = (e: PointerEvent) => {
      latest = clampWidth(startWidth + e.clientX - startX);
      onResizing(latest);
    };
    const up = () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
      onResizing(null);
      if (latest !== startWidth) onResize(latest);
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  };

  return (
    <ContextMenu.Root onOpenChange={setMenuOpen}>
      <ContextMenu.Trigger asChild>
        <div
          ref={setNodeRef}
          {...attributes}
          className={`records-th${column.sortable ? " records-th--sortable" : ""}`}
          style={style}
          title={hint}
          data-column={column.key}
          role="columnheader"
          {...listeners}
          onClick={column.sortable ? onSort : undefined}
        >
          <span className="records-th__title">{column.title}</span>
          {column.sortable && <span className="records-th__arrow">{column.arrow}</span>}
          <span className="records-th__resize" onPointerDown={startResize} onClick={(e) => e.stopPropagation()} />
        </div>
      </ContextMenu.Trigger>
      <ContextMenu.Portal>
        <ContextMenu.Content className="records-menu">{menuOpen && menu()}</ContextMenu.Content>
      </ContextMenu.Portal>
    </ContextMenu.Root>
  );
}

function Cell({ props, record, column }: { props: TableProps; record: VideoItem; column: ColumnView }) {
  const editor = props.renderEditor(record, column.key);
  if (editor) return <>{editor}</>;
  const key = column.key;
  if (key === "cover" || key === "postCover") {
    const path = key === "cover" ? firstFramePathOf(record) : coverPathOf(record);
    const hidden = props.lightweight || (key === "cover" ? props.hideFirstFrames : props.hideCovers);
    if (hidden || path === "") return <span className="records-muted">-</span>;
    const playable = key === "cover" && hasLocalVideo(record);
    return (
      <Thumbnail
        path={path}
        kind={key === "cover" ? "videoFirstFrame" : "postCover"}
        width={160}
        height={120}
        fit={props.imageMode}
        alt={key === "cover" ? "视频首帧" : "封面图"}
        title={playable ? "播放视频" : undefined}
        onClick={
          key === "cover"
            ? playable
              ? () => props.onPlay(record)
              : undefined
            : () => props.onCoverPreview(record)
        }
      />
    );
  }
  if (key === "operations") {
    return (
      <span className="records-ops">
        <button type="button" disabled={props.readOnly} onClick={(e) => (e.stopPropagation(), props.onDelete(record))}>
          删除
        </button>
        <button type="button" disabled={props.readOnly} onClick={(e) => (e.stopPropagation(), props.onRelink(record))}>
          重链
        </button>
        {isVideoMissing(record) && <span className="records-badge">需要重链</span>}
      </span>
    );
  }
  // The cell's own name is made only while some cell saves or failed: a scrolled frame fills hundreds.
  const cellKey = props.savingCell !== null || props.cellError !== null ? `${record.id}|${key}` : null;
  const saving = cellKey !== null && props.savingCell === cellKey;
  const failure = cellKey !== null && props.cellError?.key === cellKey ? props.cellError.text : null;
  let text = cellText(record, key);
  let placeholder = false;
  if (key === "contentType" && text === "未分类") {
    text = props.typePlaceholder;
    placeholder = true;
  } else if (key === "remark" && text === "-") {
    text = "备注";
    placeholder = true;
  }
  text = clipText(text);
  return (
    <span
      className={`records-text${placeholder ? " records-text--placeholder" : ""}${failure ? " records-text--failed" : ""}`}
      title={failure ?? (placeholder ? undefined : text)}
      onDoubleClick={column.editable ? (e) => (e.stopPropagation(), props.onStartEdit(record, key)) : undefined}
    >
      {saving ? "保存中…" : text}
    </span>
  );
}

// The header row. The list re-renders on every scrolled frame; the header, whose sortable cells cost
// more to build than the rows, is built again only when its columns or handlers change.
const TableHeader = memo(function TableHeader({
  columns,
  multi,
  template,
  totalWidth,
  onSort,
  onReorder,
  onResize,
  onResizing,
  headerMenu,
}: {
  columns: ColumnView[];
  multi: boolean;
  template: string;
  totalWidth: number;
  onSort: TableProps["onSort"];
  onReorder: TableProps["onReorder"];
  onResize: TableProps["onResize"];
  onResizing: (resizing: { key: string; width: number } | null) => void;
  headerMenu: TableProps["headerMenu"];
}) {
  const sensors = useSensors(useSensor(PointerSensor, { activationConstraint: { distance: 6 } }));
  const onDragEnd = (event: DragEndEvent) => {
    if (event.over && event.active.id !== event.over.id) {
      onReorder(event.active.id as CompletedColumnKey, event.over.id as CompletedColumnKey);
    }
  };
  return (
    <div className="records-thead" style={{ gridTemplateColumns: template, width: totalWidth }} role="row">
      <div className="records-th records-th--fixed">序号</div>
      {multi && <div className="records-th records-th--fixed" />}
      <DndContext sensors={sensors} collisionDetection={closestCenter} onDragEnd={onDragEnd}>
        <SortableContext items={columns.map((c) => c.key)} strategy={horizontalListSortingStrategy}>
          {columns.map((column) => (
            <HeaderCell
              key={column.key}
              column={column}
              onSort={() => onSort(column.key)}
              onResize={(width) => onResize(column.key, width)}
              onResizing={(width) => onResizing(width === null ? null : { key: column.key, width })}
              menu={() => headerMenu(column.key)}
            />
          ))}
        </SortableContext>
      </DndContext>
    </div>
  );
});

export function RecordTable(props: TableProps) {
  const { rows, multi } = props;
  // The column being resized follows the pointer in header and rows; the width is saved on release.
  const [resizing, setResizing] = useState<{ key: string; width: number } | null>(null);
  const columns = resizing ? props.columns.map((c) => (c.key === resizing.key ? { ...c, width: resizing.width } : c)) : props.columns;
  const scrollRef = useRef<HTMLDivElement>(null);
  const template = templateOf(columns, multi);
  const totalWidth = IndexColumnWidth + (multi ? CheckColumnWidth : 0) + columns.reduce((sum, c) => sum + c.width, 0);
  // The same functions while the rows stay the same: the list lays out its rows again only for new
  // rows, not on every scrolled frame.
  const estimateSize = useCallback((index: number) => (rows[index]?.kind === "group" ? GroupRowHeight : RowHeight), [rows]);
  const getItemKey = useCallback(
    (index: number) => {
      const row = rows[index];
      return row.kind === "group" ? `g:${row.title}` : row.record.id;
    },
    [rows],
  );
  const getScrollElement = useCallback(() => scrollRef.current, []);
  // The built row each place in the list is drawn in (see placeRows).
  const slotsRef = useRef<ReadonlyMap<number, number>>(new Map());
  // Rows refilled by the renders not yet drawn; the collector hears of them once a frame is drawn.
  const refilledRef = useBuiltForOthersCount(props.collectorHint);
  const overscan = useOverscanAfterFirstFrame(props.firstPaint, OverscanRows);
  const virtualizer = useVirtualizer({
    count: rows.length,
    getScrollElement,
    estimateSize,
    overscan,
    scrollMargin: HeaderHeight,
    getItemKey,
  });
  // Row sizes change only where group headings are: a new sort or search of the same layout keeps them,
  // which saves the list a second render on every header click and keystroke.
  const headingRows = useMemo(() => rows.flatMap((row, i) => (row.kind === "group" ? [i] : [])).join(","), [rows]);
  useEffect(() => {
    virtualizer.measure();
  }, [headingRows, virtualizer]);
  const { reveal } = props;
  useEffect(() => {
    if (!reveal) return;
    const index = rows.findIndex((row) => row.kind === "record" && row.record.id === reveal.id);
    if (index !== -1) virtualizer.scrollToIndex(index, { align: "auto" });
    // Rows are read when the request arrives; a later sort does not scroll again.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [reveal, virtualizer]);
  return (
    <div className="records-table" ref={scrollRef} onScroll={props.onScrollBusy} data-testid="records-table">
      <TableHeader
        columns={columns}
        multi={multi}
        template={template}
        totalWidth={totalWidth}
        onSort={props.onSort}
        onReorder={props.onReorder}
        onResize={props.onResize}
        onResizing={setResizing}
        headerMenu={props.headerMenu}
      />
      <RecordMenuArea
        recordMenu={props.recordMenu}
        className="records-tbody"
        style={{ height: virtualizer.getTotalSize(), width: totalWidth }}
        role="rowgroup"
        itemSelector=".records-row"
      >
        {(remember) => {
          const items = virtualizer.getVirtualItems();
          const previous = slotsRef.current;
          const slots = placeRows(previous, items.flatMap((item) => (rows[item.index].kind === "record" ? [item.index] : [])));
          slotsRef.current = slots;
          // Places that came into view, each a row refilled with another record.
          for (const place of slots.keys()) if (!previous.has(place)) refilledRef.current += 1;
          return items.map((item) => {
            const row = rows[item.index];
            const top = item.start - HeaderHeight;
            if (row.kind === "group") return <GroupHeader key={item.key} title={row.title} count={row.count} top={top} />;
            return (
              <RecordRow key={`row${slots.get(item.index)}`} table={props} row={row} top={top} columns={columns} template={template} remember={remember} />
            );
          });
        }}
      </RecordMenuArea>
    </div>
  );
}

// Which built row draws each place in the list. Record rows are keyed by these, not by record: a place
// still in view keeps its row, and a place that came into view takes a row whose place left it. A sort, a
// search or a scroll by a screen then refills the rows already built. A row taken out of the page is
// freed only when the collector next runs, and a whole scroll may pass without one: rows built for every
// scrolled frame grew the page by hundreds of MB.
export function placeRows(previous: ReadonlyMap<number, number>, places: readonly number[]): Map<number, number> {
  const next = new Map<number, number>();
  const taken = new Set<number>();
  for (const place of places) {
    const slot = previous.get(place);
    if (slot !== undefined) {
      next.set(place, slot);
      taken.add(slot);
    }
  }
  let free = 0;
  for (const place of places) {
    if (next.has(place)) continue;
    while (taken.has(free)) free += 1;
    next.set(place, free);
    taken.add(free);
  }
  return next;
}

// One record row. While the list only scrolls, the table's props stay the same object, so a row that
// keeps its place and record (the rows a scroll by less than the built rows leaves) is not built again.
const RecordRow = memo(function RecordRow({
  table,
  row,
  top,
  columns,
  template,
  remember,
}: {
  table: TableProps;
  row: Extract<ListRow, { kind: "record" }>;
  top: number;
  columns: ColumnView[];
  template: string;
  remember: (record: VideoItem) => void;
}) {
  const record = row.record;
  const selected = table.selected.has(record.id);
  return (
    <div
      className={`records-row${selected ? " records-row--selected" : ""}${table.current === record.id ? " records-row--current" : ""}`}
      style={{ transform: `translateY(${top}px)`, height: RowHeight, gridTemplateColumns: template }}
      role="row"
      tabIndex={-1}
      aria-selected={selected}
      data-id={record.id}
      onClick={(e) => table.onRowClick(record.id, e)}
      onContextMenu={() => {
        remember(record);
        table.onRowContext(record.id);
      }}
      onKeyDown={(e) => {
        if (e.key === "Enter") table.onRowClick(record.id, e);
      }}
    >
      <span className="records-cell records-cell--index">{row.position}</span>
      {table.multi && (
        <span className="records-cell records-cell--check">
          <input type="checkbox" checked={selected} readOnly tabIndex={-1} aria-label="选择" />
        </span>
      )}
      {columns.map((column) => (
        <span key={column.key} className={`records-cell records-cell--${columnInfo(column.key)?.area ?? "meta"}`} data-column={column.key}>
          <Cell props={table} record={record} column={column} />
        </span>
      ))}
    </div>
  );
});

export function GroupHeader({ title, count, top }: { title: string; count: number; top: number }) {
  return (
    <div className="records-group" style={{ transform: `translateY(${top}px)`, height: GroupRowHeight }}>
      <span className="records-group__title">{title}</span>
      <span className="records-group__count">{count}</span>
    </div>
  );
}

// One context menu for a whole list body: the record under the pointer is remembered when the menu
// opens, and a right click between records opens nothing.
export function RecordMenuArea({
  recordMenu,
  children,
  className,
  style,
  role,
  itemSelector,
}: {
  recordMenu: (record: VideoItem) => ReactNode;
  children: (remember: (record: VideoItem) => void) => ReactNode;
  className: string;
  style: CSSProperties;
  role: string;
  itemSelector: string;
}) {
  const [menuRecord, setMenuRecord] = useState<VideoItem | null>(null);
  return (
    <ContextMenu.Root onOpenChange={(open) => !open && setMenuRecord(null)}>
      <ContextMenu.Trigger asChild>
        <div
          className={className}
          style={style}
          role={role}
          onContextMenu={(e) => {
            if (!(e.target as Element).closest(itemSelector)) e.preventDefault();
          }}
        >
          {children(setMenuRecord)}
        </div>
      </ContextMenu.Trigger>
      <ContextMenu.Portal>
        <ContextMenu.Content className="records-menu">{menuRecord && recordMenu(menuRecord)}</ContextMenu.Content>
      </ContextMenu.Portal>
    </ContextMenu.Root>
  );
}
