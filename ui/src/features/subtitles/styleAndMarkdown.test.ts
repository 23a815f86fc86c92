// @vitest-environment node
import { describe, expect, it, vi } from "vitest";
import { clampSeek, overlayCommit, overlayEditRefusal } from "./MediaPlayer";
import { insertLink, insertRule, MarkdownSaveChain, parseInline, parseMarkdown, prefixLines, wrapSelection } from "./markdown";
import {
  clampStyle,
  colorFromHex,
  colorHex,
  DefaultSubtitleStyle,
  loadStoredStyle,
  overlayBottom,
  overlayTextCss,
  presetSelected,
  readStyle,
  StyleStorageKey,
  storeStyle,
  SubtitlePresets,
} from "./subtitleStyle";

describe("style clamps and presets", () => {
  it("clamps every field and turns non-numbers into the lower end", () => {
    const wild = clampStyle({
      ...DefaultSubtitleStyle,
      fontChoice: "Comic Sans" as never,
      fontSize: 200,
      outlineWidth: Number.NaN,
      shadowBlur: -3,
      shadowOffsetX: 99,
      shadowOffsetY: Number.POSITIVE_INFINITY,
      verticalPosition: 1.5,
      textColor: { red: 2, green: -1, blue: Number.NaN, alpha: 0.5 },
    });
    expect(wild).toMatchObject({ fontChoice: "system", fontSize: 72, outlineWidth: 0, shadowBlur: 0, shadowOffsetX: 12, shadowOffsetY: -12, verticalPosition: 1 });
    expect(wild.textColor).toEqual({ red: 1, green: 0, blue: 0, alpha: 0.5 });
  });

  it("reads a stored style field by field, keeping defaults for what is missing or broken", () => {
    const style = readStyle({ fontSize: 40, textColor: { red: 0, alpha: "x" }, verticalPosition: "high", fontChoice: "Kaiti SC" });
    expect(style.fontSize).toBe(40);
    expect(style.fontChoice).toBe("Kaiti SC");
    expect(style.textColor).toEqual({ red: 0, green: 1, blue: 1, alpha: 1 });
    expect(style.verticalPosition).toBe(0.08);
    expect(readStyle("nonsense")).toEqual(DefaultSubtitleStyle);
  });

  it("survives a reload through local storage under its key", () => {
    const storage = new Map<string, string>();
    const backing = { getItem: (k: string) => storage.get(k) ?? null, setItem: (k: string, v: string) => void storage.set(k, v) };
    const yellow = SubtitlePresets.find((p) => p.id === "yellowOutline")!.style;
    storeStyle({ ...yellow, fontSize: 99 }, backing);
    expect(JSON.parse(storage.get(StyleStorageKey)!).fontSize).toBe(72);
    expect(loadStoredStyle(backing)).toEqual({ ...yellow, fontSize: 72 });
    storage.set(StyleStorageKey, "{broken");
    expect(loadStoredStyle(backing)).toEqual(DefaultSubtitleStyle);
  });

  it("marks exactly the preset the style equals", () => {
    const yellow = SubtitlePresets.find((p) => p.id === "yellowOutline")!;
    expect(SubtitlePresets.filter((p) => presetSelected(yellow.style, p.style)).map((p) => p.title)).toEqual(["黄字黑描边"]);
    expect(SubtitlePresets.filter((p) => presetSelected(DefaultSubtitleStyle, p.style)).map((p) => p.id)).toEqual(["whiteOutline"]);
    expect(SubtitlePresets.every((p) => p.style.verticalPosition === 0.08)).toBe(true);
  });

  it("draws colours as 0-255 channels, the outline at three times its width and the shadow upwards", () => {
    const css = overlayTextCss(SubtitlePresets.find((p) => p.id === "yellowOutline")!.style);
    expect(css.color).toBe("rgba(255, 227, 46, 1)");
    expect(css.WebkitTextStroke).toBe(`${3 * 1.3}px rgba(0, 0, 0, 1)`);
    expect(css.textShadow).toBe("1px 2px 4px rgba(0, 0, 0, 0.8)");
    expect(overlayTextCss({ ...DefaultSubtitleStyle, outlineWidth: 0, shadowBlur: 0 })).not.toHaveProperty("textShadow");
    expect(overlayBottom(DefaultSubtitleStyle, 432)).toBeCloseTo(8 + 400 * 0.08);
  });

  it.each([
    ["#ff8000", "ff8000"],
    ["f80", "ff8800"],
    ["#FFF", "ffffff"],
    ["zz0000", "000000"],
    ["#12345", "000000"],
  ])("reads colour %s as %s", (text, hex) => {
    expect(colorHex(colorFromHex(text, 0.4))).toBe(hex);
    expect(colorFromHex(text, 0.4).alpha).toBe(0.4);
  });
});

describe("overlay edit rules", () => {
  it("refuses editing while playing or read only", () => {
    expect(overlayEditRefusal(true, false)).toBe("请先暂停视频，暂停后双击当前字幕即可修改。");
    expect(overlayEditRefusal(false, true)).toBe("当前资料库为只读，不能修改字幕。");
    expect(overlayEditRefusal(false, false)).toBeNull();
  });

  it("trims a committed text and refuses an empty one", () => {
    expect(overlayCommit("  新字幕 \n")).toEqual({ ok: true, text: "新字幕" });
    expect(overlayCommit(" \n ")).toEqual({ ok: false, message: "字幕不能为空；如需删除字幕段，请在 SRT 工作区处理。" });
  });

  it("clamps seeks to the media", () => {
    expect(clampSeek(-3, 10)).toBe(0);
    expect(clampSeek(12, 10)).toBe(10);
    expect(clampSeek(12, 0)).toBe(12);
  });
});

