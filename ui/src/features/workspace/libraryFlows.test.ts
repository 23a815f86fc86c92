// @vitest-environment node
import { describe, expect, it } from "vitest";
import type { AppState, MovunaOpenContext, RecentRepository } from "../../bridge/generated/commands";
import { deferred, fakeBridge, type Handler, makeLibraryState, makeState } from "../../testing/fakeBridge";
import { createRunner } from "../../shared/actionRunner";
import { createLibraryFlows, EmptyListState, type FlowDialogs, type ListState, NeedLibraryText, NoDropPathsText, ReadOnlyText, TableImportProgressEvent } from "./libraryFlows";
import { createSettingsPatchChain } from "./settingsPatches";

interface Options {
  state?: AppState;
  handlers?: Record<string, Handler>;
  confirms?: boolean[];
  prompts?: Array<string | null>;
  dialogs?: Partial<FlowDialogs>;
  list?: ListState;
}

function setup(options: Options = {}) {
  const fake = fakeBridge({ notify_action: null, ...options.handlers });
  let state: AppState = options.state ?? makeState();
  const lines: string[] = [];
  const questions: string[] = [];
  const promptsSeen: string[] = [];
  const alerts: string[] = [];
  const confirms = [...(options.confirms ?? [])];
  const prompts = [...(options.prompts ?? [])];
  const apply = (next: AppState) => {
    state = next;
  };
  let shownCompleted = 0;
  const patches = createSettingsPatchChain({
    bridge: fake.bridge,
    apply,
    applySaved: (answer) => apply({ ...answer, videos: state.videos }),
    holdSettings: () => () => undefined,
    databasePath: () => undefined,
  });
  const flows = createLibraryFlows({
    bridge: fake.bridge,
    run: createRunner({ bridge: fake.bridge, setBusy: () => undefined, status: (t) => lines.push(t), apply }),
    patches,
    dialogs: {
      nameLibrary: async () => "甲库",
      chooseFile: async () => null,
      standaloneChoice: async () => null,
      renameFile: () => undefined,
      exportTable: async () => undefined,
      exportMovuna: async () => null,
      markdownResult: () => undefined,
      ...options.dialogs,
    },
    state: () => state,
    status: (t) => lines.push(t),
    confirm: (q) => {
      questions.push(q);
      return confirms.shift() ?? false;
    },
    prompt: (message) => {
      promptsSeen.push(message);
      return prompts.length > 0 ? (prompts.shift() as string | null) : null;
    },
    alert: (message) => alerts.push(message),
    apply,
    preferencesDirty: () => false,
    discardPreferences: () => undefined,
    settled: () => patches.settled(),
    showCompleted: () => {
      shownCompleted += 1;
    },
    list: () => options.list ?? EmptyListState,
    now: () => new Date(Date.UTC(2025, 0, 1)),
  });
  return { flows, fake, lines, questions, promptsSeen, alerts, state: () => state, shownCompleted: () => shownCompleted };
}

const recent = (name: string): RecentRepository =>
  ({ id: `id-${name}`, displayName: name, rootPath: `/gone/${name}`, databasePath: `/gone/${name}/${name}.mvlb`, openedAt: "" }) as RecentRepository;

const context = (overrides: Partial<MovunaOpenContext>): MovunaOpenContext =>
  ({
    path: "/x/a.mvlb",
    fileName: "a.mvlb",
    rootPath: "/x",
    isDatabaseFile: true,
    isInsideKnownRepository: false,
    totalCount: 3,
    linkedVideoCount: 3,
    missingVideoCount: 0,
    suggestedMode: "repository",
    message: "",
    ...overrides,
  }) as MovunaOpenContext;

