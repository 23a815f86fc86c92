// How the subtitle over the picture looks: one style record, clamped whenever it is applied, kept in
// local storage so that the main window and the player window share it.

export interface Rgba {
  red: number;
  green: number;
  blue: number;
  alpha: number;
}

export type FontChoice = "system" | "PingFang SC" | "Heiti SC" | "Songti SC" | "Kaiti SC" | "Arial";

export interface SubtitleStyle {
  fontChoice: FontChoice;
  fontSize: number;
  textColor: Rgba;
  backgroundColor: Rgba;
  outlineColor: Rgba;
  outlineWidth: number;
  shadowColor: Rgba;
  shadowBlur: number;
  shadowOffsetX: number;
  shadowOffsetY: number;
  verticalPosition: number;
}

export const StyleStorageKey = "FloatingSubtitleStyle.v1";

export const FontChoices: Array<{ value: FontChoice; title: string; stack: string }> = [
  { value: "system", title: "系统黑体（粗）", stack: '-apple-system, BlinkMacSystemFont, "SF Pro Text", "PingFang SC", sans-serif' },
  { value: "PingFang SC", title: "苹方黑体", stack: '"PingFang SC", "Microsoft YaHei UI", sans-serif' },
  { value: "Heiti SC", title: "华文黑体", stack: '"Heiti SC", "STHeiti", "Microsoft YaHei UI", sans-serif' },
  { value: "Songti SC", title: "宋体", stack: '"Songti SC", "SimSun", serif' },
  { value: "Kaiti SC", title: "楷体", stack: '"Kaiti SC", "KaiTi", cursive' },
  { value: "Arial", title: "Arial Bold", stack: "Arial, Helvetica, sans-serif" },
];

const rgba = (red: number, green: number, blue: number, alpha = 1): Rgba => ({ red, green, blue, alpha });
const black = (alpha = 1) => rgba(0, 0, 0, alpha);
const white = (alpha = 1) => rgba(1, 1, 1, alpha);

export const DefaultSubtitleStyle: SubtitleStyle = {
  fontChoice: "PingFang SC",
  fontSize: 30,
  textColor: white(),
  backgroundColor: black(0),
  outlineColor: black(),
  outlineWidth: 1.2,
  shadowColor: black(0.85),
  shadowBlur: 4,
  shadowOffsetX: 1,
  shadowOffsetY: -2,
  verticalPosition: 0.08,
};

export const SubtitlePresets: Array<{ id: string; title: string; style: SubtitleStyle }> = [
  {
    id: "whitePanel",
    title: "白底黑字",
    style: { ...DefaultSubtitleStyle, fontChoice: "system", fontSize: 28, textColor: black(), backgroundColor: white(0.88), outlineWidth: 0, shadowColor: black(0.25), shadowBlur: 6, shadowOffsetX: 0, shadowOffsetY: -2 },
  },
  {
    id: "blackPanel",
    title: "黑底白字",
    style: { ...DefaultSubtitleStyle, fontChoice: "PingFang SC", fontSize: 28, textColor: white(), backgroundColor: black(0.82), outlineWidth: 0, shadowColor: black(0.25), shadowBlur: 4, shadowOffsetX: 0, shadowOffsetY: -1 },
  },
  { id: "whiteOutline", title: "白字黑描边", style: DefaultSubtitleStyle },
  { id: "yellowOutline", title: "黄字黑描边", style: { ...DefaultSubtitleStyle, textColor: rgba(1, 0.89, 0.18), outlineWidth: 1.3, shadowColor: black(0.8) } },
  { id: "blueOutline", title: "蓝字白描边", style: { ...DefaultSubtitleStyle, textColor: rgba(0.33, 0.68, 1), outlineColor: white(), shadowColor: black(0.8) } },
  { id: "pinkOutline", title: "粉字白描边", style: { ...DefaultSubtitleStyle, textColor: rgba(1, 0.36, 0.65), outlineColor: white(), shadowColor: black(0.8) } },
];

function clamp(value: unknown, lo: number, hi: number): number {
  if (typeof value !== "number" || !Number.isFinite(value)) return lo;
  return Math.min(hi, Math.max(lo, value));
}

function clampColor(color: Rgba): Rgba {
  return { red: clamp(color.red, 0, 1), green: clamp(color.green, 0, 1), blue: clamp(color.blue, 0, 1), alpha: clamp(color.alpha, 0, 1) };
}

export function clampStyle(style: SubtitleStyle): SubtitleStyle {
  return {
    fontChoice: FontChoices.some((f) => f.value === style.fontChoice) ? style.fontChoice : "system",
    fontSize: clamp(style.fontSize, 14, 72),
    textColor: clampColor(style.textColor),
    backgroundColor: clampColor(style.backgroundColor),
    outlineColor: clampColor(style.outlineColor),
    outlineWidth: clamp(style.outlineWidth, 0, 3),
    shadowColor: clampColor(style.shadowColor),
    shadowBlur: clamp(style.shadowBlur, 0, 12),
    shadowOffsetX: clamp(style.shadowOffsetX, -12, 12),
    shadowOffsetY: clamp(style.shadowOffsetY, -12, 12),
    verticalPosition: clamp(style.verticalPosition, 0, 1),
  };
}

