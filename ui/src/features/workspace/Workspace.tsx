// The main window's library workspace: the welcome screen while no library is open, otherwise the
// status strip, tabs, toolbar menus, side cards and the tab's content, with the status line below.

import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { AppState, MovunaFileCandidate } from "../../bridge/generated/commands";
import { useBridge } from "../../bridge/context";
import { useAppState, useStateClient } from "../../state/store";
import type { SelectionRequest } from "../records/viewTypes";
import { createRunner } from "../../shared/actionRunner";
import {
  createLibraryFlows,
  EmptyListState,
  type FlowDialogs,
  type ListState,
  type MovunaExportChoice,
  NoDropPathsText,
  type StandaloneChoice,
} from "./libraryFlows";
import { BrowserPanel } from "../browser/BrowserPanel";
import { HomepageSelectionDialog } from "../browser/HomepageSelectionDialog";
import { useBrowserLink } from "../browser/useBrowserLink";
import { TaskCenterView } from "../tasks/TaskCenterView";
import { isReadOnlyView, windowTitle } from "./names";
import { RecordsSlot } from "./RecordsSlot";
import { createSettingsPatchChain } from "./settingsPatches";
import { SideCards } from "./SideCards";
import { StatusStrip } from "./StatusStrip";
import { StorageProgressEvent, storageProgressText } from "./storageProgress";
import { runningTaskCount } from "./switchGuard";
import { Toolbar } from "./Toolbar";
import { WelcomeScreen } from "./WelcomeScreen";
import { backgroundUpdateStatus, MainWindowDialogs } from "../preferences/MainWindowDialogs";
import { LifecycleActionEvent, SettingsDirtyEvent, SettingsDiscardEvent } from "../preferences/openPreferences";
import { lifecycleNoticeOf } from "../lifecycle/lifecycleNotice";
import { useClipboardWatch } from "../tasks/useClipboardWatch";
import { FramePicker } from "../trash/FramePicker";
import { OptimizeDialog } from "../trash/OptimizeDialog";
import { TrashView } from "../trash/TrashView";
import {
  BatchRemarkDialog,
  BatchTypeDialog,
  ExportMovunaDialog,
  ExportTableDialog,
  FileChooserDialog,
  type MarkdownResult,
  MarkdownResultDialog,
  NameLibraryDialog,
  RenameDialog,
  StandaloneDialog,
  TypeOptionsDialog,
} from "./WorkspaceDialogs";

export const FileDropEvent = "movuna-file-drop";

export type WorkspaceTab = "completed" | "tasks" | "trash";

type DialogRequest =
  | { kind: "nameLibrary"; resolve(name: string | null): void }
  | { kind: "chooseFile"; files: MovunaFileCandidate[]; preselectPath?: string; resolve(path: string | null): void }
  | { kind: "standalone"; context: Parameters<FlowDialogs["standaloneChoice"]>[0]; resolve(choice: StandaloneChoice | null): void }
  | { kind: "rename"; current: string }
  | { kind: "exportTable"; submit(keys: string[]): Promise<boolean>; resolve(): void }
  | { kind: "exportMovuna"; count: number; resolve(choice: MovunaExportChoice | null): void }
  | { kind: "markdownResult"; result: MarkdownResult }
  | { kind: "batchType" }
  | { kind: "batchRemark" }
  | { kind: "typeOptions" };

export interface WorkspaceProps {
  confirm?: (question: string) => boolean;
  prompt?: (message: string, initial: string) => string | null;
  alert?: (message: string) => void;
  now?: () => Date;
}

// The window's own prompt, one function for the window's life: the list is handed it and is drawn again
// only when what it is handed changes.
const windowPrompt = (message: string, initial: string) => window.prompt(message, initial);