describe("create a library", () => {
  it("picks the place, asks the name and creates it", async () => {
    const created = makeLibraryState({ statusText: "已创建视频库：甲库" });
    const s = setup({ handlers: { "plugin:dialog|open": "/data", create_video_library: created } });
    await s.flows.createLibrary();
    expect(s.fake.callsOf("create_video_library")).toEqual([{ parentDir: "/data", name: "甲库" }]);
    expect(s.lines).toEqual(["选择视频库位置...", "新建视频库...", "已创建视频库：甲库"]);
    expect(s.state().activeLibrary?.displayName).toBe("甲库");
    expect(s.shownCompleted()).toBe(1);
  });

  it("stops when the picker is cancelled", async () => {
    const s = setup({ handlers: { "plugin:dialog|open": null } });
    await s.flows.createLibrary();
    expect(s.lines).toEqual(["选择视频库位置...", "已取消：选择视频库位置"]);
    expect(s.fake.callsOf("create_video_library")).toEqual([]);
  });
});

describe("open a recent library", () => {
  const failing = { open_video_library: () => Promise.reject("视频库不存在：/gone/旧库/旧库.mvlb") };

  it("keeps a failed entry when the user declines", async () => {
    const s = setup({ state: makeState({ recentRepositories: [recent("旧库")] }), handlers: failing, confirms: [false] });
    await s.flows.openRecent(recent("旧库"));
    expect(s.questions).toEqual([
      "最近视频库打开失败：视频库不存在：/gone/旧库/旧库.mvlb\n\n路径可能已经失效。是否从最近列表移除“旧库”？",
    ]);
    expect(s.fake.callsOf("remove_recent_repository")).toEqual([]);
    expect(s.lines.slice(-1)[0]).toBe("视频库不存在：/gone/旧库/旧库.mvlb");
  });

  it("removes a failed entry when the user accepts", async () => {
    const s = setup({
      handlers: { ...failing, remove_recent_repository: makeState({ statusText: "已移除" }) },
      confirms: [true],
    });
    await s.flows.openRecent(recent("旧库"));
    expect(s.fake.callsOf("remove_recent_repository")).toEqual([{ databasePath: "/gone/旧库/旧库.mvlb" }]);
    expect(s.lines.slice(-1)[0]).toBe("已移除失效最近视频库：旧库");
  });

  it("shows the opened library and offers to relink its missing videos", async () => {
    const s = setup({
      handlers: {
        open_video_library: makeLibraryState({ statusText: "" }),
        inspect_movuna_open_context: context({ missingVideoCount: 4, suggestedMode: "standaloneNeedsChoice" }),
      },
      confirms: [false],
    });
    await s.flows.openRecent(recent("甲库"));
    expect(s.lines).toContain("已打开视频库：甲库");
    expect(s.questions).toEqual([
      "当前视频库有 4 个视频未链接。\n\n选择“确定”重新链接视频素材；选择“取消”可暂不链接并继续查看数据。",
    ]);
  });

  it("lets the user choose when the folder holds several library files", async () => {
    let offered: unknown[] = [];
    const files = [
      { path: "/gone/甲库/甲库.mvlb", fileName: "甲库.mvlb", modifiedTime: null, videoCount: 3 },
      { path: "/gone/甲库/乙.mvlb", fileName: "乙.mvlb", modifiedTime: null, videoCount: null },
    ];
    const s = setup({
      handlers: {
        open_video_library: () => Promise.reject("该文件夹中有多个 Movuna 文件，请选择要打开的文件"),
        inspect_movuna_files: files,
      },
      dialogs: {
        chooseFile: async (list, preselect) => {
          offered = [list.length, preselect];
          return null;
        },
      },
    });
    await s.flows.openRecent(recent("甲库"));
    expect(offered).toEqual([2, "/gone/甲库/甲库.mvlb"]);
    expect(s.lines.slice(-1)[0]).toBe("请选择要打开的 Movuna 文件");
    expect(s.questions).toEqual([]);
  });
});

