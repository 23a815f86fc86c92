// The small Markdown subset transcripts are written in: parsed into blocks and inline marks, never into
// HTML, so that text in a transcript can never become markup or a script address.

export type Inline =
  | { kind: "text"; text: string }
  | { kind: "code"; text: string }
  | { kind: "bold"; children: Inline[] }
  | { kind: "italic"; children: Inline[] }
  | { kind: "strike"; children: Inline[] }
  | { kind: "link"; text: string; url: string };

export type Block =
  | { kind: "code"; language: string; text: string }
  | { kind: "rule" }
  | { kind: "heading"; level: number; inline: Inline[] }
  | { kind: "quote"; lines: Inline[][] }
  | { kind: "list"; ordered: boolean; items: Inline[][] }
  | { kind: "paragraph"; lines: Inline[][] };

const Fence = /^```/;
const Rule = /^\s*(---|\*\*\*|___)\s*$/;
const Heading = /^(#{1,6})\s+(.+)$/;
const Quote = /^\s*>/;
const Bullet = /^\s*[-*+] /;
const Numbered = /^\s*\d+\. /;

function startsBlock(line: string): boolean {
  return Heading.test(line) || Quote.test(line) || Bullet.test(line) || Numbered.test(line) || Fence.test(line.trim());
}

export function parseInline(text: string): Inline[] {
  const out: Inline[] = [];
  let plain = "";
  const flush = () => {
    if (plain !== "") out.push({ kind: "text", text: plain });
    plain = "";
  };
  let i = 0;
  while (i < text.length) {
    const rest = text.slice(i);
    const wrapped = (mark: string): string | null => {
      if (!rest.startsWith(mark)) return null;
      const end = text.indexOf(mark, i + mark.length);
      if (end <= i + mark.length) return null;
      return text.slice(i + mark.length, end);
    };
    let inner: string | null;
    if ((inner = wrapped("`")) !== null) {
      flush();
      out.push({ kind: "code", text: inner });
      i += inner.length + 2;
    } else if ((inner = wrapped("**")) !== null) {
      flush();
      out.push({ kind: "bold", children: parseInline(inner) });
      i += inner.length + 4;
    } else if ((inner = wrapped("~~")) !== null) {
      flush();
      out.push({ kind: "strike", children: parseInline(inner) });
      i += inner.length + 4;
    } else if (!rest.startsWith("**") && (inner = wrapped("*")) !== null) {
      flush();
      out.push({ kind: "italic", children: parseInline(inner) });
      i += inner.length + 2;
    } else {
      const link = /^\[([^\]]*)\]\(([^)\s]*)\)/.exec(rest);
      if (link && /^https?:\/\//.test(link[2])) {
        flush();
        out.push({ kind: "link", text: link[1], url: link[2] });
        i += link[0].length;
      } else if (link) {
        plain += link[0];
        i += link[0].length;
      } else {
        plain += text[i];
        i += 1;
      }
    }
  }
  flush();
  return out;
}

export function parseMarkdown(source: string): Block[] {
  const lines = source.replace(/\r\n?/g, "\n").split("\n");
  const blocks: Block[] = [];
  let i = 0;
  while (i < lines.length) {
    const line = lines[i];
    const trimmed = line.trim();
    if (trimmed === "") {
      i += 1;
    } else if (Fence.test(trimmed)) {
      const language = trimmed.slice(3).trim();
      const code: string[] = [];
      i += 1;
      while (i < lines.length && !Fence.test(lines[i].trim())) code.push(lines[i++]);
      i += 1;
      blocks.push({ kind: "code", language, text: code.join("\n") });
    } else if (Rule.test(line)) {
      blocks.push({ kind: "rule" });
      i += 1;
    } else if (Heading.test(line)) {
      const [, hashes, text] = Heading.exec(line)!;
      blocks.push({ kind: "heading", level: hashes.length, inline: parseInline(text.trim()) });
      i += 1;
    } else if (Quote.test(line)) {
      const quoted: Inline[][] = [];
      while (i < lines.length && Quote.test(lines[i])) quoted.push(parseInline(lines[i++].replace(/^\s*> ?/, "")));
      blocks.push({ kind: "quote", lines: quoted });
    } else if (Bullet.test(line) || Numbered.test(line)) {
      const ordered = Numbered.test(line);
      const marker = ordered ? Numbered : Bullet;
      const items: Inline[][] = [];
      while (i < lines.length && marker.test(lines[i])) items.push(parseInline(lines[i++].replace(marker, "")));
      blocks.push({ kind: "list", ordered, items });
    } else {
      const paragraph: Inline[][] = [parseInline(line)];
      i += 1;
      while (i < lines.length && lines[i].trim() !== "" && !startsBlock(lines[i])) paragraph.push(parseInline(lines[i++]));
      blocks.push({ kind: "paragraph", lines: paragraph });
    }
  }
  return blocks;
}