export function Workspace({
  confirm = (question) => window.confirm(question),
  prompt = windowPrompt,
  alert = (message) => window.alert(message),
  now = () => new Date(),
}: WorkspaceProps) {
  const bridge = useBridge();
  const client = useStateClient();
  const state = useAppState();
  const [busy, setBusy] = useState(false);
  const [status, setStatus] = useState("");
  const [tab, setTab] = useState<WorkspaceTab>("completed");
  const [dialog, setDialog] = useState<DialogRequest | null>(null);
  // Screens of many records at once, opened from the strip and the record list.
  const [batchScreen, setBatchScreen] = useState<{ kind: "optimize" } | { kind: "framePicker"; id: string } | null>(null);
  const [listState, setListState] = useState<ListState>(EmptyListState);
  // The list owns its selection; the 选择 menu asks it to select all or nothing.
  const [selectionRequest, setSelectionRequest] = useState<SelectionRequest | null>(null);
  const requestSelection = (kind: SelectionRequest["kind"]) => setSelectionRequest((last) => ({ kind, serial: (last?.serial ?? 0) + 1 }));
  const [libraryFiles, setLibraryFiles] = useState<MovunaFileCandidate[]>([]);

  // Flows are made once and read the newest values through these.
  const stateRef = useRef<AppState | null>(state);
  stateRef.current = state;
  const listRef = useRef(listState);
  listRef.current = listState;

  // A command's answer is shown by the step that ran it (which may word it its own way); only texts
  // that come with the deltas (background work, start-up notices) go to the status line by themselves.
  const answeredStatus = useRef<string | null>(null);
  const apply = useCallback(
    (next: AppState) => {
      answeredStatus.current = next.statusText;
      client.applyWholeState(next);
    },
    [client],
  );

  const patches = useMemo(
    () =>
      createSettingsPatchChain({
        bridge,
        apply,
        applySaved: (answer) => {
          answeredStatus.current = answer.statusText;
          client.applyAnswerKeepingRecords(answer);
        },
        holdSettings: () => client.holdSettings(),
        databasePath: () => stateRef.current?.activeLibrary?.databasePath || undefined,
      }),
    [bridge, apply, client],
  );

  // Whether the preferences window holds unsaved edits, as it last said.
  const preferencesDirty = useRef(false);
  useEffect(
    () =>
      bridge.listen(SettingsDirtyEvent, (payload) => {
        preferencesDirty.current = (payload as { dirty?: unknown } | null)?.dirty === true;
      }),
    [bridge],
  );

  // Saves the record list holds back for a moment (the sort); switching libraries, closing and
  // reloading send them first.
  const heldSaves = useRef(new Set<() => Promise<void>>());
  const registerPendingSave = useCallback((flush: () => Promise<void>) => {
    heldSaves.current.add(flush);
    return () => void heldSaves.current.delete(flush);
  }, []);
  const flushHeldSaves = useCallback(async () => {
    await Promise.all([...heldSaves.current].map((flush) => flush()));
  }, []);

  const run = useMemo(
    () =>
      createRunner({
        bridge,
        setBusy,
        status: setStatus,
        apply,
        backgroundStatus: backgroundUpdateStatus,
      }),
    [bridge, apply],
  );

  const flows = useMemo(() => {
    const ask = <T,>(make: (resolve: (value: T) => void) => DialogRequest) =>
      new Promise<T>((resolve) =>
        setDialog(
          make((value) => {
            setDialog(null);
            resolve(value);
          }),
        ),
      );
    const dialogs: FlowDialogs = {
      nameLibrary: () => ask((resolve) => ({ kind: "nameLibrary", resolve })),
      chooseFile: (files, preselectPath) => ask((resolve) => ({ kind: "chooseFile", files, preselectPath, resolve })),
      standaloneChoice: (context) => ask((resolve) => ({ kind: "standalone", context, resolve })),
      renameFile: (current) => setDialog({ kind: "rename", current }),
      exportTable: (submit) => ask<void>((resolve) => ({ kind: "exportTable", submit, resolve })),
      exportMovuna: (_label, count) => ask((resolve) => ({ kind: "exportMovuna", count, resolve })),
      markdownResult: (result) => setDialog({ kind: "markdownResult", result }),
    };
    return createLibraryFlows({
      bridge,
      run,
      patches,
      dialogs,
      state: () => stateRef.current,
      status: setStatus,
      confirm,
      prompt,
      alert,
      apply,
      preferencesDirty: () => preferencesDirty.current,
      discardPreferences: () => {
        preferencesDirty.current = false;
        bridge.emit(SettingsDiscardEvent).catch(() => undefined);
      },
      settled: async () => {
        await flushHeldSaves();
        await patches.settled();
      },
      showCompleted: () => setTab("completed"),
      list: () => listRef.current,
      now,
    });
    // The injected questions are fixed for the window's life, so they are not dependencies.
  }, [bridge, run, patches, apply]);

  const stateStatus = state?.statusText ?? "";
  useEffect(() => {
    if (stateStatus !== "" && stateStatus !== answeredStatus.current) setStatus(stateStatus);
  }, [stateStatus]);

  // Until the first delta the page cannot tell whether a library is open.
  useEffect(() => {
    if (state) document.title = windowTitle(state);
  }, [state]);

  useEffect(() => client.listenNotices(setStatus), [client]);

  // The transcript storage job runs on its own after start-up or an open: the status line follows it.
  useEffect(
    () =>
      bridge.listen(StorageProgressEvent, (payload) => {
        const text = storageProgressText(payload);
        if (text !== null) setStatus(text);
      }),
    [bridge],
  );

  useEffect(
    () =>
      bridge.listen(LifecycleActionEvent, (payload) => {
        const notice = lifecycleNoticeOf(payload);
        if (!notice) return;
        setStatus(notice.message);
        if (notice.showTasks) {
          setListState((current) => ({ ...current, selectedIds: [] }));
          setTab("tasks");
        }
      }),
    [bridge],
  );

  useClipboardWatch({
    bridge,
    state,
    apply: (next) => {
      apply(next);
      setStatus(next.statusText);
    },
    say: setStatus,
  });

  const rootPath = state?.activeLibrary?.rootPath ?? "";
  const databasePath = state?.activeLibrary?.databasePath ?? "";
  useEffect(() => {
    let current = true;
    if (rootPath === "") {
      setLibraryFiles([]);
      return;
    }
    bridge
      .invoke("inspect_movuna_files", { path: rootPath })
      .then((files) => current && setLibraryFiles(files))
      .catch(() => current && setLibraryFiles([]));
    return () => {
      current = false;
    };
  }, [bridge, rootPath, databasePath]);

  useEffect(
    () =>
      bridge.listen(FileDropEvent, (payload) => {
        const paths = (payload as { paths?: unknown } | null)?.paths;
        const list = Array.isArray(paths) ? paths.filter((p): p is string => typeof p === "string") : [];
        if (list.length === 0) setStatus(NoDropPathsText);
        else void flows.dropImport(list);
      }),
    [bridge, flows],
  );

  // Closing (hiding) or reloading the window saves the open library, after the sort the list still
  // holds back; a failure has no one to tell.
  useEffect(() => {
    const save = () => {
      const current = stateRef.current;
      if (!current?.activeLibrary || isReadOnlyView(current)) return;
      void flushHeldSaves()
        .then(() => patches.settled())
        .then(() => bridge.invoke("save_video_library", {}))
        .catch(() => undefined);
    };
    const onVisibility = () => {
      if (document.visibilityState === "hidden") save();
    };
    window.addEventListener("beforeunload", save);
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      window.removeEventListener("beforeunload", save);
      document.removeEventListener("visibilitychange", onVisibility);
    };
  }, [bridge, flushHeldSaves, patches]);

  const chooseTab = (next: WorkspaceTab) => {
    // Leaving the list ends multi-select.
    if (next !== "completed") setListState((current) => ({ ...current, selectedIds: [] }));
    setTab(next);
  };

  const patchSettings = useCallback((patch: Record<string, unknown>) => patches.patch(patch), [patches]);
  const openDialog = useCallback((kind: "batchType" | "batchRemark" | "typeOptions") => setDialog({ kind }), []);
  const openFramePicker = useCallback((id: string) => setBatchScreen({ kind: "framePicker", id }), []);
  // After a failed record save the list asks for the library's own copy again.
  const reload = useCallback(async () => {
    apply(await bridge.invoke("load_app_state", {}));
  }, [bridge, apply]);

  // The in-app browser reports to the window while its card is out of sight too; asking for its
  // resources brings a collapsed sidebar back.
  const browser = useBrowserLink({
    bridge,
    libraryRoot: rootPath,
    say: setStatus,
    apply,
    revealPanel: () => {
      if (!stateRef.current?.settings.mainSidebarCollapsed) return;
      void patchSettings({ mainSidebarCollapsed: false }).then((result) => {
        if (!result.ok) setStatus(result.error);
      });
    },
  });

  const dialogs = renderDialog(dialog, setDialog, flows, state, listState, patchSettings, setStatus);

  if (!state) {
    return (
      <main className="loading" aria-busy="true">
        <p>正在读取视频库状态...</p>
      </main>
    );
  }

  const statusLine = (
    <p className="status-line" role="status" data-testid="status-line">
      {status}
    </p>
  );

  if (!state.activeLibrary) {
    return (
      <>
        <WelcomeScreen state={state} busy={busy} flows={flows} />
        {statusLine}
        {dialogs}
        <MainWindowDialogs state={state} status={setStatus} apply={apply} />
      </>
    );
  }

  const readOnly = isReadOnlyView(state);
  const collapsed = state.settings.mainSidebarCollapsed;
  const layout = state.settings.workspaceContentLayoutMode === "horizontal" ? "horizontal" : "vertical";
  const setLayout = (mode: "vertical" | "horizontal") => {
    if (mode === layout) return;
    void patchSettings({ workspaceContentLayoutMode: mode }).then((result) => {
      if (!result.ok) setStatus(result.error);
    });
  };

  return (
    // The window hands a drop's local paths to the page as an event; accepting drops here is what lets
    // one without paths (text, a web address) arrive too, so the user hears why nothing was imported.
    <div className="workspace" onDragOver={(event) => event.preventDefault()} onDrop={(event) => event.preventDefault()}>
      <StatusStrip
        state={state}
        busy={busy}
        readOnly={readOnly}
        flows={flows}
        onOptimise={() => setBatchScreen({ kind: "optimize" })}
      />
      <div className="workspace__bar">
        <nav className="tabs" role="tablist" aria-label="视频库内容">
          {(
            [
              ["completed", "已完成"],
              ["tasks", "任务中心"],
              ["trash", "回收站"],
            ] as const
          ).map(([key, title]) => {
            const count = key === "tasks" ? runningTaskCount(state.downloadTaskHistory) : 0;
            return (
              <button
                key={key}
                type="button"
                role="tab"
                aria-selected={tab === key}
                className={tab === key ? "tabs__tab tabs__tab--active" : "tabs__tab"}
                data-testid={`tab-${key}`}
                onClick={() => chooseTab(key)}
              >
                {title}
                {count > 0 ? <span className="tabs__count">{count}</span> : null}
              </button>
            );
          })}
        </nav>
        <Toolbar
          state={state}
          busy={busy}
          readOnly={readOnly}
          tab={tab}
          listState={listState}
          flows={flows}
          onSelectAll={() => requestSelection("all")}
          onClearSelection={() => requestSelection("none")}
          openDialog={(kind) => setDialog({ kind })}
          layout={collapsed ? { mode: layout, set: setLayout } : null}
        />
      </div>
      <div className={collapsed ? "workspace__body workspace__body--collapsed" : "workspace__body"}>
        {collapsed ? null : (
          <SideCards
            state={state}
            busy={busy}
            readOnly={readOnly}
            flows={flows}
            libraryFiles={libraryFiles}
            hasSelection={listState.selectedIds.length > 0 || listState.currentId !== null}
            layout={{ mode: layout, set: setLayout }}
            browserCard={<BrowserPanel link={browser} />}
          />
        )}
        <section className="workspace__content" aria-label="视频库内容">
          {tab === "completed" ? (
            <RecordsSlot
              state={state}
              bridge={bridge}
              busy={busy}
              readOnly={readOnly}
              run={run}
              apply={apply}
              reload={reload}
              status={setStatus}
              prompt={prompt}
              patchSettings={patchSettings}
              flows={flows}
              openDialog={openDialog}
              openFramePicker={openFramePicker}
              onListStateChange={setListState}
              selectionRequest={selectionRequest}
              registerPendingSave={registerPendingSave}
            />
          ) : tab === "tasks" ? (
            <TaskCenterView state={state} bridge={bridge} busy={busy} readOnly={readOnly} run={run} confirm={confirm} />
          ) : (
            <TrashView
              state={state}
              bridge={bridge}
              busy={busy}
              readOnly={readOnly}
              run={run}
              status={setStatus}
              confirm={confirm}
              reload={reload}
            />
          )}
        </section>
      </div>
      {statusLine}
      {dialogs}
      <MainWindowDialogs state={state} status={setStatus} apply={apply} />
      {browser.preview ? (
        <HomepageSelectionDialog bridge={bridge} preview={browser.preview} onClose={browser.closePreview} apply={apply} say={setStatus} />
      ) : null}
      {batchScreen?.kind === "optimize" ? (
        <OptimizeDialog
          state={state}
          bridge={bridge}
          readOnly={readOnly}
          apply={apply}
          status={setStatus}
          onClose={() => setBatchScreen(null)}
        />
      ) : null}
      {batchScreen?.kind === "framePicker"
        ? (() => {
            const record = state.videos.find((video) => video.id === batchScreen.id);
            return record ? (
              <FramePicker
                record={record}
                bridge={bridge}
                readOnly={readOnly}
                runAction={(label, call) => run(label, call, { rethrow: true })}
                onClose={() => setBatchScreen(null)}
              />
            ) : null;
          })()
        : null}
    </div>
  );
}

