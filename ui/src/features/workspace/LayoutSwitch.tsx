// The two arrangements of the workspace content; choosing the other one saves it in the settings.

import { Columns2, Rows2 } from "lucide-react";

export interface LayoutControl {
  mode: "vertical" | "horizontal";
  set(mode: "vertical" | "horizontal"): void;
}

export function LayoutSwitch({ layout }: { layout: LayoutControl }) {
  return (
    <div className="layout-switch" role="group" aria-label="布局">
      <button
        type="button"
        className={layout.mode === "vertical" ? "button button--small button--active" : "button button--small"}
        aria-pressed={layout.mode === "vertical"}
        title="上下布局：视频浏览区在上，预览区在下"
        onClick={() => layout.set("vertical")}
      >
        <Rows2 size={14} aria-hidden />
        上下布局
      </button>
      <button
        type="button"
        className={layout.mode === "horizontal" ? "button button--small button--active" : "button button--small"}
        aria-pressed={layout.mode === "horizontal"}
        title="左右布局：视频浏览区在左，预览区在右"
        onClick={() => layout.set("horizontal")}
      >
        <Columns2 size={14} aria-hidden />
        左右布局
      </button>
    </div>
  );
}