describe("open a library folder", () => {
  it("offers to create a library in a folder without one", async () => {
    const s = setup({ handlers: { "plugin:dialog|open": "/empty", inspect_movuna_files: [] }, confirms: [false] });
    await s.flows.openLibraryFolder();
    expect(s.questions).toEqual(["当前文件夹还没有 Movuna 文件。是否在这个文件夹中新建并打开一个空白视频库？"]);
    expect(s.lines.slice(-1)[0]).toBe("已取消新建视频库");
  });

  it("opens the folder itself when the inspection is not available", async () => {
    const s = setup({ handlers: { "plugin:dialog|open": "/lib", open_video_library: makeLibraryState({ statusText: "已打开" }) } });
    await s.flows.openLibraryFolder();
    expect(s.fake.callsOf("open_video_library")).toEqual([{ path: "/lib" }]);
    expect(s.lines.slice(-1)[0]).toBe("已打开");
  });

  it("applies only the newest of two open requests", async () => {
    const slow = deferred();
    let asked = 0;
    const s = setup({
      handlers: {
        "plugin:dialog|open": () => (asked++ === 0 ? "/slow" : "/fast"),
        inspect_movuna_files: (args: unknown) => ((args as { path: string }).path === "/slow" ? slow.promise : Promise.reject("x")),
        open_video_library: (args: unknown) => makeLibraryState({ statusText: `已打开 ${(args as { path: string }).path}` }),
      },
    });
    const first = s.flows.openLibraryFolder();
    await new Promise((r) => setTimeout(r, 0));
    await s.flows.openLibraryFolder();
    slow.resolve([{ path: "/slow/a.mvlb", fileName: "a.mvlb", modifiedTime: null, videoCount: 1 }]);
    await first;
    expect(s.fake.callsOf("open_video_library")).toEqual([{ path: "/fast" }]);
  });
});

describe("library files and import", () => {
  it("asks the new file's name; blank is refused, cancel does nothing", async () => {
    const s = setup({
      state: makeLibraryState(),
      prompts: ["  ", null, " 乙 "],
      handlers: { create_movuna_file_in_active_library: makeLibraryState({ statusText: "已新建" }) },
    });
    await s.flows.newMovunaFile();
    expect(s.promptsSeen[0]).toBe("在“甲库”中创建一个空白 Movuna 文件。请输入文件名：");
    expect(s.lines.slice(-1)[0]).toBe("Movuna 文件名不能为空");
    await s.flows.newMovunaFile();
    expect(s.fake.callsOf("create_movuna_file_in_active_library")).toEqual([]);
    await s.flows.newMovunaFile();
    expect(s.fake.callsOf("create_movuna_file_in_active_library")).toEqual([{ fileName: "乙" }]);
  });

  it("shows that importing is not finished and goes on", async () => {
    const s = setup({ state: makeLibraryState(), handlers: { "plugin:dialog|open": ["/v/a.mp4", " /v/a.mp4"] } });
    await s.flows.importLocalVideos();
    expect(s.fake.callsOf("import_local_videos")).toEqual([{ paths: ["/v/a.mp4"] }]);
    expect(s.lines.slice(-1)[0]).toBe("该功能尚未完成：import_local_videos");
  });

  it("imports dropped paths and says when a drop carried none", async () => {
    const s = setup({ state: makeLibraryState(), handlers: { import_local_videos: makeLibraryState({ statusText: "已导入 1 个视频" }) } });
    await s.flows.dropImport([" ", ""]);
    expect(s.lines.slice(-1)[0]).toBe(NoDropPathsText);
    await s.flows.dropImport([" /v/b.mov ", "/v/b.mov"]);
    expect(s.fake.callsOf("import_local_videos")).toEqual([{ paths: ["/v/b.mov"] }]);
    expect(s.lines).toContain("拖拽导入本地视频...");
    expect(s.shownCompleted()).toBe(1);
  });

  it("shows how far a table import is while it runs, and stops listening after it", async () => {
    let send: (event: string, payload: unknown) => void = () => undefined;
    const importing = deferred();
    const s = setup({
      state: makeLibraryState(),
      confirms: [true, false, false, false],
      handlers: {
        "plugin:dialog|open": "/t/rows.csv",
        preview_table_import: { fileName: "rows.csv", totalRows: 30000, validRows: 30000, duplicateRows: 0, invalidRows: 0 },
        import_table_to_active_library: () => importing.promise,
      },
    });
    send = s.fake.send;
    const running = s.flows.tableImport();
    await new Promise((resolve) => setTimeout(resolve, 0));
    send(TableImportProgressEvent, { done: 10000, total: 30000 });
    expect(s.lines.slice(-1)[0]).toBe("正在导入表格：10000 / 30000 行");
    send(TableImportProgressEvent, { done: "x", total: 30000 }); // not numbers: ignored
    expect(s.lines.slice(-1)[0]).toBe("正在导入表格：10000 / 30000 行");
    importing.resolve(makeLibraryState({ statusText: "表格导入完成" }));
    await running;
    const shown = s.lines.length;
    send(TableImportProgressEvent, { done: 30000, total: 30000 });
    expect(s.lines.length).toBe(shown);
  });

  it("refuses changes without a library and in the read-only view", async () => {
    const none = setup();
    await none.flows.importLocalVideos();
    expect(none.lines).toEqual([NeedLibraryText]);
    const readOnly = setup({ state: makeLibraryState({ openMode: "standaloneReadOnlyDatabase" }) });
    for (const action of [readOnly.flows.importLocalVideos, readOnly.flows.scanLibrary, readOnly.flows.newMovunaFile, () => readOnly.flows.save()]) {
      await action();
    }
    await readOnly.flows.tableImport();
    expect(readOnly.lines).toEqual([ReadOnlyText, ReadOnlyText, ReadOnlyText, ReadOnlyText, "当前是只读查看模式，不能导入表格。"]);
    expect(readOnly.fake.calls.filter(([name]) => name !== "notify_action")).toEqual([]);
  });
});

