// Stands in for a section whose own screen comes with its subsystem.

import type { PreferencesPaneProps } from "./paneTypes";

export function placeholderPane(title: string) {
  return function PlaceholderPane(_props: PreferencesPaneProps) {
    return <p className="prefs-note">{title}的设置将在这里显示。</p>;
  };
}