const isNumber = (value: unknown): value is number => typeof value === "number" && Number.isFinite(value);

function readColor(stored: unknown, fallback: Rgba): Rgba {
  const source = (typeof stored === "object" && stored !== null ? stored : {}) as Record<string, unknown>;
  const pick = (key: keyof Rgba) => (isNumber(source[key]) ? (source[key] as number) : fallback[key]);
  return { red: pick("red"), green: pick("green"), blue: pick("blue"), alpha: pick("alpha") };
}

// A stored object: each finite number (colours channel by channel, the font when it is text) or the default.
export function readStyle(stored: unknown): SubtitleStyle {
  const source = (typeof stored === "object" && stored !== null ? stored : {}) as Record<string, unknown>;
  const d = DefaultSubtitleStyle;
  const num = (key: keyof SubtitleStyle) => (isNumber(source[key]) ? (source[key] as number) : (d[key] as number));
  return clampStyle({
    fontChoice: typeof source.fontChoice === "string" ? (source.fontChoice as FontChoice) : d.fontChoice,
    fontSize: num("fontSize"),
    textColor: readColor(source.textColor, d.textColor),
    backgroundColor: readColor(source.backgroundColor, d.backgroundColor),
    outlineColor: readColor(source.outlineColor, d.outlineColor),
    outlineWidth: num("outlineWidth"),
    shadowColor: readColor(source.shadowColor, d.shadowColor),
    shadowBlur: num("shadowBlur"),
    shadowOffsetX: num("shadowOffsetX"),
    shadowOffsetY: num("shadowOffsetY"),
    verticalPosition: num("verticalPosition"),
  });
}

export function loadStoredStyle(storage: Pick<Storage, "getItem"> = window.localStorage): SubtitleStyle {
  try {
    const text = storage.getItem(StyleStorageKey);
    return readStyle(text ? JSON.parse(text) : null);
  } catch {
    return DefaultSubtitleStyle;
  }
}

export function storeStyle(style: SubtitleStyle, storage: Pick<Storage, "setItem"> = window.localStorage): SubtitleStyle {
  const clamped = clampStyle(style);
  storage.setItem(StyleStorageKey, JSON.stringify(clamped));
  return clamped;
}

export function presetSelected(style: SubtitleStyle, preset: SubtitleStyle): boolean {
  return JSON.stringify(clampStyle(style)) === JSON.stringify(clampStyle(preset));
}

export function fontStack(choice: FontChoice): string {
  return (FontChoices.find((f) => f.value === choice) ?? FontChoices[0]).stack;
}

export function cssColor(color: Rgba): string {
  const c = clampColor(color);
  return `rgba(${Math.round(c.red * 255)}, ${Math.round(c.green * 255)}, ${Math.round(c.blue * 255)}, ${c.alpha})`;
}

export function colorHex(color: Rgba): string {
  const c = clampColor(color);
  return [c.red, c.green, c.blue].map((v) => Math.round(v * 255).toString(16).padStart(2, "0")).join("");
}

// Three or six hexadecimal digits, "#" optional; anything else is black. The alpha is kept.
export function colorFromHex(text: string, alpha: number): Rgba {
  let hex = text.trim().replace(/^#/, "");
  if (/^[0-9a-fA-F]{3}$/.test(hex)) hex = hex.split("").map((c) => c + c).join("");
  if (!/^[0-9a-fA-F]{6}$/.test(hex)) return { red: 0, green: 0, blue: 0, alpha };
  const channel = (i: number) => parseInt(hex.slice(i, i + 2), 16) / 255;
  return { red: channel(0), green: channel(2), blue: channel(4), alpha };
}

// The CSS of the overlay's text for a style (outline drawn under the fill).
export function overlayTextCss(style: SubtitleStyle): Record<string, string> {
  const s = clampStyle(style);
  const css: Record<string, string> = {
    color: cssColor(s.textColor),
    backgroundColor: cssColor(s.backgroundColor),
    fontFamily: fontStack(s.fontChoice),
    fontSize: `${s.fontSize}px`,
  };
  if (s.outlineWidth > 0) {
    css.WebkitTextStroke = `${3 * s.outlineWidth}px ${cssColor(s.outlineColor)}`;
    css.paintOrder = "stroke fill";
  }
  if (s.shadowBlur > 0) css.textShadow = `${s.shadowOffsetX}px ${-s.shadowOffsetY}px ${s.shadowBlur}px ${cssColor(s.shadowColor)}`;
  return css;
}

// Pixels from the stage's bottom for a stage height.
export function overlayBottom(style: SubtitleStyle, stageHeight: number): number {
  return 8 + Math.max(0, stageHeight - 32) * clampStyle(style).verticalPosition;
}
