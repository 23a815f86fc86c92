// A transcript shown as formatted Markdown that turns into a plain-text editor with a toolbar when the
// pointer enters it; edits are saved 450 ms after the last key, one save at a time, and a failed save
// never loses the draft.

import { Fragment, memo, useEffect, useRef, useState, type ReactNode, type RefObject } from "react";
import {
  insertLink,
  insertRule,
  MarkdownSaveChain,
  parseMarkdown,
  prefixLines,
  SaveStateLabels,
  wrapSelection,
  type Inline,
  type MarkdownSaveState,
  type TextEdit,
} from "./markdown";

function renderInline(items: Inline[]): ReactNode {
  return items.map((item, i) => {
    switch (item.kind) {
      case "text":
        return <Fragment key={i}>{item.text}</Fragment>;
      case "code":
        return <code key={i}>{item.text}</code>;
      case "bold":
        return <strong key={i}>{renderInline(item.children)}</strong>;
      case "italic":
        return <em key={i}>{renderInline(item.children)}</em>;
      case "strike":
        return <del key={i}>{renderInline(item.children)}</del>;
      case "link":
        return (
          <a key={i} href={item.url} target="_blank" rel="noopener noreferrer">
            {item.text}
          </a>
        );
    }
  });
}

function lines(items: Inline[][]): ReactNode {
  return items.map((line, i) => (
    <Fragment key={i}>
      {i > 0 && <br />}
      {renderInline(line)}
    </Fragment>
  ));
}

export function MarkdownPreview({ text, className }: { text: string; className?: string }) {
  const blocks = parseMarkdown(text);
  if (blocks.length === 0) return <div className={`markdown-preview subtitle-muted ${className ?? ""}`}>当前文稿为空，可以直接开始编辑。</div>;
  return (
    <div className={`markdown-preview ${className ?? ""}`} data-testid="markdown-preview">
      {blocks.map((block, i) => {
        switch (block.kind) {
          case "code":
            return (
              <pre key={i} data-language={block.language || undefined}>
                <code>{block.text}</code>
              </pre>
            );
          case "rule":
            return <hr key={i} />;
          case "heading": {
            const Tag = `h${block.level}` as "h1";
            return <Tag key={i}>{renderInline(block.inline)}</Tag>;
          }
          case "quote":
            return <blockquote key={i}>{lines(block.lines)}</blockquote>;
          case "list": {
            const Tag = block.ordered ? "ol" : "ul";
            return (
              <Tag key={i}>
                {block.items.map((item, j) => (
                  <li key={j}>{renderInline(item)}</li>
                ))}
              </Tag>
            );
          }
          case "paragraph":
            return <p key={i}>{lines(block.lines)}</p>;
        }
      })}
    </div>
  );
}

export interface MarkdownEditorProps {
  videoId: string | null;
  title: string;
  text: string;
  readOnly: boolean;
  fontScale?: number;
  onCommit: (text: string, base: string) => Promise<unknown>;
  onCopy: (text: string) => void;
  onMessage: (text: string) => void;
}

const SaveDelayMs = 450;

interface FieldProps {
  fieldRef: RefObject<HTMLTextAreaElement>;
  initial: string;
  label: string;
  fontSize: string;
  readOnly: boolean;
  onText: (text: string) => void;
  onLeave: () => void;
}

// The field holds its own text (changes from elsewhere are written into it by the editor) and renders
// only when its fixed properties change: a controlled field would have every key write the whole text
// back into it, which costs a long transcript a relayout per key.
const MarkdownField = memo(function MarkdownField({ fieldRef, initial, label, fontSize, readOnly, onText, onLeave }: FieldProps) {
  return (
    <textarea
      ref={fieldRef}
      className="markdown-editor__field"
      aria-label={label}
      style={{ fontSize }}
      placeholder={Placeholder}
      defaultValue={initial}
      readOnly={readOnly}
      onChange={(event) => onText(event.target.value)}
      onBlur={onLeave}
    />
  );
});
const Placeholder = "# 标题\n\n正文段落\n\n- 列表项目\n\n> 引用";