// ---- toolbar edits: each takes the text and selection and gives the new text and selection ----

export interface TextEdit {
  text: string;
  start: number;
  end: number;
}

export function wrapSelection(edit: TextEdit, mark: string, placeholder = "文字", closing = mark): TextEdit {
  const selected = edit.text.slice(edit.start, edit.end) || placeholder;
  const text = edit.text.slice(0, edit.start) + mark + selected + closing + edit.text.slice(edit.end);
  const start = edit.start + mark.length;
  return { text, start, end: start + selected.length };
}

// `prefix(n)` for the n-th (from 0) of the whole lines the selection touches.
export function prefixLines(edit: TextEdit, prefix: (n: number) => string): TextEdit {
  const lineStart = edit.text.lastIndexOf("\n", edit.start - 1) + 1;
  const nextBreak = edit.text.indexOf("\n", edit.end);
  const lineEnd = nextBreak === -1 ? edit.text.length : nextBreak;
  let block = edit.text.slice(lineStart, lineEnd);
  if (edit.start === edit.end && block === "") block = "文字";
  const changed = block
    .split("\n")
    .map((line, n) => prefix(n) + line)
    .join("\n");
  return { text: edit.text.slice(0, lineStart) + changed + edit.text.slice(lineEnd), start: lineStart, end: lineStart + changed.length };
}

export function insertLink(edit: TextEdit): TextEdit {
  return wrapSelection(edit, "[", "链接文字", "](https://)");
}

export function insertRule(edit: TextEdit): TextEdit {
  const insert = "\n\n---\n\n";
  const text = edit.text.slice(0, edit.start) + insert + edit.text.slice(edit.start);
  return { text, start: edit.start + insert.length, end: edit.end + insert.length };
}

export const SaveStateLabels = {
  saved: "已保存",
  dirty: "有未保存修改",
  saving: "正在原子保存…",
  error: "保存失败，旧稿完好",
} as const;

export type MarkdownSaveState = keyof typeof SaveStateLabels;

// One editor's saves, chained so that they reach the host in order, with the base text each save
// expects to replace.
export class MarkdownSaveChain {
  lastSaved: string;
  readonly known = new Set<string>();
  inFlight: { text: string; promise: Promise<void> } | null = null;
  private latest = 0;
  private tail: Promise<unknown> = Promise.resolve();

  constructor(
    stored: string,
    private readonly commit: (text: string, base: string) => Promise<unknown>,
    private readonly onState: (state: MarkdownSaveState, error?: unknown) => void,
    private readonly draft: () => string,
  ) {
    this.lastSaved = stored;
    this.known.add(stored);
  }

  save(text: string, enabled: boolean): Promise<void> {
    if (!enabled || (text === this.lastSaved && !this.inFlight)) {
      this.onState("saved");
      return Promise.resolve();
    }
    if (this.inFlight && this.inFlight.text === text) return this.inFlight.promise;
    const base = this.inFlight ? this.inFlight.text : this.lastSaved;
    this.onState("saving");
    const serial = ++this.latest;
    const promise = this.tail
      .catch(() => undefined)
      .then(() => this.commit(text, base))
      .then(
        () => {
          this.lastSaved = text;
          this.known.add(text);
          if (serial === this.latest) {
            this.inFlight = null;
            this.onState(this.draft() === text ? "saved" : "dirty");
          }
        },
        (error: unknown) => {
          if (serial === this.latest) {
            this.inFlight = null;
            this.onState("error", error);
          }
          throw error;
        },
      );
    this.tail = promise;
    this.inFlight = { text, promise };
    return promise;
  }

  // A stored text arriving from the host: what the editor should now show, or null to keep the draft.
  receive(stored: string, draft: string): { adopt: boolean; saved: boolean } {
    if (stored === draft) {
      this.lastSaved = stored;
      this.known.add(stored);
      return { adopt: false, saved: !this.inFlight };
    }
    if (!this.inFlight && draft === this.lastSaved && !this.known.has(stored)) {
      this.lastSaved = stored;
      this.known.add(stored);
      return { adopt: true, saved: true };
    }
    return { adopt: false, saved: false };
  }
}
