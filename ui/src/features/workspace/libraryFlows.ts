// What each workspace action does, step by step: pickers, questions, the switch guard and the runner.
// React-free: the host supplies the dialogs (as promises), the questions and the status line, so each
// flow reads top to bottom and runs under a fake host in tests.

import type {
  AppState,
  MovunaFileCandidate,
  MovunaOpenContext,
  RecentRepository,
  VideoItem,
} from "../../bridge/generated/commands";
import type { Bridge } from "../../bridge/bridge";
import { failureText, type Runner } from "../../shared/actionRunner";
import {
  copyFileName,
  databaseFileName,
  folderOf,
  isReadOnlyView,
  joinPath,
  lastPathComponent,
  libraryDisplayName,
  type MaterialMode,
  MaterialModePrompt,
  parseMaterialMode,
  samePath,
  tableExportFileName,
} from "./names";
import { type PickHost, pickPaths, splitTypedPaths } from "./pickers";
import type { SettingsPatchChain } from "./settingsPatches";
import { type GuardHost, switchGuard } from "./switchGuard";

export const TableImportProgressEvent = "movuna-table-import-progress";
export const NeedLibraryText = "请先打开或新建一个视频库。";
export const ReadOnlyText = "当前是独立 Movuna 文件只读查看模式，请先转为视频库。";
export const TableReadOnlyText = "当前是只读查看模式，不能导入表格。";
export const NoDropPathsText = "当前拖拽内容未提供本地文件路径";

const MovunaFilter = { name: "Movuna 文件", extensions: ["mvlb", "movunadb"] };
const ImportVideoFilter = { name: "视频文件", extensions: ["mp4", "mov", "m4v", "mkv", "avi", "webm"] };
const RelinkVideoFilter = { name: "视频文件", extensions: ["mp4", "mov", "m4v", "mkv", "avi", "webm", "flv"] };
const TableFilter = { name: "表格文件", extensions: ["csv", "tsv", "html", "htm", "xls"] };
const AppendFilter = {
  name: "Movuna / 表格文件",
  extensions: ["mvlb", "movunadb", "json", "csv", "tsv", "html", "htm", "xls"],
};

// The 31 columns of the table report: key and title.
export const TableColumns: ReadonlyArray<readonly [string, string]> = [
  ["sequence", "文件序号"],
  ["downloadTime", "下载时间"],
  ["duration", "视频时长"],
  ["link", "下载链接"],
  ["videoPath", "本地视频超链接"],
  ["contentType", "类型"],
  ["platform", "平台名称"],
  ["author", "作者昵称"],
  ["publishTime", "发布时间"],
  ["publishText", "发布文案"],
  ["coverPath", "封面图"],
  ["resolution", "视频分辨率"],
  ["fileSize", "文件大小"],
  ["fileName", "文件名称"],
  ["transcriptText", "视频语音识别文稿内容"],
  ["transcriptCharCount", "字数"],
  ["firstFramePath", "视频首帧"],
  ["likeCount", "点赞数"],
  ["commentCount", "评论数"],
  ["shareCount", "分享数"],
  ["favoriteCount", "收藏数"],
  ["playCount", "播放量"],
  ["remark", "备注"],
  ...Array.from({ length: 8 }, (_, i) => [`custom${i + 1}`, `备注${i + 2}`] as const),
];

export type ImageExportMode = "original" | "compressed" | "none";

export interface MovunaExportChoice {
  includeSpeechTranscripts: boolean;
  includeOcrTranscripts: boolean;
  includeCreativeTranscripts: boolean;
  coverMode: ImageExportMode;
  firstFrameMode: ImageExportMode;
  includeTaskCenterHistory: boolean;
}

export type StandaloneChoice = "view" | "convert" | "relinkConvert";

// What the record list shares with the menus: the selection, the current record and the records that
// pass the search and the filters, in library order. Empty until the record list fills it.
export interface ListState {
  selectedIds: string[];
  currentId: string | null;
  filteredIds: string[];
}

