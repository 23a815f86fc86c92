// Presets, font, size, colours with opacity, outline, shadow and position of the subtitle overlay.

import { colorFromHex, colorHex, cssColor, FontChoices, fontStack, presetSelected, SubtitlePresets, type FontChoice, type Rgba, type SubtitleStyle } from "./subtitleStyle";

type ColorKey = "textColor" | "backgroundColor" | "outlineColor" | "shadowColor";
const ColorRows: Array<{ key: ColorKey; name: string; title: string }> = [
  { key: "textColor", name: "文字", title: "文字颜色" },
  { key: "backgroundColor", name: "底色", title: "底色" },
  { key: "outlineColor", name: "描边", title: "描边颜色" },
  { key: "shadowColor", name: "阴影", title: "阴影颜色" },
];

export function SubtitleStylePanel({ style, onChange, onClose }: { style: SubtitleStyle; onChange: (style: SubtitleStyle) => void; onClose: () => void }) {
  const set = <K extends keyof SubtitleStyle>(key: K, value: SubtitleStyle[K]) => onChange({ ...style, [key]: value });
  const setColor = (key: ColorKey, color: Rgba) => set(key, color);
  return (
    <section className="subtitle-style" aria-label="字幕样式" data-testid="subtitle-style-panel">
      <header className="subtitle-style__head">
        <strong>字幕样式</strong>
        <button type="button" aria-label="关闭字幕样式" onClick={onClose}>
          关闭
        </button>
      </header>
      <div className="subtitle-style__presets">
        {SubtitlePresets.map((preset) => (
          <button
            key={preset.id}
            type="button"
            className="subtitle-style__preset"
            aria-pressed={presetSelected(style, preset.style)}
            onClick={() => onChange(preset.style)}
          >
            <span
              className="subtitle-style__sample"
              style={{
                color: cssColor(preset.style.textColor),
                backgroundColor: cssColor(preset.style.backgroundColor),
                fontFamily: fontStack(preset.style.fontChoice),
                WebkitTextStroke: preset.style.outlineWidth > 0 ? `${2 * preset.style.outlineWidth}px ${cssColor(preset.style.outlineColor)}` : undefined,
                paintOrder: "stroke fill",
              }}
            >
              字
            </span>
            {preset.title}
          </button>
        ))}
      </div>
      <label className="subtitle-style__row">
        字体
        <select value={style.fontChoice} onChange={(event) => set("fontChoice", event.target.value as FontChoice)}>
          {FontChoices.map((font) => (
            <option key={font.value} value={font.value}>
              {font.title}
            </option>
          ))}
        </select>
      </label>
      <label className="subtitle-style__row">
        字号
        <input type="range" min={14} max={72} step={1} value={style.fontSize} onChange={(event) => set("fontSize", Number(event.target.value))} />
        <span>{Math.round(style.fontSize)}</span>
      </label>
      {ColorRows.map((row) => (
        <div key={row.key} className="subtitle-style__row">
          <span>{row.title}</span>
          <input
            type="color"
            aria-label={`${row.name}颜色`}
            value={`#${colorHex(style[row.key])}`}
            onChange={(event) => setColor(row.key, colorFromHex(event.target.value, style[row.key].alpha))}
          />
          <input
            type="range"
            aria-label={`${row.name}透明度`}
            min={0}
            max={1}
            step={0.01}
            value={style[row.key].alpha}
            onChange={(event) => setColor(row.key, { ...style[row.key], alpha: Number(event.target.value) })}
          />
        </div>
      ))}
      <label className="subtitle-style__row">
        描边宽度
        <input type="range" min={0} max={3} step={0.1} value={style.outlineWidth} onChange={(event) => set("outlineWidth", Number(event.target.value))} />
        <span>{style.outlineWidth.toFixed(1)}</span>
      </label>
      <label className="subtitle-style__row">
        阴影强度
        <input type="range" min={0} max={12} step={1} value={style.shadowBlur} onChange={(event) => set("shadowBlur", Number(event.target.value))} />
        <span>{Math.round(style.shadowBlur)}</span>
      </label>
      <label className="subtitle-style__row">
        垂直位置
        <input type="range" min={0} max={1} step={0.01} value={style.verticalPosition} onChange={(event) => set("verticalPosition", Number(event.target.value))} />
        <span>{Math.round(style.verticalPosition * 100)}%</span>
      </label>
      <p className="subtitle-muted">字幕显示时可直接上下拖动位置；暂停视频后双击当前字幕即可修改并写回 SRT。</p>
    </section>
  );
}
