// The two arrangements of the workspace content; choosing the other one saves it in the settings.

import { Columns2, Rows2 } from "lucide-react";

export interface LayoutControl {
  mode: "vertical" | "horizontal";
  set(mode: "vertical" | "horizontal"): void;
}

const Modes = [
  { mode: "vertical", label: "上下布局", hint: "上下布局：视频浏览区在上，预览区在下", Icon: Rows2 },
  { mode: "horizontal", label: "左右布局", hint: "左右布局：视频浏览区在左，预览区在右", Icon: Columns2 },
] as const;

export function LayoutSwitch({ layout }: { layout: LayoutControl }) {
  return (
    <div className="layout-switch" role="group" aria-label="布局">
      {Modes.map(({ mode, label, hint, Icon }) => (
        <button
          key={mode}
          type="button"
          className={layout.mode === mode ? "button button--small button--active" : "button button--small"}
          aria-pressed={layout.mode === mode}
          title={hint}
          onClick={() => layout.set(mode)}
        >
          <Icon size={14} aria-hidden />
          {label}
        </button>
      ))}
    </div>
  );
}
