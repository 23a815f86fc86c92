// Where the "已完成" tab's record list and preview go. Until they land this shows a placeholder; it
// already receives everything they need: the state, the settings patch chain, the action runner and
// the list state the menus read (selection, current record, records passing search and filters).

import type { AppState } from "../../bridge/generated/commands";
import type { Runner } from "./actionRunner";
import type { ListState } from "./libraryFlows";
import type { PatchResult } from "./settingsPatches";

export interface RecordsPaneProps {
  state: AppState;
  busy: boolean;
  readOnly: boolean;
  layoutMode: "vertical" | "horizontal";
  run: Runner;
  patchSettings(patch: Record<string, unknown>): Promise<PatchResult>;
  listState: ListState;
  onListStateChange(next: ListState): void;
}

export function RecordsSlot({ state, layoutMode }: RecordsPaneProps) {
  return (
    <div className={`placeholder placeholder--${layoutMode}`} data-testid="placeholder-completed">
      {`已完成（${state.videos.length} 条记录）`}
    </div>
  );
}
