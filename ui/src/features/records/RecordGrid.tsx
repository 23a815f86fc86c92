// The icon grid: cards in rows of as many as fit, group headers between them, virtualised by row.

import { useVirtualizer } from "@tanstack/react-virtual";
import { Heart, MessageCircle, Play, Share2, Star, Eye } from "lucide-react";
import { useEffect, useMemo, useRef, useState, type MouseEvent, type ReactNode } from "react";
import { useBuiltForOthersCount, type CollectorHint } from "./collectorHint";
import { columnTitle } from "./columns";
import { gridFields, gridGeometry, MetricNames } from "./gridLayout";
import { Thumbnail } from "./media";
import { cellText, coverPathOf, firstFramePathOf, firstNonBlank, hasLocalVideo } from "./recordFields";
import type { AppSettings, VideoItem } from "./recordTypes";
import { clipText, GroupHeader, GroupRowHeight, OverscanRows, RecordMenuArea, useOverscanAfterFirstFrame, type ListRow, type RevealRequest } from "./RecordTable";
import type { PaintGate } from "./paintGate";

type GridRow = { kind: "group"; title: string; count: number } | { kind: "cards"; records: VideoItem[] };

const MetricIcons: Record<string, ReactNode> = {
  likeCount: <Heart size={12} aria-hidden />,
  commentCount: <MessageCircle size={12} aria-hidden />,
  shareCount: <Share2 size={12} aria-hidden />,
  favoriteCount: <Star size={12} aria-hidden />,
  playCount: <Eye size={12} aria-hidden />,
};

const ParameterColumns: Record<string, string> = { duration: "videoDuration", fileSize: "fileSize", resolution: "resolution" };

// The card's image: in first-frame mode the first frame unless hidden, else the cover unless hidden;
// in cover mode the reverse.
export function cardImage(record: VideoItem, settings: AppSettings): { path: string; kind: "videoFirstFrame" | "postCover" } | null {
  const frame = settings.completedListHideVideoFirstFrame === true ? "" : firstFramePathOf(record);
  const cover = settings.completedListHidePostCover === true ? "" : coverPathOf(record);
  const order: Array<["videoFirstFrame" | "postCover", string]> =
    settings.completedIconGridImageSourceMode === "videoFirstFrame"
      ? [["videoFirstFrame", frame], ["postCover", cover]]
      : [["postCover", cover], ["videoFirstFrame", frame]];
  const found = order.find(([, path]) => path !== "");
  return found ? { kind: found[0], path: found[1] } : null;
}

export interface GridProps {
  rows: ListRow[];
  // Opens once the list's first frame is drawn; the cards beyond the screen wait for it.
  firstPaint?: PaintGate;
  settings: AppSettings;
  selected: ReadonlySet<string>;
  current: string | null;
  recordMenu: (record: VideoItem) => ReactNode;
  onCardClick: (id: string, event: MouseEvent) => void;
  onRowContext: (id: string) => void;
  onPlay: (record: VideoItem) => void;
  onScrollBusy: () => void;
  reveal?: RevealRequest | null;
  // Cards per line, for the arrow keys.
  onColumnsChange?: (columns: number) => void;
  // Told how many cards each drawn frame built for records that came into view (see collectorHint.ts).
  collectorHint?: CollectorHint;
}