export const EmptyListState: ListState = { selectedIds: [], currentId: null, filteredIds: [] };

export interface FlowDialogs {
  nameLibrary(): Promise<string | null>;
  chooseFile(files: MovunaFileCandidate[], preselectPath?: string): Promise<string | null>;
  standaloneChoice(context: MovunaOpenContext): Promise<StandaloneChoice | null>;
  renameFile(current: string): void;
  // The column dialog stays open while `submit` picks the file and writes the table; it closes when
  // `submit` answers true (the table was written) or when the user cancels. Resolves once it is closed.
  exportTable(submit: (keys: string[]) => Promise<boolean>): Promise<void>;
  exportMovuna(label: string, count: number): Promise<MovunaExportChoice | null>;
  markdownResult(result: { ok: number; failed: number; folder: string; error: string }): void;
}

export interface FlowHost extends PickHost, GuardHost {
  bridge: Bridge;
  run: Runner;
  patches: SettingsPatchChain;
  alert(message: string): void;
  prompt(message: string, initial: string): string | null;
  dialogs: FlowDialogs;
  showCompleted(): void;
  list(): ListState;
  now(): Date;
}

function statusOf(state: AppState | undefined, fallback: string): string {
  return state && state.statusText.trim() !== "" ? state.statusText : fallback;
}