describe("Markdown blocks and inline marks", () => {
  it("reads the block kinds", () => {
    const blocks = parseMarkdown("# 标题\n\n段一\n段二\n## 小\n> 引\n> 用\n- a\n* b\n1. x\n2. y\n---\n```js\n<b>\n```\n尾");
    expect(blocks.map((b) => b.kind)).toEqual(["heading", "paragraph", "heading", "quote", "list", "list", "rule", "code", "paragraph"]);
    expect(blocks[1]).toMatchObject({ kind: "paragraph", lines: [[{ kind: "text", text: "段一" }], [{ kind: "text", text: "段二" }]] });
    expect(blocks[4]).toMatchObject({ kind: "list", ordered: false, items: [[{ text: "a" }], [{ text: "b" }]] });
    expect(blocks[5]).toMatchObject({ kind: "list", ordered: true });
    expect(blocks[7]).toEqual({ kind: "code", language: "js", text: "<b>" });
    expect(parseMarkdown("\n \n")).toEqual([]);
  });

  it("finds inline marks and keeps non-web links and HTML as text", () => {
    expect(parseInline("a `c` **b** ~~s~~ *i* [t](https://x.cn/p)")).toEqual([
      { kind: "text", text: "a " },
      { kind: "code", text: "c" },
      { kind: "text", text: " " },
      { kind: "bold", children: [{ kind: "text", text: "b" }] },
      { kind: "text", text: " " },
      { kind: "strike", children: [{ kind: "text", text: "s" }] },
      { kind: "text", text: " " },
      { kind: "italic", children: [{ kind: "text", text: "i" }] },
      { kind: "text", text: " " },
      { kind: "link", text: "t", url: "https://x.cn/p" },
    ]);
    expect(parseInline("[坏](javascript:alert(1)) <img src=x>")).toEqual([{ kind: "text", text: "[坏](javascript:alert(1)) <img src=x>" }]);
  });
});

describe("toolbar edits", () => {
  it("wraps the selection or a placeholder and selects the wrapped text", () => {
    expect(wrapSelection({ text: "甲乙丙", start: 1, end: 2 }, "**")).toEqual({ text: "甲**乙**丙", start: 3, end: 4 });
    expect(wrapSelection({ text: "", start: 0, end: 0 }, "`", "代码")).toEqual({ text: "`代码`", start: 1, end: 3 });
    expect(insertLink({ text: "看", start: 1, end: 1 })).toEqual({ text: "看[链接文字](https://)", start: 2, end: 6 });
  });

  it("numbers the selected lines and selects them", () => {
    const text = "前\n一\n二\n三\n后";
    const start = text.indexOf("一") + 0;
    const edit = prefixLines({ text, start: start + 0, end: text.indexOf("三") + 1 }, (n) => `${n + 1}. `);
    expect(edit.text).toBe("前\n1. 一\n2. 二\n3. 三\n后");
    expect(edit.text.slice(edit.start, edit.end)).toBe("1. 一\n2. 二\n3. 三");
    expect(prefixLines({ text: "", start: 0, end: 0 }, () => "> ").text).toBe("> 文字");
    expect(insertRule({ text: "ab", start: 1, end: 1 }).text).toBe("a\n\n---\n\nb");
  });
});

describe("Markdown editor save chain", () => {
  const chain = (commit: (text: string, base: string) => Promise<unknown>, draft: () => string) => {
    const states: string[] = [];
    return { states, chain: new MarkdownSaveChain("旧", commit, (s) => states.push(s), draft) };
  };

  it("passes the text being saved as the next save's base, in order", async () => {
    const calls: string[][] = [];
    const { chain: c } = chain(async (text, base) => void calls.push([text, base]), () => "二");
    const a = c.save("一", true);
    const b = c.save("二", true);
    await Promise.all([a, b]);
    expect(calls).toEqual([
      ["一", "旧"],
      ["二", "一"],
    ]);
    expect(c.lastSaved).toBe("二");
  });

  it("an echo of its own save keeps the draft; a text changed elsewhere never overwrites unsaved edits", async () => {
    let draft = "我的";
    const { chain: c } = chain(async () => undefined, () => draft);
    await c.save("我的", true);
    expect(c.receive("我的", draft)).toEqual({ adopt: false, saved: true });
    draft = "我的，还没存";
    expect(c.receive("别处改的", draft)).toEqual({ adopt: false, saved: false });
    draft = "我的";
    expect(c.receive("别处改的", draft)).toEqual({ adopt: true, saved: true });
  });

  it("a failed save reports error and the next save retries the same base", async () => {
    const commit = vi.fn(async (_text: string, _base: string) => undefined);
    commit.mockRejectedValueOnce("已在其他窗口更新");
    const { chain: c, states } = chain(commit, () => "新");
    await expect(c.save("新", true)).rejects.toBe("已在其他窗口更新");
    expect(states[states.length - 1]).toBe("error");
    expect(c.lastSaved).toBe("旧");
    await c.save("新", true);
    expect(commit.mock.calls.map((call) => call.slice(0, 2))).toEqual([
      ["新", "旧"],
      ["新", "旧"],
    ]);
    expect(states[states.length - 1]).toBe("saved");
  });

  it("sends nothing when read only or unchanged", async () => {
    const commit = vi.fn(async () => undefined);
    const { chain: c } = chain(commit, () => "旧");
    await c.save("旧", true);
    await c.save("新", false);
    expect(commit).not.toHaveBeenCalled();
  });
});