function renderDialog(
  dialog: DialogRequest | null,
  setDialog: (next: DialogRequest | null) => void,
  flows: ReturnType<typeof createLibraryFlows>,
  state: AppState | null,
  listState: ListState,
  patchSettings: (patch: Record<string, unknown>) => Promise<{ ok: true } | { ok: false; error: string }>,
  setStatus: (text: string) => void,
) {
  if (!dialog) return null;
  const close = () => setDialog(null);
  switch (dialog.kind) {
    case "nameLibrary":
      return <NameLibraryDialog onCancel={() => dialog.resolve(null)} onCreate={(name) => dialog.resolve(name)} />;
    case "chooseFile":
      return (
        <FileChooserDialog
          files={dialog.files}
          preselectPath={dialog.preselectPath}
          onCancel={() => dialog.resolve(null)}
          onOpen={(path) => dialog.resolve(path)}
        />
      );
    case "standalone":
      return <StandaloneDialog context={dialog.context} onChoose={(choice) => dialog.resolve(choice)} />;
    case "rename":
      return <RenameDialog current={dialog.current} onCancel={close} onSave={(name) => flows.renameFile(name)} />;
    case "exportTable":
      return (
        <ExportTableDialog
          onCancel={() => dialog.resolve()}
          onExport={async (keys) => {
            if (await dialog.submit(keys)) dialog.resolve();
          }}
        />
      );
    case "exportMovuna":
      return (
        <ExportMovunaDialog
          count={dialog.count}
          onCancel={() => dialog.resolve(null)}
          onContinue={(choice) => dialog.resolve(choice)}
        />
      );
    case "markdownResult":
      return (
        <MarkdownResultDialog result={dialog.result} onClose={close} onOpenFolder={(folder) => void flows.openFolder(folder)} />
      );
    case "batchType":
      return (
        <BatchTypeDialog
          count={listState.selectedIds.length}
          options={state?.settings.typeOptions ?? []}
          onCancel={close}
          onSave={(type) => flows.batchType(type)}
        />
      );
    case "batchRemark":
      return <BatchRemarkDialog count={listState.selectedIds.length} onCancel={close} onSave={(remark) => flows.batchRemark(remark)} />;
    case "typeOptions":
      return (
        <TypeOptionsDialog
          options={state?.settings.typeOptions ?? []}
          onCancel={close}
          onSave={async (options) => {
            const result = await patchSettings({ typeOptions: options });
            if (!result.ok) setStatus("类型选项保存失败");
            return result.ok;
          }}
        />
      );
  }
}