describe("relinking", () => {
  it("completes first frames after a relink and counts the outcome", async () => {
    const relinked = makeLibraryState({
      videos: [
        { id: "a", downloadedVideoPath: "/v/a.mp4", videoFirstFramePath: "" },
        { id: "b", downloadedVideoPath: "/v/b.mp4", videoFirstFramePath: "" },
        { id: "c", downloadedVideoPath: "", videoFirstFramePath: "" },
      ],
    });
    const framed = makeLibraryState({
      videos: [
        { id: "a", downloadedVideoPath: "/v/a.mp4", videoFirstFramePath: "/f/a.jpg" },
        { id: "b", downloadedVideoPath: "/v/b.mp4", videoFirstFramePath: "" },
      ],
    });
    const s = setup({
      state: makeLibraryState(),
      prompts: [" COPY "],
      handlers: { "plugin:dialog|open": "/material", relink_missing_videos_from_folder: relinked, regenerate_video_first_frames: framed },
    });
    await s.flows.folderRelink();
    expect(s.fake.callsOf("relink_missing_videos_from_folder")).toEqual([
      { materialDir: "/material", copyIntoRepository: true, moveIntoRepository: false },
    ]);
    expect(s.fake.callsOf("regenerate_video_first_frames")).toEqual([{ ids: ["a", "b"] }]);
    expect(s.lines.slice(-1)[0]).toBe("重新链接缺失素材后自动补全视频首帧：成功 1，失败 1");
  });

  it("cancels on a material mode it does not know", async () => {
    const s = setup({ state: makeLibraryState(), prompts: ["复制"], handlers: { "plugin:dialog|open": "/material" } });
    await s.flows.folderRelink(["a"]);
    expect(s.alerts).toEqual(["请输入 link、copy 或 move。"]);
    expect(s.fake.callsOf("relink_missing_videos_from_folder")).toEqual([]);
  });

  it("needs a chosen record for a single relink", async () => {
    const s = setup({ state: makeLibraryState() });
    await s.flows.singleRelink();
    expect(s.lines).toEqual(["请先在已完成列表选择一个视频"]);
  });

  it("relinks the record it is given, else the list's current one", async () => {
    const cases: Array<{ given?: string; expected: string }> = [
      { given: "row-b", expected: "row-b" },
      { expected: "current-a" },
    ];
    for (const { given, expected } of cases) {
      const s = setup({
        state: makeLibraryState(),
        list: { selectedIds: ["current-a"], currentId: "current-a", filteredIds: ["current-a", "row-b"] },
        prompts: ["link"],
        handlers: { "plugin:dialog|open": "/material/新.mp4", relink_video_file: makeLibraryState() },
      });
      await s.flows.singleRelink(given);
      expect(s.fake.callsOf("relink_video_file")).toEqual([{ id: expected, sourcePath: "/material/新.mp4", materialMode: "link" }]);
    }
  });
});