export function RecordGrid(props: GridProps) {
  const { settings } = props;
  const scrollRef = useRef<HTMLDivElement>(null);
  // The records drawn last and the cards built since for others; the collector hears of those once a
  // frame is drawn.
  const shownRef = useRef<ReadonlySet<string>>(new Set());
  const builtRef = useBuiltForOthersCount(props.collectorHint);
  const [width, setWidth] = useState(0);
  useEffect(() => {
    const element = scrollRef.current;
    if (!element) return;
    setWidth(element.clientWidth);
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => setWidth(element.clientWidth));
    observer.observe(element);
    return () => observer.disconnect();
  }, []);
  const geometry = gridGeometry(settings, width);
  const fields = gridFields(settings);
  const lightweight = settings.completedListLightweightMode === true;
  const fit = settings.completedIconGridImageMode === "fit" ? "fit" : "crop";

  const gridRows = useMemo(() => {
    const out: GridRow[] = [];
    let pending: VideoItem[] = [];
    const flush = () => {
      for (let i = 0; i < pending.length; i += geometry.columns) out.push({ kind: "cards", records: pending.slice(i, i + geometry.columns) });
      pending = [];
    };
    for (const row of props.rows) {
      if (row.kind === "group") {
        flush();
        out.push(row);
      } else pending.push(row.record);
    }
    flush();
    return out;
  }, [props.rows, geometry.columns]);

  const overscan = useOverscanAfterFirstFrame(props.firstPaint, Math.max(1, Math.ceil(360 / geometry.rowHeight)) || OverscanRows);
  const virtualizer = useVirtualizer({
    count: gridRows.length,
    getScrollElement: () => scrollRef.current,
    estimateSize: (index) => (gridRows[index]?.kind === "group" ? GroupRowHeight : geometry.rowHeight),
    overscan,
  });
  useEffect(() => {
    virtualizer.measure();
  }, [gridRows, geometry.rowHeight, virtualizer]);
  const { reveal, onColumnsChange } = props;
  useEffect(() => onColumnsChange?.(geometry.columns), [geometry.columns, onColumnsChange]);
  useEffect(() => {
    if (!reveal) return;
    const index = gridRows.findIndex((row) => row.kind === "cards" && row.records.some((record) => record.id === reveal.id));
    if (index !== -1) virtualizer.scrollToIndex(index, { align: "auto" });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [reveal, virtualizer]);

  const card = (record: VideoItem, remember: (record: VideoItem) => void) => {
    const image = cardImage(record, settings);
    const selected = props.selected.has(record.id);
    const primary = fields.primary === "none" ? "" : cellText(record, fields.primary);
    const platform = firstNonBlank(record.platform) || "-";
    return (
      <div
        key={record.id}
        className={`records-card${selected ? " records-card--selected" : ""}${props.current === record.id ? " records-card--current" : ""}`}
        style={{ width: geometry.cardWidth }}
        data-id={record.id}
        role="listitem"
        tabIndex={-1}
        aria-selected={selected}
        onClick={(e) => props.onCardClick(record.id, e)}
        onDoubleClick={() => hasLocalVideo(record) && props.onPlay(record)}
        onContextMenu={() => {
          remember(record);
          props.onRowContext(record.id);
        }}
      >
        <div className="records-card__image" style={{ height: geometry.imageHeight }}>
          {image ? (
            <Thumbnail
              path={image.path}
              kind={image.kind}
              width={lightweight ? geometry.cardWidth : geometry.cardWidth * 2}
              height={lightweight ? geometry.imageHeight : geometry.imageHeight * 2}
              fit={fit}
              alt={image.kind === "postCover" ? "封面图" : "视频首帧"}
            />
          ) : (
            <span className="records-muted">-</span>
          )}
          {hasLocalVideo(record) && (
            <button
              type="button"
              className="records-card__play"
              title="播放视频"
              aria-label="播放视频"
              onClick={(e) => {
                e.stopPropagation();
                props.onPlay(record);
              }}
            >
              <Play size={14} aria-hidden />
            </button>
          )}
        </div>
        <div className="records-card__line records-card__primary">
          <span className="records-card__primary-text">{primary}</span>
          <span className="records-card__platform">{platform}</span>
        </div>
        <div className="records-card__line records-card__metrics">
          {fields.metrics.map((key) => (
            <span key={key} title={MetricNames[key]}>
              {MetricIcons[key]}
              {cellText(record, key)}
            </span>
          ))}
        </div>
        <div className="records-card__line records-card__params">
          {fields.parameters.map((key) => (
            <span key={key}>{cellText(record, ParameterColumns[key])}</span>
          ))}
        </div>
        {fields.extra
          .filter((key) => key !== "none")
          .map((key) => {
            const text = clipText(cellText(record, key));
            if (text === "-" || text === "") return null;
            return (
              <div key={key} className={`records-card__line records-card__extra${key === "publishText" ? " records-card__summary" : ""}`} title={`${columnTitle(settings, key)}：${text}`}>
                {text}
              </div>
            );
          })}
      </div>
    );
  };

  return (
    <div className="records-grid" ref={scrollRef} onScroll={props.onScrollBusy} data-testid="records-grid">
      <RecordMenuArea recordMenu={props.recordMenu} className="records-grid__body" style={{ height: virtualizer.getTotalSize() }} role="list" itemSelector=".records-card">
        {(remember) => {
          const items = virtualizer.getVirtualItems();
          const shown = new Set<string>();
          for (const item of items) {
            const row = gridRows[item.index];
            if (row.kind === "cards") for (const record of row.records) shown.add(record.id);
          }
          for (const id of shown) if (!shownRef.current.has(id)) builtRef.current += 1;
          shownRef.current = shown;
          return items.map((item) => {
            const row = gridRows[item.index];
            if (row.kind === "group") return <GroupHeader key={item.key} title={row.title} count={row.count} top={item.start} />;
            return (
              <div
                key={item.key}
                className="records-grid__row"
                style={{ transform: `translateY(${item.start}px)`, height: geometry.rowHeight, gap: geometry.spacing, paddingBottom: geometry.spacing }}
              >
                {row.records.map((record) => card(record, remember))}
              </div>
            );
          });
        }}
      </RecordMenuArea>
    </div>
  );
}