export function MarkdownEditor(props: MarkdownEditorProps) {
  const [draft, setDraftState] = useState(props.text);
  const [editing, setEditing] = useState(false);
  const [saveState, setSaveState] = useState<MarkdownSaveState>("saved");
  const draftRef = useRef(props.text);
  const rootRef = useRef<HTMLDivElement>(null);
  const fieldRef = useRef<HTMLTextAreaElement>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const latest = useRef(props);
  latest.current = props;
  const chain = useRef<MarkdownSaveChain | null>(null);
  if (!chain.current) {
    chain.current = new MarkdownSaveChain(
      props.text,
      (text, base) => latest.current.onCommit(text, base),
      (state) => setSaveState(state),
      () => draftRef.current,
    );
  }

  // The text the field starts from when editing begins; fixed while it stays open.
  const fieldInitial = useRef(props.text);
  const setDraft = (text: string, fromField = false) => {
    draftRef.current = text;
    setDraftState(text);
    const field = fieldRef.current;
    if (!fromField && field && field.value !== text) field.value = text;
  };

  const saveNow = () => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    const p = latest.current;
    chain.current!.save(draftRef.current, p.videoId !== null && p.videoId !== "" && !p.readOnly).catch((error: unknown) =>
      latest.current.onMessage(`Markdown 文稿保存失败：${typeof error === "string" ? error : String(error)}`),
    );
  };

  // A stored text arriving from the host.
  useEffect(() => {
    const outcome = chain.current!.receive(props.text, draftRef.current);
    if (outcome.adopt) setDraft(props.text);
    if (outcome.saved) setSaveState("saved");
  }, [props.text]);

  // Another record: back to the preview with its text.
  const shownVideo = useRef(props.videoId);
  useEffect(() => {
    if (shownVideo.current === props.videoId) return;
    shownVideo.current = props.videoId;
    setEditing(false);
  }, [props.videoId]);

  // A press outside the editor returns to the preview and saves at once.
  useEffect(() => {
    if (!editing) return;
    const onPress = (event: PointerEvent) => {
      if (rootRef.current && !rootRef.current.contains(event.target as Node)) {
        setEditing(false);
        saveNow();
      }
    };
    document.addEventListener("pointerdown", onPress, true);
    return () => document.removeEventListener("pointerdown", onPress, true);
  }, [editing]);

  useEffect(
    () => () => {
      if (timer.current) saveNow();
    },
    [],
  );

  const change = (text: string, fromField = false) => {
    setDraft(text, fromField);
    setSaveState("dirty");
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(saveNow, SaveDelayMs);
  };

  // Stable for the memoised field; they reach the latest closures through a ref.
  const handlers = useRef({ change, saveNow });
  handlers.current = { change, saveNow };
  const [onText] = useState(() => (text: string) => handlers.current.change(text, true));
  const [onLeave] = useState(() => () => handlers.current.saveNow());

  const applyTool = (tool: (edit: TextEdit) => TextEdit) => {
    const field = fieldRef.current;
    if (!field || props.readOnly) return;
    const next = tool({ text: draftRef.current, start: field.selectionStart, end: field.selectionEnd });
    change(next.text);
    requestAnimationFrame(() => {
      field.focus();
      field.setSelectionRange(next.start, next.end);
    });
  };

  const scale = Math.min(2, Math.max(0.75, props.fontScale ?? 1));
  const disabled = props.readOnly;
  const canSave = !disabled && (draft !== chain.current.lastSaved || saveState === "error");
  const tools: Array<{ label: string; title: string; edit: (e: TextEdit) => TextEdit }> = [
    { label: "B", title: "粗体", edit: (e) => wrapSelection(e, "**") },
    { label: "I", title: "斜体", edit: (e) => wrapSelection(e, "*") },
    { label: "S", title: "删除线", edit: (e) => wrapSelection(e, "~~") },
    { label: "<>", title: "行内代码", edit: (e) => wrapSelection(e, "`", "代码") },
    { label: "❯", title: "引用", edit: (e) => prefixLines(e, () => "> ") },
    { label: "• 列表", title: "无序列表", edit: (e) => prefixLines(e, () => "- ") },
    { label: "1. 列表", title: "有序列表", edit: (e) => prefixLines(e, (n) => `${n + 1}. `) },
    { label: "☑", title: "任务列表", edit: (e) => prefixLines(e, () => "- [ ] ") },
    { label: "链接", title: "插入链接", edit: insertLink },
    { label: "—", title: "分隔线", edit: insertRule },
  ];

  return (
    <div
      className="markdown-editor"
      ref={rootRef}
      data-testid={`markdown-editor-${props.title}`}
      onPointerEnter={() => {
        if (props.readOnly || editing) return;
        fieldInitial.current = draftRef.current;
        setEditing(true);
      }}
    >
      <header className="markdown-editor__head">
        <strong>{props.title}</strong>
        <span className="subtitle-muted" role="status">
          {SaveStateLabels[saveState]}
        </span>
      </header>
      {editing ? (
        <>
          <div className="markdown-editor__toolbar" role="toolbar">
            <select
              title="标题级别"
              aria-label="标题级别"
              disabled={disabled}
              value=""
              onChange={(event) => {
                const level = Number(event.target.value);
                applyTool((e) => prefixLines(e, () => (level > 0 ? `${"#".repeat(level)} ` : "")));
              }}
            >
              <option value="" disabled hidden>
                标题级别
              </option>
              <option value="0">正文</option>
              <option value="1">标题 1</option>
              <option value="2">标题 2</option>
              <option value="3">标题 3</option>
            </select>
            {tools.map((tool) => (
              <button key={tool.title} type="button" title={tool.title} aria-label={tool.title} disabled={disabled} onMouseDown={(e) => e.preventDefault()} onClick={() => applyTool(tool.edit)}>
                {tool.label}
              </button>
            ))}
            <button type="button" disabled={disabled} onClick={() => props.onCopy(draftRef.current)}>
              复制
            </button>
            <button type="button" disabled={!canSave} onClick={saveNow}>
              保存
            </button>
          </div>
          <MarkdownField
            fieldRef={fieldRef}
            initial={fieldInitial.current}
            label={`${props.title} Markdown 编辑器`}
            fontSize={`${scale}em`}
            readOnly={disabled}
            onText={onText}
            onLeave={onLeave}
          />
        </>
      ) : (
        <div style={{ fontSize: `${scale}em` }}>
          <MarkdownPreview text={draft} />
        </div>
      )}
    </div>
  );
}

