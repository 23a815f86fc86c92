// The "已完成" tab: the record list and preview pane, mounted with what the workspace owns (the state,
// the runner, the settings patch chain, the pickers and the dialogs the list asks for).

import { memo } from "react";
import type { AppState } from "../../bridge/generated/commands";
import type { Bridge } from "../../bridge/bridge";
import { RecordsView, type WorkspaceRequest } from "../records/RecordsView";
import type { SelectionRequest } from "../records/viewTypes";
import type { Runner } from "../../shared/actionRunner";
import type { LibraryFlows, ListState } from "./libraryFlows";
import { pickPaths } from "./pickers";
import type { PatchResult } from "./settingsPatches";

export interface RecordsPaneProps {
  state: AppState;
  bridge: Bridge;
  busy: boolean;
  readOnly: boolean;
  run: Runner;
  apply(state: AppState): void;
  reload(): Promise<void>;
  status(text: string): void;
  prompt(message: string, initial: string): string | null;
  patchSettings(patch: Record<string, unknown>): Promise<PatchResult>;
  flows: LibraryFlows;
  openDialog(kind: "batchType" | "batchRemark" | "typeOptions"): void;
  openFramePicker(id: string): void;
  onListStateChange(next: ListState): void;
  selectionRequest: SelectionRequest | null;
  registerPendingSave(flush: () => Promise<void>): () => void;
}

// Flows of screens that other work brings (AI layout) say so on the status line.
const NotYetText = "该功能尚未完成";

// Drawn again only when what the workspace hands it changes: a workspace render for something the list
// does not show (the list's own selection report, the status line, the side cards) would otherwise build
// every drawn row again, at 10,000 records before the first rows reached the screen.
export const RecordsSlot = memo(function RecordsSlot(props: RecordsPaneProps) {
  const { state, bridge, flows, openDialog, status } = props;
  const onRequest = (request: WorkspaceRequest) => {
    switch (request.kind) {
      case "relinkOne":
        void flows.singleRelink(request.id);
        return;
      case "relinkSelected":
        void flows.folderRelink(request.ids);
        return;
      case "exportMarkdown":
        void flows.exportMarkdown();
        return;
      case "exportMovuna":
        void flows.exportMovuna("selected");
        return;
      case "batchType":
      case "batchRemark":
        openDialog(request.kind);
        return;
      case "addTypeOption":
        void flows.addTypeToRecord(request.id);
        return;
      case "editTypeOptions":
        openDialog("typeOptions");
        return;
      case "framePicker":
        props.openFramePicker(request.id);
        return;
      default:
        status(NotYetText);
    }
  };
  return (
    <RecordsView
      videos={state.videos}
      settings={state.settings}
      libraryRoot={state.activeLibrary?.rootPath ?? ""}
      readOnly={props.readOnly}
      busy={props.busy}
      invoke={bridge.invoke}
      runAction={(label, call) => props.run(label, call, { rethrow: true })}
      applyState={props.apply}
      reloadState={props.reload}
      patchSettings={props.patchSettings}
      showStatus={status}
      pickFiles={(options) => pickPaths({ bridge, status, prompt: props.prompt }, options)}
      onWorkspaceRequest={onRequest}
      onListStateChange={props.onListStateChange}
      selectionRequest={props.selectionRequest}
      registerPendingSave={props.registerPendingSave}
    />
  );
});