describe("adding a type from the type editor", () => {
  const cases: Array<{ name: string; answer: string | null; patch: string[] | null; type: string | null }> = [
    { name: "a new type joins the options and becomes the record's type", answer: "  探店 ", patch: ["口播", "剧情", "探店"], type: "探店" },
    { name: "a type already offered is only set", answer: "剧情", patch: null, type: "剧情" },
    { name: "a blank answer changes nothing", answer: "   ", patch: null, type: null },
    { name: "cancelling changes nothing", answer: null, patch: null, type: null },
  ];
  for (const row of cases) {
    it(row.name, async () => {
      const s = setup({
        state: makeLibraryState(),
        prompts: [row.answer],
        handlers: {
          update_settings_patch: (args: unknown) =>
            makeLibraryState({ settings: { ...makeLibraryState().settings, ...(args as { patch: object }).patch } }),
          update_video_item: (args: unknown) => makeLibraryState({ statusText: `saved ${JSON.stringify(args)}` }),
        },
      });
      await s.flows.addTypeToRecord("r1");
      expect(s.promptsSeen).toEqual(["新增类型"]);
      expect(s.fake.callsOf("update_settings_patch").map((args) => (args as { patch: unknown }).patch)).toEqual(
        row.patch ? [{ typeOptions: row.patch }] : [],
      );
      expect(s.fake.callsOf("update_video_item")).toEqual(row.type ? [{ id: "r1", contentType: row.type }] : []);
    });
  }

  it("leaves the record alone when the options cannot be saved", async () => {
    const s = setup({ state: makeLibraryState(), prompts: ["探店"], handlers: { update_settings_patch: () => Promise.reject("磁盘已满"), load_app_state: makeLibraryState() } });
    await s.flows.addTypeToRecord("r1");
    expect(s.lines).toContain("类型选项保存失败");
    expect(s.fake.callsOf("update_video_item")).toEqual([]);
  });
});