export function createLibraryFlows(host: FlowHost) {
  const { bridge, run } = host;
  // Library opening requests: only the newest applies what it found.
  let openRequest = 0;

  const activeRoot = () => host.state()?.activeLibrary?.rootPath || undefined;

  // null: refused (the reason is on the status line).
  function writableLibrary(readOnlyText = ReadOnlyText): AppState | null {
    const state = host.state();
    if (!state?.activeLibrary) {
      host.status(NeedLibraryText);
      return null;
    }
    if (isReadOnlyView(state)) {
      host.status(readOnlyText);
      return null;
    }
    return state;
  }

  function askMaterialMode(): MaterialMode | null {
    const mode = parseMaterialMode(host.prompt(MaterialModePrompt, "link"));
    if (!mode) host.alert("请输入 link、copy 或 move。");
    return mode;
  }

  // Records of the state that have a video but no first frame get one; says how that went.
  async function completeFirstFrames(label: string, state: AppState | undefined) {
    if (!state) return;
    const ids = state.videos.filter((v) => (v.downloadedVideoPath ?? "").trim() !== "" && (v.videoFirstFramePath ?? "").trim() === "").map((v) => v.id);
    if (ids.length === 0) return;
    try {
      const next = await bridge.invoke("regenerate_video_first_frames", { ids });
      host.apply(next);
      const byId = new Map<string, VideoItem>(next.videos.map((v) => [v.id, v]));
      const ok = ids.filter((id) => (byId.get(id)?.videoFirstFramePath ?? "").trim() !== "").length;
      host.status(`${label}后自动补全视频首帧：成功 ${ok}，失败 ${ids.length - ok}`);
    } catch (error: unknown) {
      host.status(`${label}成功；自动补全视频首帧失败：${failureText(error)}`);
    }
  }

  async function folderRelink(ids?: string[]) {
    if (!writableLibrary()) return;
    const label = ids && ids.length > 0 ? "重新链接选中视频" : "重新链接缺失素材";
    const picked = await pickPaths(host, { kind: "folder", title: "选择包含视频素材的文件夹", label: "重新链接缺失素材", defaultPath: activeRoot() });
    if (!picked) return;
    const mode = askMaterialMode();
    if (!mode) return;
    const state = await run(label, () =>
      bridge.invoke("relink_missing_videos_from_folder", {
        materialDir: picked[0],
        copyIntoRepository: mode === "copy",
        moveIntoRepository: mode === "move",
        ...(ids && ids.length > 0 ? { ids } : {}),
      }),
    );
    await completeFirstFrames(label, state);
  }

  async function missingVideoPrompt(context: MovunaOpenContext | null) {
    if (!context || context.isInsideKnownRepository || context.missingVideoCount === 0) return;
    const question = `当前视频库有 ${context.missingVideoCount} 个视频未链接。\n\n选择“确定”重新链接视频素材；选择“取消”可暂不链接并继续查看数据。`;
    if (host.confirm(question)) await folderRelink();
  }

  async function inspectContext(path: string): Promise<MovunaOpenContext | null> {
    try {
      return await bridge.invoke("inspect_movuna_open_context", { path });
    } catch {
      return null;
    }
  }

  // Chooser "打开" and the side card's "切换".
  async function switchFile(path: string) {
    const mine = ++openRequest;
    host.status("正在检查 Movuna 文件...");
    if (!(await switchGuard(host, "切换 Movuna 文件"))) return;
    const context = await inspectContext(path);
    if (mine !== openRequest) return;
    const state = await run("打开 Movuna 文件", () => bridge.invoke("open_video_library", { path }));
    if (state) await missingVideoPrompt(context);
  }

  async function createLibrary() {
    const picked = await pickPaths(host, { kind: "folder", title: "选择视频库要存放的位置", label: "选择视频库位置", defaultPath: activeRoot() ? folderOf(activeRoot()!) : undefined });
    if (!picked) return;
    const name = await host.dialogs.nameLibrary();
    if (name === null || name.trim() === "") return;
    if (!(await switchGuard(host, "新建视频库"))) return;
    const state = await run("新建视频库", () => bridge.invoke("create_video_library", { parentDir: picked[0], name: name.trim() }));
    if (state) host.showCompleted();
  }

  async function openLibraryFolder() {
    const picked = await pickPaths(host, { kind: "folder", title: "打开视频库文件夹", defaultPath: activeRoot() });
    if (!picked) return;
    const folder = picked[0];
    const mine = ++openRequest;
    host.status("正在检查视频库...");
    let files: MovunaFileCandidate[];
    try {
      files = await bridge.invoke("inspect_movuna_files", { path: folder });
    } catch {
      if (mine !== openRequest) return;
      if (!(await switchGuard(host, "切换视频库"))) return;
      await run("打开视频库", () => bridge.invoke("open_video_library", { path: folder }));
      return;
    }
    if (mine !== openRequest) return;
    if (files.length === 0) {
      if (!host.confirm("当前文件夹还没有 Movuna 文件。是否在这个文件夹中新建并打开一个空白视频库？")) {
        host.status("已取消新建视频库");
        return;
      }
      if (!(await switchGuard(host, "新建并打开视频库"))) return;
      await run("新建并打开视频库", () => bridge.invoke("create_video_library_in_folder", { folderPath: folder }));
      return;
    }
    if (files.length > 1) {
      const chosen = await host.dialogs.chooseFile(files);
      if (chosen !== null && mine === openRequest) await switchFile(chosen);
      return;
    }
    const file = files[0].path;
    const context = await inspectContext(file);
    if (mine !== openRequest) return;
    if (!(await switchGuard(host, "切换视频库"))) return;
    const state = await run("打开视频库", () => bridge.invoke("open_video_library", { path: file }));
    if (state) await missingVideoPrompt(context);
  }

  async function convertStandalone(context: MovunaOpenContext, relink: boolean) {
    const target = await pickPaths(host, { kind: "folder", title: "选择要转入的视频库文件夹", label: "选择视频库文件夹" });
    if (!target) return;
    let material: string | undefined;
    let mode: MaterialMode = "link";
    if (relink) {
      const picked = await pickPaths(host, { kind: "folder", title: "选择包含视频素材的文件夹", label: "选择素材文件夹" });
      if (!picked) return;
      const answer = askMaterialMode();
      if (!answer) return;
      material = picked[0];
      mode = answer;
    }
    if (!(await switchGuard(host, "转换并切换视频库"))) return;
    const label = relink ? "重新链接并转为视频库" : "转为视频库";
    const state = await run(label, () =>
      bridge.invoke("convert_standalone_movuna_to_library", {
        databasePath: context.path,
        targetRoot: target[0],
        ...(material ? { relinkMaterialDir: material } : {}),
        copyIntoRepository: mode === "copy",
        moveIntoRepository: mode === "move",
      }),
    );
    if (relink) await completeFirstFrames("独立 Movuna 文件重链", state);
  }

  async function openLibraryFile() {
    const picked = await pickPaths(host, { kind: "file", title: "打开 Movuna 文件", filters: [MovunaFilter], defaultPath: activeRoot() });
    if (!picked) return;
    const path = picked[0];
    const mine = ++openRequest;
    host.status("正在检查 Movuna 文件...");
    let context: MovunaOpenContext;
    try {
      context = await bridge.invoke("inspect_movuna_open_context", { path });
    } catch (error: unknown) {
      if (mine === openRequest) host.status(failureText(error));
      return;
    }
    if (mine !== openRequest) return;
    if (context.isInsideKnownRepository || context.suggestedMode === "repository") {
      if (!(await switchGuard(host, "切换 Movuna 文件"))) return;
      const state = await run("打开 Movuna 文件", () => bridge.invoke("open_video_library", { path }));
      if (state) await missingVideoPrompt(context);
      return;
    }
    const choice = await host.dialogs.standaloneChoice(context);
    if (choice === "view") {
      if (!(await switchGuard(host, "只读打开 Movuna 文件"))) return;
      await run("只读打开 Movuna 文件", () => bridge.invoke("open_standalone_movuna_read_only", { path }));
    } else if (choice !== null) {
      await convertStandalone(context, choice === "relinkConvert");
    }
  }

  async function openRecent(entry: RecentRepository) {
    const name = entry.displayName || lastPathComponent(entry.rootPath) || "Movuna视频库";
    if (!(await switchGuard(host, "切换最近视频库"))) return;
    const mine = ++openRequest;
    const path = entry.databasePath || entry.rootPath;
    let failure: unknown = null;
    const state = await run(
      `打开最近视频库：${name}`,
      () => bridge.invoke("open_video_library", { path }),
      { rethrow: true },
    ).catch((error: unknown) => {
      failure = error;
      return undefined;
    });
    if (mine !== openRequest) return;
    if (state) {
      host.status(statusOf(state, `已打开视频库：${name}`));
      const opened = state.activeLibrary?.databasePath || path;
      await missingVideoPrompt(await inspectContext(opened));
      return;
    }
    const error = failureText(failure);
    if (error.includes("多个 Movuna 文件") && entry.rootPath) {
      let files: MovunaFileCandidate[] = [];
      try {
        files = await bridge.invoke("inspect_movuna_files", { path: entry.rootPath });
      } catch {
        files = [];
      }
      if (files.length > 1) {
        host.status("请选择要打开的 Movuna 文件");
        const chosen = await host.dialogs.chooseFile(files, entry.databasePath);
        if (chosen !== null) await switchFile(chosen);
        return;
      }
    }
    host.status(error);
    if (host.confirm(`最近视频库打开失败：${error}\n\n路径可能已经失效。是否从最近列表移除“${name}”？`)) {
      try {
        host.apply(await bridge.invoke("remove_recent_repository", { databasePath: entry.databasePath }));
        host.status(`已移除失效最近视频库：${name}`);
      } catch (removeError: unknown) {
        host.status(failureText(removeError));
      }
    }
  }

  async function removeRecent(entry: RecentRepository) {
    await run("移除最近视频库", () => bridge.invoke("remove_recent_repository", { databasePath: entry.databasePath }));
  }

  async function newMovunaFile() {
    const state = writableLibrary();
    if (!state) return;
    if (!(await switchGuard(host, "新建 Movuna 文件"))) return;
    const answer = host.prompt(`在“${libraryDisplayName(state)}”中创建一个空白 Movuna 文件。请输入文件名：`, "新建 Movuna 文件");
    if (answer === null) return;
    if (answer.trim() === "") {
      host.status("Movuna 文件名不能为空");
      return;
    }
    await run("新建 Movuna 文件", () => bridge.invoke("create_movuna_file_in_active_library", { fileName: answer.trim() }));
  }

  async function importPaths(label: string, paths: string[]) {
    const clean = splitTypedPaths(paths.join(";"));
    if (clean.length === 0) {
      host.status(NoDropPathsText);
      return;
    }
    const state = await run(label, () => bridge.invoke("import_local_videos", { paths: clean }));
    if (state) host.showCompleted();
  }

  async function importLocalVideos() {
    if (!writableLibrary()) return;
    const picked = await pickPaths(host, { kind: "files", title: "导入本地视频", filters: [ImportVideoFilter], defaultPath: activeRoot() });
    if (picked) await importPaths("导入本地视频", picked);
  }

  async function dropImport(paths: readonly string[]) {
    if (!writableLibrary()) return;
    await importPaths("拖拽导入本地视频", [...paths]);
  }

  async function scanLibrary() {
    if (!writableLibrary()) return;
    const state = await run("扫描视频库", () => bridge.invoke("scan_video_library", {}));
    if (state) host.showCompleted();
  }

  // A row's own "重链" (and its context menu) names its record; the side card's button relinks the
  // record the list has chosen.
  async function singleRelink(recordId?: string) {
    if (!writableLibrary()) return;
    const { selectedIds, currentId } = host.list();
    const id = recordId ?? currentId ?? selectedIds[0];
    if (!id) {
      host.status("请先在已完成列表选择一个视频");
      return;
    }
    const picked = await pickPaths(host, { kind: "file", title: "重新定位本地视频文件", filters: [RelinkVideoFilter], defaultPath: activeRoot() });
    if (!picked) return;
    const mode = askMaterialMode();
    if (!mode) return;
    const state = await run("重新定位视频", () =>
      bridge.invoke("relink_video_file", { id, sourcePath: picked[0].trim(), materialMode: mode }),
    );
    await completeFirstFrames("重新定位视频", state);
  }

  async function tableImport() {
    if (!writableLibrary(TableReadOnlyText)) return;
    const picked = await pickPaths(host, { kind: "file", title: "导入表格", filters: [TableFilter], defaultPath: activeRoot() });
    if (!picked) return;
    const path = picked[0];
    let preview: Record<string, unknown>;
    try {
      preview = await bridge.invoke("preview_table_import", { path });
    } catch (error: unknown) {
      host.status(failureText(error));
      return;
    }
    const value = (key: string) => String(preview[key] ?? 0);
    const summary = [
      `表格：${String(preview.fileName ?? lastPathComponent(path))}`,
      `总行数：${value("totalRows")}`,
      `可导入：${value("validRows")}`,
      `疑似重复：${value("duplicateRows")}`,
      `无效行：${value("invalidRows")}`,
      "",
      "是否继续导入？",
    ].join("\n");
    if (!host.confirm(summary)) return;
    const copyVideosIntoRepository = host.confirm("是否把表格中的本地视频复制到当前视频库的“视频下载与文稿”？");
    const copyCoversIntoRepository = host.confirm("是否把表格中的封面图复制到当前视频库的“封面图”？");
    const copyTranscriptsIntoRepository = host.confirm("是否把表格中的文稿文件复制到当前视频库？");
    // A large table takes a while: the back end tells how far the rows are.
    const stopProgress = bridge.listen(TableImportProgressEvent, (payload) => {
      const { done, total } = (payload ?? {}) as { done?: unknown; total?: unknown };
      if (typeof done === "number" && typeof total === "number") host.status(`正在导入表格：${done} / ${total} 行`);
    });
    try {
      await run("导入表格", () =>
        bridge.invoke("import_table_to_active_library", {
          path,
          copyVideosIntoRepository,
          copyCoversIntoRepository,
          copyTranscriptsIntoRepository,
        }),
      );
    } finally {
      stopProgress();
    }
  }

  async function appendFile() {
    if (!writableLibrary()) return;
    const picked = await pickPaths(host, { kind: "file", title: "从 Movuna 文件追加", filters: [AppendFilter], defaultPath: activeRoot() });
    if (!picked) return;
    const path = picked[0];
    const question = `将把“${lastPathComponent(path)}”追加到当前视频库，不会清空现有记录。\n\n将按规范化链接、文件名＋时长或文件大小等信息跳过重复项，并报告成功、重复和失败数量。是否继续？`;
    if (!host.confirm(question)) return;
    await run("从 Movuna 文件追加", () => bridge.invoke("append_movuna_file_to_active_library", { path }));
  }

  async function save(label = "保存当前 Movuna 文件") {
    if (!writableLibrary()) return;
    await run(label, () => bridge.invoke("save_video_library", {}));
  }

  async function saveCopy() {
    const state = host.state();
    if (!state?.activeLibrary) {
      host.status(NeedLibraryText);
      return;
    }
    const databasePath = state.activeLibrary.databasePath;
    const picked = await pickPaths(host, {
      kind: "save",
      title: "导出当前 Movuna 副本",
      filters: [MovunaFilter],
      defaultPath: joinPath(folderOf(databasePath), copyFileName(databasePath, host.now())),
    });
    if (!picked) return;
    await run("导出当前 Movuna 副本", () => bridge.invoke("save_video_library_copy", { targetPath: picked[0] }));
  }

  function openRename() {
    if (!writableLibrary()) return;
    host.dialogs.renameFile(databaseFileName(host.state()) || "当前视频库.mvlb");
  }

  // From the rename dialog; true when the dialog may close.
  async function renameFile(name: string): Promise<boolean> {
    if (name.trim() === "") {
      host.status("文件名不能为空");
      return false;
    }
    const state = await run("重命名 Movuna 文件", () => bridge.invoke("rename_active_database_file", { newFileName: name.trim() }));
    return state !== undefined;
  }

  async function restoreAutoNaming() {
    const state = writableLibrary();
    if (!state) return;
    await run("恢复 Movuna 文件自动命名", async () => {
      const result = await host.patches.patch({
        activeMovunaFileAutoNameEnabled: true,
        activeMovunaFileManualName: false,
        activeMovunaFileCreationDateText: state.settings.activeMovunaFileCreationDateText,
      });
      if (!result.ok) throw result.error;
      return bridge.invoke("save_video_library", {});
    });
  }

  // "新增类型…" in a record's type editor: a non-blank answer joins the type options (once) and becomes
  // that record's type.
  async function addTypeToRecord(id: string) {
    const state = writableLibrary();
    if (!state) return;
    const type = host.prompt("新增类型", "")?.trim() ?? "";
    if (type === "") return;
    const options = (state.settings.typeOptions ?? []).filter((option): option is string => typeof option === "string");
    if (!options.includes(type)) {
      const result = await host.patches.patch({ typeOptions: [...options, type] });
      if (!result.ok) {
        host.status("类型选项保存失败");
        return;
      }
    }
    await run("新增类型", () => bridge.invoke("update_video_item", { id, contentType: type }));
  }

  async function exportTable() {
    if (!host.state()?.activeLibrary) {
      host.status(NeedLibraryText);
      return;
    }
    await host.dialogs.exportTable(async (keys) => {
      const ids = host.list().filteredIds;
      if (ids.length === 0) {
        host.status("当前筛选结果没有可导出的记录");
        return false;
      }
      const picked = await pickPaths(host, {
        kind: "save",
        title: "导出表格",
        filters: [{ name: "Excel HTML 表格", extensions: ["xls"] }],
        defaultPath: joinPath(activeRoot() ?? "", tableExportFileName(host.now())),
      });
      if (!picked) return false;
      const columnKeys = keys.length > 0 ? keys : TableColumns.map(([key]) => key);
      let done = false;
      await run("导出表格", async () => {
        await bridge.invoke("export_completed_table_report", { targetPath: picked[0], ids, columnKeys });
        done = true;
        return null;
      });
      if (done) host.status(`表格已导出：${picked[0]}`);
      return done;
    });
  }

  async function exportMarkdown() {
    const state = host.state();
    if (!state?.activeLibrary) {
      host.status(NeedLibraryText);
      return;
    }
    const { selectedIds, currentId } = host.list();
    const ids = selectedIds.length > 0 ? selectedIds : currentId ? [currentId] : [];
    const scope = ids.length > 0 ? "selected" : "all";
    const count = scope === "all" ? state.videos.length : ids.length;
    const settings = state.settings;
    const folder =
      settings.markdownExportFolderPath.trim() ||
      settings.markdownExportDir.trim() ||
      joinPath(state.activeLibrary.rootPath, "Markdown");
    let error = "";
    const next = await run(
      "导出 Markdown",
      () => bridge.invoke("export_markdown_records", { scope, ...(ids.length > 0 ? { ids } : {}) }),
      { rethrow: true },
    ).catch((failure: unknown) => {
      error = failureText(failure);
      return undefined;
    });
    if (next) host.status(statusOf(next, "Markdown 导出完成"));
    host.dialogs.markdownResult({
      ok: next ? count : 0,
      failed: next ? 0 : Math.max(count, 1),
      folder,
      error,
    });
  }

  async function openFolder(path: string) {
    try {
      await bridge.invoke("open_path_in_explorer", { path, selectFile: false });
    } catch (error: unknown) {
      host.status(failureText(error));
    }
  }

  async function exportMovuna(which: "selected" | "filtered") {
    const state = host.state();
    if (!state?.activeLibrary) {
      host.status(NeedLibraryText);
      return;
    }
    const label = which === "selected" ? "导出选中为 Movuna 文件" : "导出筛选结果为 Movuna 文件";
    const ids = which === "selected" ? host.list().selectedIds : host.list().filteredIds;
    if (ids.length === 0) {
      host.status(`当前没有可${label}的记录`);
      return;
    }
    const choice = await host.dialogs.exportMovuna(label, ids.length);
    if (!choice) return;
    const base = state.activeLibrary ? libraryDisplayName(state) : "Movuna";
    const picked = await pickPaths(host, {
      kind: "save",
      title: label,
      filters: [{ name: "Movuna 文件", extensions: ["mvlb"] }],
      defaultPath: joinPath(activeRoot() ?? "", `${base}-${ids.length}项.mvlb`),
    });
    if (!picked) return;
    await run(label, async () => {
      await bridge.invoke("export_videos_to_movuna_file", { targetPath: picked[0], ids, options: { ...choice } });
      return bridge.invoke("load_app_state", {});
    });
  }

  async function packageLibrary() {
    if (!host.state()?.activeLibrary) {
      host.status(NeedLibraryText);
      return;
    }
    const { selectedIds, filteredIds } = host.list();
    const ids = selectedIds.length > 0 ? selectedIds : filteredIds;
    if (ids.length === 0) return;
    let preflight: Record<string, unknown>;
    try {
      preflight = await bridge.invoke("inspect_complete_video_library_package", { ids });
    } catch (error: unknown) {
      host.status(failureText(error));
      return;
    }
    const count = (key: string) => Number(preflight[key] ?? 0);
    const subtitles = count("missingSrtAssetCount");
    const attachments = count("missingAttachmentAssetCount");
    if (subtitles > 0 || attachments > 0) {
      host.alert(
        ["完整打包已停止：", `缺失或不安全的字幕 ${subtitles} 个`, `缺失或不安全的附件 ${attachments} 个`, "", "请恢复文件或取消关联后重试。"].join("\n"),
      );
      return;
    }
    const videos = count("missingVideoCount");
    const transcripts = count("missingTranscriptAssetCount");
    const covers = count("missingCoverAssetCount");
    if (videos > 0 || transcripts > 0 || covers > 0) {
      const names = Array.isArray(preflight.missingVideoNames) ? preflight.missingVideoNames.map(String).slice(0, 5) : [];
      const lines = ["打包前检查发现：", `缺失视频 ${videos} 个`, `缺失文稿 ${transcripts} 个`, `缺失封面 ${covers} 个`];
      if (names.length > 0) lines.push("", "缺失视频示例：", ...names);
      lines.push("", "继续后会生成“部分打包”及打包报告，不能视为完整视频库。是否继续？");
      if (!host.confirm(lines.join("\n"))) return;
    }
    const picked = await pickPaths(host, { kind: "folder", title: "选择完整视频库打包目录", label: "打包完整视频库", defaultPath: activeRoot() });
    if (!picked) return;
    await run("打包完整视频库", () => bridge.invoke("package_complete_video_library", { targetDir: picked[0], ids }));
  }

  async function clearAll() {
    const state = writableLibrary("当前是独立 Movuna 文件只读查看模式，不能清空下载记录。");
    if (!state) return;
    if (state.videos.length === 0) {
      host.status("当前没有可清空的下载记录");
      return;
    }
    const question = `将清空当前视频库中的 ${state.videos.length} 条下载记录。清空前会生成应急 .mvlb 备份和客户端自动备份，本地视频、文稿及附件不会删除。是否继续？`;
    if (!host.confirm(question)) return;
    await run("清空所有下载记录", () => bridge.invoke("clear_all_completed_records_with_backup", { deleteLocalFiles: false }));
  }

  async function undoClear() {
    if (!writableLibrary("当前是独立 Movuna 文件只读查看模式，不能恢复清空记录。")) return;
    if (!host.confirm("将从最近一次“清空所有下载记录”前的应急备份恢复当前视频库，是否继续？")) return;
    await run("撤销上次清空", () => bridge.invoke("restore_last_cleared_records", {}));
  }

  // From the batch dialogs; true when the dialog may close.
  async function batchType(type: string | null): Promise<boolean> {
    const ids = host.list().selectedIds;
    if (ids.length === 0 || type === null) {
      host.status("请先选择记录并指定类型");
      return false;
    }
    if (!writableLibrary()) return false;
    const label = type === "" ? "批量清空类型" : "批量修改类型";
    return (await run(label, () => bridge.invoke("batch_update_video_fields", { ids, contentType: type }))) !== undefined;
  }

  async function batchRemark(remark: string): Promise<boolean> {
    const ids = host.list().selectedIds;
    if (ids.length === 0) {
      host.status("请先选择要批量备注的记录");
      return false;
    }
    if (!writableLibrary()) return false;
    return (await run("批量备注", () => bridge.invoke("batch_update_video_fields", { ids, remark: remark.trim() }))) !== undefined;
  }

  async function openInExplorer() {
    const root = activeRoot();
    if (!root) {
      host.status(NeedLibraryText);
      return;
    }
    await openFolder(root);
  }

  return {
    createLibrary,
    openLibraryFolder,
    openLibraryFile,
    openRecent,
    removeRecent,
    switchFile,
    newMovunaFile,
    importLocalVideos,
    dropImport,
    scanLibrary,
    singleRelink,
    folderRelink,
    tableImport,
    appendFile,
    save,
    saveCopy,
    openRename,
    renameFile,
    restoreAutoNaming,
    addTypeToRecord,
    exportTable,
    exportMarkdown,
    exportMovuna,
    packageLibrary,
    clearAll,
    undoClear,
    batchType,
    batchRemark,
    openInExplorer,
    openFolder,
  };
}

export type LibraryFlows = ReturnType<typeof createLibraryFlows>;

// Recent libraries of the side card: at most 8, one per root (or database path).
export function distinctRecent(entries: readonly RecentRepository[]): RecentRepository[] {
  const seen = new Set<string>();
  const out: RecentRepository[] = [];
  for (const entry of entries) {
    const key = (entry.rootPath || entry.databasePath).replace(/\//g, "\\").trim().toLowerCase();
    if (seen.has(key)) continue;
    seen.add(key);
    out.push(entry);
    if (out.length === 8) break;
  }
  return out;
}

export { samePath };
