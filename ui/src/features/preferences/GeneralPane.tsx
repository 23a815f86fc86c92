// 常规: interface scale, window behaviour toggles, the type options and the list's smooth mode.

import { useState } from "react";
import { useOptionalBridge } from "../../bridge/context";
import { Group, Note, Toggle } from "./controls";
import type { PreferencesPaneProps } from "../../shared/paneTypes";
import { applyScale, InterfaceScaleEvent, storeScale } from "./scale";

const ScaleChoices = [
  ["small", "小 · 紧凑"],
  ["medium", "中 · 舒适"],
  ["large", "大 · 放大"],
] as const;

// One option per line, trimmed, blank lines dropped.
export function typeOptionsFromText(text: string): string[] {
  return text
    .split("\n")
    .map((line) => line.trim())
    .filter((line) => line !== "");
}

export function GeneralPane({ settings, update }: PreferencesPaneProps) {
  const bridge = useOptionalBridge();
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState("");
  const preset = ["small", "medium", "large"].includes(settings.interfaceScalePreset) ? settings.interfaceScalePreset : "medium";

  const choose = (next: string) => {
    update({ interfaceScalePreset: next });
    // A preview at once in every window; the setting itself waits for 保存.
    storeScale(next);
    applyScale(next);
    bridge?.emit(InterfaceScaleEvent, { preset: next }).catch(() => undefined);
  };

  return (
    <>
      <Group title="界面与输出">
        <div className="prefs-row">
          <div className="prefs-row__label">
            <span>界面大小</span>
          </div>
          <div className="prefs-segmented" role="radiogroup" aria-label="界面大小">
            {ScaleChoices.map(([value, text]) => (
              <button
                key={value}
                type="button"
                role="radio"
                aria-checked={preset === value}
                className={preset === value ? "prefs-segmented__item prefs-segmented__item--on" : "prefs-segmented__item"}
                onClick={() => choose(value)}
              >
                {text}
              </button>
            ))}
          </div>
        </div>
        <Note>点击后会在所有 Movuna 窗口实时预览；中等对应 Windows 推荐的舒适比例。</Note>
        <div className="prefs-preview">
          <strong>Aa 舒适阅读预览</strong>
          <span>列表文字、按钮、侧栏和弹窗会一起缩放；保存后下次启动继续使用。</span>
        </div>
        <Toggle
          label="独立窗口播放视频"
          checked={settings.independentWindowVideoPlayback}
          onChange={(next) => update({ independentWindowVideoPlayback: next })}
        />
        <Toggle label="独立显示封面图" checked={settings.showLargeCoverPreview} onChange={(next) => update({ showLargeCoverPreview: next })} />
        <Toggle label="重复弹窗" checked={settings.repeatLinkPromptEnabled} onChange={(next) => update({ repeatLinkPromptEnabled: next })} />
        <Toggle label="选择类型时可新增" checked={settings.allowAddTypeOnPick} onChange={(next) => update({ allowAddTypeOnPick: next })} />
      </Group>
      <Group title="类型选项">
        <div className="prefs-row">
          <div className="prefs-row__label">
            <span>当前共 {settings.typeOptions.length} 个类型选项</span>
          </div>
          <button
            type="button"
            className="prefs-button"
            onClick={() => {
              if (!editing) setDraft(settings.typeOptions.join("\n"));
              setEditing(!editing);
            }}
          >
            {editing ? "完成编辑" : "编辑类型选项"}
          </button>
        </div>
        {editing ? (
          <textarea
            className="prefs-textarea"
            aria-label="类型选项"
            value={draft}
            rows={8}
            onChange={(event) => {
              setDraft(event.target.value);
              update({ typeOptions: typeOptionsFromText(event.target.value) });
            }}
          />
        ) : null}
      </Group>
      <Group title="列表性能">
        <Toggle
          label="流畅模式"
          detail="开启后列表隐藏视频首帧和封面图，图标视图使用 240×320 缓存，滚动更流畅。"
          checked={settings.completedListLightweightMode}
          onChange={(next) => update({ completedListLightweightMode: next })}
        />
      </Group>
    </>
  );
}
