// The assistant pane's comparison cards: one per text of the record, in the user's order, with drop zones
// between them for reordering, the hidden cards listed for restoring, and each card's own actions.

import {
  DndContext,
  KeyboardSensor,
  PointerSensor,
  useDraggable,
  useDroppable,
  useSensor,
  useSensors,
  type CollisionDetection,
  type DragEndEvent,
} from "@dnd-kit/core";
import { GripVertical } from "lucide-react";
import { useEffect, useState } from "react";
import { countLabel, type CountMode } from "./aiPaneLogic";
import type { AiCard } from "./aiWorkspace";

export interface CardView {
  card: AiCard;
  shownText: string;
  isSource: boolean;
  isTarget: boolean;
  editable: boolean;
}

export interface CardActions {
  recognize: (kind: "speech" | "ocr") => void;
  rename: (index: number) => void;
  remove: (index: number) => void;
  hide: (cardId: string) => void;
  show: (cardId: string | null) => void;
  move: (cardId: string, zone: number) => void;
  commit: (card: AiCard, text: string) => void;
  // Every typed change, before it is committed: the pane saves it itself before a request or a close.
  edit: (card: AiCard, text: string) => void;
}

interface Props {
  views: CardView[];
  hidden: AiCard[];
  countMode: CountMode;
  // Actions that change the record (recognition, rename, delete) are off while busy or read-only.
  locked: boolean;
  creativeCount: number;
  actions: CardActions;
}

const zoneId = (zone: number) => `zone:${zone}`;

// The drop zone nearest to the pointer (the dragged card's leading edge for the keyboard): zones are
// narrow strips, and a wide card overlaps several of them at once.
const nearestZone: CollisionDetection = ({ droppableContainers, droppableRects, pointerCoordinates, collisionRect }) => {
  const at = pointerCoordinates ?? { x: collisionRect.left, y: collisionRect.top + collisionRect.height / 2 };
  let best: { container: (typeof droppableContainers)[number]; distance: number } | null = null;
  for (const container of droppableContainers) {
    const rect = droppableRects.get(container.id);
    if (!rect) continue;
    const dx = Math.max(rect.left - at.x, 0, at.x - (rect.left + rect.width));
    const dy = Math.max(rect.top - at.y, 0, at.y - (rect.top + rect.height));
    const distance = Math.hypot(dx, dy);
    if (!best || distance < best.distance) best = { container, distance };
  }
  return best ? [{ id: best.container.id, data: { droppableContainer: best.container, value: best.distance } }] : [];
};

export function AiCards({ views, hidden, countMode, locked, creativeCount, actions }: Props) {
  const sensors = useSensors(useSensor(PointerSensor, { activationConstraint: { distance: 4 } }), useSensor(KeyboardSensor));
  const [dragging, setDragging] = useState(false);
  const onDragEnd = (event: DragEndEvent) => {
    setDragging(false);
    const over = event.over?.id;
    if (typeof over === "string" && over.startsWith("zone:")) actions.move(String(event.active.id), Number(over.slice("zone:".length)));
  };
  return (
    <>
      {hidden.length > 0 && (
        <div className="ai-pane__hidden" aria-label="已隐藏的文稿">
          {hidden.map((card) => (
            <button key={card.id} type="button" onClick={() => actions.show(card.id)}>
              恢复{card.title}
            </button>
          ))}
          <button type="button" onClick={() => actions.show(null)}>
            全部恢复
          </button>
        </div>
      )}
      <DndContext sensors={sensors} collisionDetection={nearestZone} onDragStart={() => setDragging(true)} onDragCancel={() => setDragging(false)} onDragEnd={onDragEnd}>
        <div className={`ai-pane__cards${dragging ? " ai-pane__cards--dragging" : ""}`}>
          {views.map((view, i) => [
            <DropZone key={zoneId(i)} zone={i} />,
            <CardBox key={view.card.id} view={view} countMode={countMode} locked={locked} creativeCount={creativeCount} actions={actions} />,
          ])}
          <DropZone zone={views.length} />
        </div>
      </DndContext>
    </>
  );
}

function DropZone({ zone }: { zone: number }) {
  const { setNodeRef, isOver } = useDroppable({ id: zoneId(zone) });
  return (
    <div ref={setNodeRef} className={`ai-drop${isOver ? " ai-drop--over" : ""}`} data-zone={zone}>
      <span>放这里</span>
    </div>
  );
}

function CardBox({ view, countMode, locked, creativeCount, actions }: { view: CardView; countMode: CountMode; locked: boolean; creativeCount: number; actions: CardActions }) {
  const { card, shownText, isSource, isTarget, editable } = view;
  const { attributes, listeners, setNodeRef, isDragging } = useDraggable({ id: card.id });
  return (
    <article
      ref={setNodeRef}
      className={`ai-card${isSource ? " ai-card--source" : ""}${isTarget ? " ai-card--target" : ""}${isDragging ? " ai-card--dragging" : ""}`}
      aria-label={card.title}
      data-card={card.id}
    >
      <header className="ai-card__head">
        <button type="button" className="ai-card__grip" aria-label={`拖动${card.title}`} {...attributes} {...listeners}>
          <GripVertical size={14} aria-hidden />
        </button>
        <strong>{card.title}</strong>
        <span className="ai-card__count">{countLabel(shownText, countMode)}</span>
        {isSource && <span className="ai-card__badge">请求原稿</span>}
        {isTarget && <span className="ai-card__badge ai-card__badge--target">应用目标</span>}
      </header>
      <div className="ai-card__actions">
        {card.id === "speech" && (
          <button type="button" disabled={locked} onClick={() => actions.recognize("speech")}>
            语音识别
          </button>
        )}
        {card.id === "ocrSubtitle" && (
          <button type="button" disabled={locked} onClick={() => actions.recognize("ocr")}>
            OCR 识别
          </button>
        )}
        {card.creativeIndex > 0 && (
          <>
            <button type="button" disabled={locked} onClick={() => actions.rename(card.creativeIndex)}>
              重命名
            </button>
            <button type="button" disabled={locked || creativeCount <= 1} onClick={() => actions.remove(card.creativeIndex)}>
              删除
            </button>
          </>
        )}
        <button type="button" onClick={() => actions.hide(card.id)}>
          隐藏
        </button>
      </div>
      <CardEditor key={card.text} text={shownText} editable={editable} label={`${card.title} 正文`} onEdit={(text) => actions.edit(card, text)} onCommit={(text) => actions.commit(card, text)} />
    </article>
  );
}

// A card's text; typed edits are saved when the field loses focus.
function CardEditor({ text, editable, label, onEdit, onCommit }: { text: string; editable: boolean; label: string; onEdit: (text: string) => void; onCommit: (text: string) => void }) {
  const [draft, setDraft] = useState(text);
  useEffect(() => setDraft(text), [text]);
  return (
    <textarea
      className="ai-card__text"
      aria-label={label}
      value={draft}
      readOnly={!editable}
      onChange={(e) => {
        setDraft(e.target.value);
        onEdit(e.target.value);
      }}
      onBlur={() => {
        if (editable && draft !== text) onCommit(draft);
      }}
    />
  );
}