describe("exports and clearing", () => {
  it("stops packaging when a subtitle file is missing, before any folder picker", async () => {
    const s = setup({
      state: makeLibraryState(),
      list: { selectedIds: [], currentId: null, filteredIds: ["a"] },
      handlers: { inspect_complete_video_library_package: { missingSrtAssetCount: 1, missingAttachmentAssetCount: 0 } },
    });
    await s.flows.packageLibrary();
    expect(s.alerts).toEqual(["完整打包已停止：\n缺失或不安全的字幕 1 个\n缺失或不安全的附件 0 个\n\n请恢复文件或取消关联后重试。"]);
    expect(s.fake.callsOf("plugin:dialog|open")).toEqual([]);
  });

  // The column dialog answers each 导出 with whether it may close: only a written table closes it.
  const exportingDialog = (keys: string[], closes: boolean[]) => ({
    exportTable: async (submit: (keys: string[]) => Promise<boolean>) => {
      closes.push(await submit(keys));
    },
  });

  it("exports the filtered records of the table with the checked columns, then closes the dialog", async () => {
    const closes: boolean[] = [];
    const s = setup({
      state: makeLibraryState(),
      list: { selectedIds: [], currentId: null, filteredIds: ["a", "b"] },
      dialogs: exportingDialog(["sequence", "remark"], closes),
      handlers: { "plugin:dialog|save": "/out/表.xls", export_completed_table_report: null },
    });
    await s.flows.exportTable();
    expect(s.fake.callsOf("export_completed_table_report")).toEqual([
      { targetPath: "/out/表.xls", ids: ["a", "b"], columnKeys: ["sequence", "remark"] },
    ]);
    expect(s.lines.slice(-1)[0]).toBe("表格已导出：/out/表.xls");
    expect(closes).toEqual([true]);
  });

  it("keeps the column dialog open when nothing passes the filters, the picker is cancelled or the export fails", async () => {
    const rows: Array<[string, string[], Record<string, unknown>, string]> = [
      ["no records", [], {}, "当前筛选结果没有可导出的记录"],
      ["cancelled", ["a"], { "plugin:dialog|save": null }, "已取消：导出表格"],
      ["refused", ["a"], { "plugin:dialog|save": "/out/表.xls", export_completed_table_report: () => Promise.reject("目标文件夹不可写") }, "目标文件夹不可写"],
    ];
    for (const [name, filteredIds, handlers, said] of rows) {
      const closes: boolean[] = [];
      const s = setup({ state: makeLibraryState(), list: { selectedIds: [], currentId: null, filteredIds }, dialogs: exportingDialog([], closes), handlers });
      await s.flows.exportTable();
      expect([name, closes, s.lines.slice(-1)[0]]).toEqual([name, [false], said]);
    }
  });

  it("asks before clearing and names the count", async () => {
    const s = setup({ state: makeLibraryState({ videos: [{ id: "a" }, { id: "b" }] }), confirms: [false] });
    await s.flows.clearAll();
    expect(s.questions).toEqual([
      "将清空当前视频库中的 2 条下载记录。清空前会生成应急 .mvlb 备份和客户端自动备份，本地视频、文稿及附件不会删除。是否继续？",
    ]);
    expect(s.fake.callsOf("clear_all_completed_records_with_backup")).toEqual([]);
  });
});

describe("file naming", () => {
  it("refuses a blank name and renames with the trimmed one", async () => {
    const s = setup({ state: makeLibraryState(), handlers: { rename_active_database_file: makeLibraryState({ statusText: "已重命名" }) } });
    expect(await s.flows.renameFile("  ")).toBe(false);
    expect(s.lines).toEqual(["文件名不能为空"]);
    expect(await s.flows.renameFile(" 新名.mvlb ")).toBe(true);
    expect(s.fake.callsOf("rename_active_database_file")).toEqual([{ newFileName: "新名.mvlb" }]);
  });

  it("restores automatic naming through a settings patch and a save", async () => {
    const state = makeLibraryState();
    (state.settings as unknown as Record<string, unknown>).activeMovunaFileCreationDateText = "2025-01-01";
    const s = setup({
      state,
      handlers: { update_settings_patch: makeLibraryState(), save_video_library: makeLibraryState({ statusText: "已保存" }) },
    });
    await s.flows.restoreAutoNaming();
    expect(s.fake.callsOf("update_settings_patch")).toEqual([
      {
        patch: {
          activeMovunaFileAutoNameEnabled: true,
          activeMovunaFileManualName: false,
          activeMovunaFileCreationDateText: "2025-01-01",
        },
      },
    ]);
    expect(s.fake.callsOf("save_video_library")).toEqual([{}]);
    expect(s.lines.slice(-1)[0]).toBe("已保存");
  });
});

