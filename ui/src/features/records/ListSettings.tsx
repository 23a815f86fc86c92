// "字段设置" for the table (presets, visibility, order, widths) and "图标设置" for the icon grid.

import * as DropdownMenu from "@radix-ui/react-dropdown-menu";
import * as Popover from "@radix-ui/react-popover";
import type { ReactNode } from "react";
import { defaultCompletedListFieldPresets, GroupModes, SortModes, type FieldPreset } from "../../state/settingsNormalizer";
import {
  activePreset,
  clampWidth,
  columnTitle,
  columnWidth,
  ColumnMaxWidth,
  ColumnMinWidth,
  fieldPresets,
  presetColumns,
  replacePreset,
} from "./columns";
import { AspectRatios, CardSizes, CardSizeSteps, gridFields, MetricNames, ParameterNames, toggleLimited } from "./gridLayout";
import { GroupLabels } from "./grouping";
import type { AppSettings } from "./recordTypes";
import { SortTable } from "./sorting";

export interface FieldSettingsProps {
  settings: AppSettings;
  open: boolean;
  onOpenChange: (open: boolean) => void;
  patch: (patch: Record<string, unknown>) => void;
  fitWidth: (key: string) => number;
  children: ReactNode;
}

export function FieldSettings({ settings, open, onOpenChange, patch, fitWidth, children }: FieldSettingsProps) {
  const preset = activePreset(settings);
  const columns = presetColumns(settings);
  const widths = (settings.completedListColumnWidths ?? {}) as Record<string, unknown>;
  const savePreset = (next: FieldPreset) => patch({ completedListFieldPresets: replacePreset(settings, next) });
  const setWidth = (key: string, width: number | null) => {
    const next = { ...widths };
    if (width === null) delete next[key];
    else next[key] = clampWidth(width);
    patch({ completedListColumnWidths: next });
  };
  const move = (key: string, delta: number) => {
    // Moves past the neighbour that is shown in this menu, skipping untitled custom columns.
    const order = [...preset.columnOrder];
    const visibleIndex = columns.indexOf(key as never);
    const neighbour = columns[visibleIndex + delta];
    if (!neighbour) return;
    const from = order.indexOf(key);
    order.splice(from, 1);
    const to = order.indexOf(neighbour) + (delta > 0 ? 1 : 0);
    order.splice(to, 0, key);
    savePreset({ ...preset, columnOrder: order });
  };

  return (
    <Popover.Root open={open} onOpenChange={onOpenChange}>
      <Popover.Trigger asChild>{children}</Popover.Trigger>
      <Popover.Portal>
        <Popover.Content className="records-popover records-fields" align="start" sideOffset={4} data-testid="field-settings">
          <div className="records-popover__title">字段设置</div>
          <label className="records-row-inline">
            视图方案
            <select value={preset.id} onChange={(e) => patch({ completedListActiveFieldPresetID: e.target.value })}>
              {fieldPresets(settings).map((p) => (
                <option key={p.id} value={p.id}>
                  {p.name}
                </option>
              ))}
            </select>
          </label>
          {preset.note && <div className="records-muted">{preset.note}</div>}
          <div className="records-fields__list">
            {columns.map((key, index) => {
              const hidden = preset.hiddenColumns.includes(key);
              return (
                <div key={key} className="records-fields__item">
                  <label>
                    <input
                      type="checkbox"
                      checked={!hidden}
                      onChange={() =>
                        savePreset({
                          ...preset,
                          hiddenColumns: hidden ? preset.hiddenColumns.filter((k) => k !== key) : [...preset.hiddenColumns, key],
                        })
                      }
                    />
                    {columnTitle(settings, key)}
                  </label>
                  <button type="button" className="records-link" disabled={index === 0} onClick={() => move(key, -1)}>
                    ←
                  </button>
                  <button type="button" className="records-link" disabled={index === columns.length - 1} onClick={() => move(key, 1)}>
                    →
                  </button>
                  <input
                    className="records-fields__width"
                    type="number"
                    min={ColumnMinWidth}
                    max={ColumnMaxWidth}
                    aria-label={`${columnTitle(settings, key)}宽度`}
                    defaultValue={columnWidth(settings, key)}
                    key={`${key}-${columnWidth(settings, key)}`}
                    onBlur={(e) => {
                      const n = Number(e.target.value);
                      if (Number.isFinite(n) && clampWidth(n) !== columnWidth(settings, key)) setWidth(key, n);
                    }}
                  />
                  px
                  <button type="button" className="records-link" onClick={() => setWidth(key, fitWidth(key))}>
                    适应
                  </button>
                  <button type="button" className="records-link" onClick={() => setWidth(key, null)}>
                    重置
                  </button>
                </div>
              );
            })}
          </div>
          <div className="records-popover__actions">
            <button
              type="button"
              className="records-button"
              onClick={() => {
                const name = window.prompt("视图方案名称", preset.name);
                if (name === null) return;
                const note = window.prompt("视图方案备注", preset.note);
                if (note === null) return;
                savePreset({ ...preset, name: name.trim() || preset.name, note: note.trim() });
              }}
            >
              编辑当前方案名称和备注
            </button>
            <button type="button" className="records-button" onClick={() => savePreset({ ...preset, hiddenColumns: [] })}>
              显示全部字段
            </button>
            <button
              type="button"
              className="records-button"
              onClick={() => {
                const builtIn = defaultCompletedListFieldPresets().find((p) => p.id === preset.id);
                const order = builtIn ? builtIn.columnOrder : preset.columnOrder;
                const all = [...order, ...preset.columnOrder.filter((k) => !order.includes(k))];
                savePreset({ ...preset, columnOrder: all });
              }}
            >
              恢复默认顺序
            </button>
            <button type="button" className="records-button" onClick={() => patch({ completedListColumnWidths: {} })}>
              恢复全部默认列宽
            </button>
          </div>
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
}

export function presetSummary(settings: AppSettings, visible: readonly string[]): string {
  return `视图方案：${activePreset(settings).name}｜${visible.map((key) => columnTitle(settings, key)).join(" / ")}`;
}

const FieldChoices = ["none", "author", "platform", "fileName", "publishText", "publishTime", "downloadTime", "contentType", "remark", "videoDuration"];

function Radio({ label, value, options, onChange }: { label: string; value: string; options: Array<[string, string]>; onChange: (value: string) => void }) {
  return (
    <DropdownMenu.Sub>
      <DropdownMenu.SubTrigger className="records-menu__item records-menu__sub">{label}</DropdownMenu.SubTrigger>
      <DropdownMenu.Portal>
        <DropdownMenu.SubContent className="records-menu">
          <DropdownMenu.RadioGroup value={value} onValueChange={onChange}>
            {options.map(([id, text]) => (
              <DropdownMenu.RadioItem key={id} value={id} className="records-menu__item">
                <DropdownMenu.ItemIndicator className="records-menu__check">✓</DropdownMenu.ItemIndicator>
                {text}
              </DropdownMenu.RadioItem>
            ))}
          </DropdownMenu.RadioGroup>
        </DropdownMenu.SubContent>
      </DropdownMenu.Portal>
    </DropdownMenu.Sub>
  );
}

// A submenu of check items that stays open while the user picks up to three.
function LimitedChecks({ label, names, chosen, onToggle }: { label: string; names: Record<string, string>; chosen: string[]; onToggle: (key: string) => void }) {
  return (
    <DropdownMenu.Sub>
      <DropdownMenu.SubTrigger className="records-menu__item records-menu__sub">{label}</DropdownMenu.SubTrigger>
      <DropdownMenu.Portal>
        <DropdownMenu.SubContent className="records-menu">
          {Object.entries(names).map(([key, name]) => (
            <DropdownMenu.CheckboxItem
              key={key}
              className="records-menu__item"
              checked={chosen.includes(key)}
              onSelect={(e) => e.preventDefault()}
              onCheckedChange={() => onToggle(key)}
            >
              <DropdownMenu.ItemIndicator className="records-menu__check">✓</DropdownMenu.ItemIndicator>
              {name}
            </DropdownMenu.CheckboxItem>
          ))}
        </DropdownMenu.SubContent>
      </DropdownMenu.Portal>
    </DropdownMenu.Sub>
  );
}

export interface GridSettingsProps {
  settings: AppSettings;
  patch: (patch: Record<string, unknown>) => void;
  onSort: (mode: string) => void;
  showStatus: (text: string) => void;
}

export function GridSettingsMenu({ settings, patch, onSort, showStatus }: GridSettingsProps) {
  const fields = gridFields(settings);
  const titled = (key: string) => (key === "none" ? "无" : columnTitle(settings, key));
  const fieldOptions: Array<[string, string]> = FieldChoices.map((key) => [key, titled(key)]);
  const limited = (key: string, list: string[], name: string) => {
    const next = toggleLimited(list, key);
    if (typeof next === "string") showStatus(next);
    else patch({ [name]: next });
  };
  return (
    <DropdownMenu.Root>
      <DropdownMenu.Trigger asChild>
        <button type="button" className="records-button">
          图标设置
        </button>
      </DropdownMenu.Trigger>
      <DropdownMenu.Portal>
        <DropdownMenu.Content className="records-menu" align="start">
          <Radio
            label="显示模式"
            value={String(settings.completedIconGridImageSourceMode)}
            options={[
              ["postCover", "封面图模式"],
              ["videoFirstFrame", "视频首帧模式"],
            ]}
            onChange={(v) => patch({ completedIconGridImageSourceMode: v })}
          />
          <Radio
            label="图片显示"
            value={String(settings.completedIconGridImageMode)}
            options={[
              ["fit", "适应"],
              ["crop", "裁切"],
            ]}
            onChange={(v) => patch({ completedIconGridImageMode: v })}
          />
          <Radio
            label="封面图显示比例"
            value={String(settings.completedIconGridCoverAspectRatio)}
            options={Object.entries(AspectRatios).map(([id, entry]) => [id, entry.label])}
            onChange={(v) => patch({ completedIconGridCoverAspectRatio: v })}
          />
          <Radio
            label="分组方式"
            value={String(settings.completedGroupMode)}
            options={GroupModes.map((mode) => [mode, GroupLabels[mode]])}
            onChange={(v) => patch({ completedGroupMode: v })}
          />
          <Radio label="排序方式" value={String(settings.completedSortMode)} options={SortModes.map((mode) => [mode, SortTable[mode].label])} onChange={onSort} />
          <Radio
            label="字段1"
            value={fields.primary}
            options={fieldOptions}
            onChange={(v) => patch({ completedIconGridPrimaryField: v, completedIconGridField1: v })}
          />
          <LimitedChecks label="字段2（互动数据，最多 3 个）" names={MetricNames} chosen={fields.metrics} onToggle={(key) => limited(key, fields.metrics, "completedIconGridMetricFields")} />
          <LimitedChecks label="字段3（视频参数，最多 3 个）" names={ParameterNames} chosen={fields.parameters} onToggle={(key) => limited(key, fields.parameters, "completedIconGridVideoParameterFields")} />
          {[4, 5, 6].map((n) => (
            <Radio
              key={n}
              label={`字段${n}`}
              value={fields.extra[n - 4]}
              options={fieldOptions}
              onChange={(v) => patch({ [`completedIconGridField${n}`]: v })}
            />
          ))}
        </DropdownMenu.Content>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );
}

// Spacing and size sliders and the fit/crop buttons; the view saves them a moment after the last change.
export function GridSliders({ settings, patchLater }: { settings: AppSettings; patchLater: (patch: Record<string, unknown>) => void }) {
  const spacing = Math.min(24, Math.max(8, Number(settings.completedIconGridSpacing) || 8));
  const stored = CardSizeSteps.indexOf(String(settings.completedIconGridCardSize));
  const sizeIndex = stored === -1 ? 2 : stored;
  return (
    <div className="records-sliders">
      <label>
        网格间距
        <input
          type="range"
          min={8}
          max={24}
          step={1}
          value={spacing}
          onChange={(e) => patchLater({ completedIconGridSpacing: Number(e.target.value) })}
        />
      </label>
      <label>
        卡片大小
        <input
          type="range"
          min={0}
          max={CardSizeSteps.length - 1}
          step={1}
          value={sizeIndex}
          aria-valuetext={`${CardSizes[CardSizeSteps[sizeIndex]]}px`}
          onChange={(e) => patchLater({ completedIconGridCardSize: CardSizeSteps[Number(e.target.value)] })}
        />
      </label>
      <span className="records-segment">
        <button type="button" aria-pressed={settings.completedIconGridImageMode === "fit"} onClick={() => patchLater({ completedIconGridImageMode: "fit" })}>
          适应
        </button>
        <button type="button" aria-pressed={settings.completedIconGridImageMode !== "fit"} onClick={() => patchLater({ completedIconGridImageMode: "crop" })}>
          裁切
        </button>
      </span>
    </div>
  );
}