describe("standalone library files", () => {
  const standalone = context({ path: "/in/别人的.mvlb", suggestedMode: "standaloneNeedsChoice", missingVideoCount: 2 });

  it("views a standalone file read only", async () => {
    const s = setup({
      handlers: {
        "plugin:dialog|open": "/in/别人的.mvlb",
        inspect_movuna_open_context: standalone,
        open_standalone_movuna_read_only: makeLibraryState({ openMode: "standaloneReadOnlyDatabase", statusText: "只读查看" }),
      },
      dialogs: { standaloneChoice: async () => "view" },
    });
    await s.flows.openLibraryFile();
    expect(s.fake.callsOf("open_standalone_movuna_read_only")).toEqual([{ path: "/in/别人的.mvlb" }]);
    expect(s.lines).toEqual(["打开 Movuna 文件...", "正在检查 Movuna 文件...", "只读打开 Movuna 文件...", "只读查看"]);
  });

  it("converts it with relinking in the chosen material mode", async () => {
    const answers = ["/in/别人的.mvlb", "/libs/新库", "/material"];
    const s = setup({
      prompts: ["move"],
      handlers: {
        "plugin:dialog|open": () => answers.shift(),
        inspect_movuna_open_context: standalone,
        convert_standalone_movuna_to_library: makeLibraryState({ statusText: "已转为视频库" }),
      },
      dialogs: { standaloneChoice: async () => "relinkConvert" },
    });
    await s.flows.openLibraryFile();
    expect(s.fake.callsOf("convert_standalone_movuna_to_library")).toEqual([
      {
        databasePath: "/in/别人的.mvlb",
        targetRoot: "/libs/新库",
        relinkMaterialDir: "/material",
        copyIntoRepository: false,
        moveIntoRepository: true,
      },
    ]);
    expect(s.lines.slice(-2)).toEqual(["重新链接并转为视频库...", "已转为视频库"]);
  });

  it("opens a file of a known library directly", async () => {
    const s = setup({
      handlers: {
        "plugin:dialog|open": "/lib/a.mvlb",
        inspect_movuna_open_context: context({ isInsideKnownRepository: true, suggestedMode: "standaloneNeedsChoice", missingVideoCount: 3 }),
        open_video_library: makeLibraryState({ statusText: "已打开" }),
      },
    });
    await s.flows.openLibraryFile();
    expect(s.fake.callsOf("open_video_library")).toEqual([{ path: "/lib/a.mvlb" }]);
    // Inside a known library: no missing-video question.
    expect(s.questions).toEqual([]);
  });
});

describe("selection exports", () => {
  it("exports the selection to a library file, then reloads the state", async () => {
    const s = setup({
      state: makeLibraryState(),
      list: { selectedIds: ["a", "b"], currentId: "a", filteredIds: ["a", "b", "c"] },
      dialogs: {
        exportMovuna: async () => ({
          includeSpeechTranscripts: true,
          includeOcrTranscripts: false,
          includeCreativeTranscripts: true,
          coverMode: "compressed",
          firstFrameMode: "none",
          includeTaskCenterHistory: true,
        }),
      },
      handlers: {
        "plugin:dialog|save": (args: unknown) => (args as { options: { defaultPath: string } }).options.defaultPath,
        export_videos_to_movuna_file: null,
        load_app_state: makeLibraryState({ statusText: "已导出 2 个视频" }),
      },
    });
    await s.flows.exportMovuna("selected");
    expect(s.fake.callsOf("export_videos_to_movuna_file")).toEqual([
      {
        targetPath: "/data/甲库/甲库-2项.mvlb",
        ids: ["a", "b"],
        options: {
          includeSpeechTranscripts: true,
          includeOcrTranscripts: false,
          includeCreativeTranscripts: true,
          coverMode: "compressed",
          firstFrameMode: "none",
          includeTaskCenterHistory: true,
        },
      },
    ]);
    expect(s.lines.slice(-1)[0]).toBe("已导出 2 个视频");
  });

  it("reports a failed Markdown export with the count of the chosen records", async () => {
    let reported: unknown = null;
    const s = setup({
      state: makeLibraryState({ videos: [{ id: "a" }, { id: "b" }, { id: "c" }] }),
      list: { selectedIds: ["a", "b"], currentId: null, filteredIds: [] },
      dialogs: { markdownResult: (result) => (reported = result) },
    });
    await s.flows.exportMarkdown();
    expect(s.fake.callsOf("export_markdown_records")).toEqual([{ scope: "selected", ids: ["a", "b"] }]);
    expect(reported).toEqual({ ok: 0, failed: 2, folder: "/data/甲库/Markdown", error: "该功能尚未完成：export_markdown_records" });
  });
});
