import { cleanup, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it } from "vitest";
import type { AppSettings, RuntimeLogEntry } from "../../bridge/generated/commands";
import { BridgeProvider } from "../../bridge/context";
import { deferred, fakeBridge, type Handler, makeLibraryState } from "../../testing/fakeBridge";
import { CreatorPane, NoHomepageInputText } from "./CreatorPane";
import { AdvancedPane, debugExport, debugFileName, InterfaceDefaults, RestoreDefaultsQuestion } from "./AdvancedPane";
import { DownloadPane, withWatchedFolder } from "./DownloadPane";
import { typeOptionsFromText } from "./GeneralPane";
import { GroupingPane } from "./GroupingPane";
import type { PreferencesPaneProps } from "../../shared/paneTypes";
import { isWarningStatus, readDiagnostics } from "./toolDiagnostics";
import { InspectAfterTypingMs } from "./ToolDiagnosticsPanel";
import { MarkdownPane } from "./MarkdownPane";

const settings = {
  toolsDir: "",
  whisperCliPath: "",
  whisperModelPath: "",
  tesseractCliPath: "",
  selectedModelTier: "",
  userDataRootPath: "/data/root",
  downloadCookieBrowser: "",
  downloadCookiesFile: "/c/cookies.txt",
  clipboardPollSeconds: 3,
  watchedFolderPaths: [],
  weChatSphParserEnabled: false,
  weChatSphParserEndpoint: "https://sph.example",
  maxConcurrentDownloadTasks: 3,
  completedDurationGroupShortUpperBound: 30,
  completedDurationGroupMediumShortUpperBound: 90,
  completedDurationGroupMediumUpperBound: 200,
  completedDurationGroupLongUpperBound: 500,
  completedMetricGroupLowUpperBound: 1,
  completedMetricGroupMediumUpperBound: 2,
  completedMetricGroupHighUpperBound: 3,
  completedIconGridSpacing: 7.4,
  clientAutoBackupMaxFiles: 5,
  clientAutoBackupEveryNewTasks: 10,
  // An older file left the folder under the older key only.
  markdownExportDir: "/old/md",
  markdownExportFolderPath: "",
  markdownExportSubdirRule: "Movuna素材/平台名称",
  markdownExportFileNameTemplate: "{{序号}}-{{平台}}-{{作者昵称}}-{{标题}}.md",
  markdownExportIncludeCoverImage: true,
  markdownExportIncludeLocalVideoLink: true,
  markdownExportIncludePublishText: false,
  markdownExportIncludeTranscriptText: true,
} as unknown as AppSettings;

function tool(name: string, statusText: string, extra: Record<string, unknown> = {}) {
  return { name, statusText, versionText: "", sourceText: "", pathText: "", detailText: "", canAutoRepair: false, outdated: false, warnings: [], ...extra };
}

const Diagnostics = {
  ytDlp: tool("yt-dlp", "正常", { versionText: "2025.01.01", sourceText: "system", pathText: "/usr/bin/yt-dlp", canAutoRepair: true }),
  ffmpeg: tool("ffmpeg", "未安装", { canAutoRepair: true, detailText: "未检测到 ffmpeg，音视频合并、抽帧和部分平台下载会受影响。" }),
  ffprobe: tool("ffprobe", "正常", { sourceText: "managed", canAutoRepair: true }),
  whisper: tool("SenseVoiceSmall", "未下载"),
  tesseract: tool("tesseract", "正常"),
  warnings: ["未检测到 ffmpeg，B站 DASH 合并和部分平台下载会失败。"],
};

afterEach(cleanup);

function mount(Pane: (props: PreferencesPaneProps & { confirm?: (q: string) => boolean }) => JSX.Element, handlers: Record<string, Handler> = {}, confirms: boolean[] = []) {
  const fake = fakeBridge(handlers);
  const updates: Array<Partial<AppSettings>> = [];
  const statuses: string[] = [];
  const actions: string[] = [];
  let current = { ...settings };
  const view = () => (
    <BridgeProvider bridge={fake.bridge}>
      <Pane
        settings={current}
        update={(patch) => {
          updates.push(patch);
          current = { ...current, ...patch };
          rerender(view());
        }}
        state={makeLibraryState()}
        setStatus={(text) => statuses.push(text)}
        runAction={async (label, call) => {
          actions.push(label);
          await call();
        }}
        confirm={() => confirms.shift() ?? false}
      />
    </BridgeProvider>
  );
  const { rerender } = render(view());
  return { fake, updates, statuses, actions, current: () => current };
}

describe("numbers typed into the sections", () => {
  it("clamps 剪贴板检测间隔 as typed", async () => {
    const user = userEvent.setup();
    const { current } = mount(DownloadPane);
    const field = screen.getByLabelText("剪贴板检测间隔（秒）");
    for (const [typed, stored] of [
      ["abc", 1],
      ["25", 10],
      ["2.6", 3],
    ] as const) {
      await user.clear(field);
      await user.type(field, typed);
      expect([typed, current().clipboardPollSeconds]).toEqual([typed, stored]);
    }
    // Leaving the field shows what is stored.
    await user.tab();
    expect((field as HTMLInputElement).value).toBe("3");
  });

  it("restores the duration and metric thresholds and shows the spacing rounded", async () => {
    const user = userEvent.setup();
    const { current } = mount(GroupingPane);
    expect(within(screen.getByRole("region", { name: "图标视图默认设置" })).getByText("7")).toBeTruthy();
    for (const button of screen.getAllByRole("button", { name: "恢复默认值" })) await user.click(button);
    expect(current()).toMatchObject({
      completedDurationGroupShortUpperBound: 60,
      completedDurationGroupMediumShortUpperBound: 180,
      completedDurationGroupMediumUpperBound: 300,
      completedDurationGroupLongUpperBound: 600,
      completedMetricGroupLowUpperBound: 100,
      completedMetricGroupMediumUpperBound: 1000,
      completedMetricGroupHighUpperBound: 10000,
    });
  });
});

describe("Markdown", () => {
  it("sets both folder keys together, also when the folder is cleared", async () => {
    const user = userEvent.setup();
    const { updates, current } = mount(MarkdownPane);
    const field = screen.getByLabelText("Markdown 导出目录") as HTMLInputElement;
    expect(field.value).toBe("/old/md");
    await user.clear(field);
    // Clearing only the newer key would let normalisation bring the older folder back.
    expect(updates).toEqual([{ markdownExportFolderPath: "", markdownExportDir: "" }]);
    await user.type(field, "/x");
    expect([current().markdownExportFolderPath, current().markdownExportDir]).toEqual(["/x", "/x"]);
  });

  it("takes a picked folder trimmed, ignores a cancelled picker and shows a failing one", async () => {
    const user = userEvent.setup();
    const rows: Array<[string, Handler, Array<Partial<AppSettings>>, string[]]> = [
      ["picked", ["  /导出/笔记 "], [{ markdownExportFolderPath: "/导出/笔记", markdownExportDir: "/导出/笔记" }], []],
      ["cancelled", null, [], []],
      ["refused", () => Promise.reject("无法打开文件选择器"), [], ["无法打开文件选择器"]],
    ];
    for (const [name, answer, expectedUpdates, expectedStatus] of rows) {
      const { fake, updates, statuses } = mount(MarkdownPane, { "plugin:dialog|open": answer });
      await user.click(screen.getByRole("button", { name: "选择文件夹" }));
      await waitFor(() => expect(fake.callsOf("plugin:dialog|open")).toHaveLength(1));
      await waitFor(() => expect([name, updates, statuses]).toEqual([name, expectedUpdates, expectedStatus]));
      expect((fake.callsOf("plugin:dialog|open")[0] as { options: Record<string, unknown> }).options).toMatchObject({ directory: true });
      cleanup();
    }
  });

  it("writes each of the other six keys from its own control", async () => {
    const user = userEvent.setup();
    const { updates } = mount(MarkdownPane);
    const toggles: Array<[string, Partial<AppSettings>]> = [
      ["导出封面图到 assets 文件夹", { markdownExportIncludeCoverImage: false }],
      ["在 Markdown 中写入本地视频链接", { markdownExportIncludeLocalVideoLink: false }],
      ["导出发布文案", { markdownExportIncludePublishText: true }],
      ["导出识别文稿", { markdownExportIncludeTranscriptText: false }],
    ];
    for (const [label] of toggles) await user.click(screen.getByRole("switch", { name: label }));
    const rule = screen.getByLabelText("导出子目录规则");
    await user.clear(rule);
    await user.type(rule, "素材");
    const template = screen.getByLabelText("文件名模板");
    await user.clear(template);
    await user.type(template, "a");
    expect(updates).toEqual([
      ...toggles.map(([, patch]) => patch),
      { markdownExportSubdirRule: "" },
      { markdownExportSubdirRule: "素" },
      { markdownExportSubdirRule: "素材" },
      { markdownExportFileNameTemplate: "" },
      { markdownExportFileNameTemplate: "a" },
    ]);
  });
});

describe("下载", () => {
  it("keeps watched folders trimmed and unique", () => {
    expect(withWatchedFolder(["/a"], " /a ")).toEqual(["/a"]);
    expect(withWatchedFolder(["/a", ""], "  /b ")).toEqual(["/a", "/b"]);
  });

  it("disables the fallback service while parsing is off, keeping its value", () => {
    mount(DownloadPane);
    const field = screen.getByLabelText("第三方兜底服务") as HTMLInputElement;
    expect([field.disabled, field.value]).toEqual([true, "https://sph.example"]);
  });

  it("checks the Yuanbao login: both buttons wait for the answer, whose session decides the notice's style", async () => {
    const rows: Array<[string, () => unknown, string, boolean]> = [
      ["a session", () => ({ statusText: "已从Mozilla Firefox读取到元宝 Cookie（用时 2 秒），等待真实视频号链接验证", hasWebsiteSession: true }),
        "已从Mozilla Firefox读取到元宝 Cookie（用时 2 秒），等待真实视频号链接验证", true],
      ["no session", () => ({ statusText: "未找到元宝专用 Cookie", hasWebsiteSession: false }), "未找到元宝专用 Cookie", false],
      ["a refusal", () => Promise.reject("状态锁已损坏"), "状态锁已损坏", false],
    ];
    for (const [name, answer, text, ok] of rows) {
      const user = userEvent.setup();
      const check = deferred();
      const { fake } = mount(DownloadPane, {
        get_wechat_yuanbao_status: { statusText: "尚未检查腾讯元宝登录状态", hasWebsiteSession: false },
        check_wechat_yuanbao_login_status: () => check.promise.then(answer),
      });
      const notice = screen.getByTestId("yuanbao-status");
      await waitFor(() => expect(notice.textContent).toBe("尚未检查腾讯元宝登录状态"));
      await user.click(screen.getByRole("button", { name: "检查登录状态" }));
      expect([name, notice.textContent]).toEqual([name, "正在读取浏览器中的腾讯元宝 Cookie，首次启动可能需要 1–2 分钟…"]);
      const login = screen.getByRole("button", { name: "在默认浏览器登录腾讯元宝" }) as HTMLButtonElement;
      const busy = screen.getByRole("button", { name: "检查中…" }) as HTMLButtonElement;
      expect([name, login.disabled, busy.disabled]).toEqual([name, true, true]);
      check.resolve(undefined);
      await waitFor(() => expect([name, notice.textContent]).toEqual([name, text]));
      expect([name, notice.className.includes("prefs-notice--ok"), notice.className.includes("prefs-notice--warn")]).toEqual([name, ok, !ok]);
      expect([name, (screen.getByRole("button", { name: "检查登录状态" }) as HTMLButtonElement).disabled, login.disabled]).toEqual([name, false, false]);
      expect(fake.callsOf("check_wechat_yuanbao_login_status")).toEqual([{}]);
      cleanup();
    }
  });

  it("opening the Yuanbao login shows the forgotten session in the notice and the status line", async () => {
    const user = userEvent.setup();
    const { statuses, fake } = mount(DownloadPane, {
      get_wechat_yuanbao_status: { statusText: "已从cookies.txt读取到元宝 Cookie（用时 0 秒），等待真实视频号链接验证", hasWebsiteSession: true },
      open_wechat_yuanbao_login: { statusText: "已在默认浏览器打开腾讯元宝；登录后请点“检查登录状态”", hasWebsiteSession: false },
    });
    const notice = screen.getByTestId("yuanbao-status");
    await waitFor(() => expect(notice.className).toContain("prefs-notice--ok"));
    await user.click(screen.getByRole("button", { name: "在默认浏览器登录腾讯元宝" }));
    await waitFor(() => expect(statuses).toEqual(["已在默认浏览器打开腾讯元宝；登录后请点“检查登录状态”"]));
    expect(notice.textContent).toBe("已在默认浏览器打开腾讯元宝；登录后请点“检查登录状态”");
    expect(notice.className).toContain("prefs-notice--warn");
    expect(fake.callsOf("open_wechat_yuanbao_login")).toEqual([{}]);
  });

  it("a refused Yuanbao login page leaves the notice and reports on the status line", async () => {
    const user = userEvent.setup();
    const { statuses } = mount(DownloadPane, {
      get_wechat_yuanbao_status: { statusText: "尚未检查腾讯元宝登录状态", hasWebsiteSession: false },
      open_wechat_yuanbao_login: () => Promise.reject("无法打开目标：没有可用的打开方式"),
    });
    const notice = screen.getByTestId("yuanbao-status");
    await waitFor(() => expect(notice.textContent).toBe("尚未检查腾讯元宝登录状态"));
    await user.click(screen.getByRole("button", { name: "在默认浏览器登录腾讯元宝" }));
    await waitFor(() => expect(statuses).toEqual(["无法打开目标：没有可用的打开方式"]));
    expect(notice.textContent).toBe("尚未检查腾讯元宝登录状态");
    expect((screen.getByRole("button", { name: "在默认浏览器登录腾讯元宝" }) as HTMLButtonElement).disabled).toBe(false);
  });

  it("says when the Yuanbao status cannot be read", async () => {
    mount(DownloadPane, { get_wechat_yuanbao_status: () => Promise.reject("boom") });
    await waitFor(() => expect(screen.getByTestId("yuanbao-status").textContent).toBe("暂时无法读取腾讯元宝状态"));
  });
});

describe("tool diagnostics panel", () => {
  it("shows the cards in order with warning badges and repairs one tool", async () => {
    const user = userEvent.setup();
    let finishAll: (answer: unknown) => void = () => undefined;
    const repairs = (args: unknown) =>
      (args as { tool: string }).tool === "all" ? new Promise((resolve) => (finishAll = resolve)) : Diagnostics;
    const { fake } = mount(DownloadPane, { inspect_toolchain: Diagnostics, repair_toolchain: repairs });
    await waitFor(() => expect(screen.getByTestId("tools-message").textContent).toBe("工具状态已刷新"));
    expect(fake.callsOf("inspect_toolchain")).toEqual([{ force: true }]);
    const names = screen.getAllByTestId(/^tool-card-/).map((card) => card.querySelector("strong")?.textContent);
    expect(names).toEqual(["yt-dlp", "ffmpeg", "ffprobe", "SenseVoiceSmall", "tesseract"]);
    expect(screen.getByText("- 未检测到 ffmpeg，B站 DASH 合并和部分平台下载会失败。")).toBeTruthy();
    expect(screen.getByTestId("tool-source-ffprobe").textContent).toBe("来源：managed");
    expect(screen.getByText("Cookies 来源：auto ｜ cookies.txt：/c/cookies.txt")).toBeTruthy();
    const ffmpeg = screen.getByTestId("tool-card-ffmpeg");
    expect(within(ffmpeg).getByText("未安装").className).toContain("prefs-badge--warn");
    expect(within(ffmpeg).getByText("路径：未检测到")).toBeTruthy();
    await user.click(within(ffmpeg).getByRole("button", { name: "自动修复" }));
    await waitFor(() => expect(screen.getByTestId("tools-message").textContent).toBe("ffmpeg 已完成修复检查"));
    await user.click(screen.getByRole("button", { name: "修复下载工具" }));
    // The downloads take a while: the panel says what it is doing, not the last refresh's words.
    await waitFor(() => expect(screen.getByTestId("tools-message").textContent).toBe("正在下载并校验下载工具…"));
    expect(screen.getByRole("button", { name: "修复下载工具" })).toHaveProperty("disabled", true);
    finishAll(Diagnostics);
    await waitFor(() => expect(screen.getByTestId("tools-message").textContent).toBe("已完成工具修复"));
    expect(fake.callsOf("repair_toolchain")).toEqual([{ tool: "ffmpeg" }, { tool: "all" }]);
  });

  it("inspects a typed tool folder once the typing pauses and shows only the newest answer", async () => {
    const user = userEvent.setup();
    const answers: Array<ReturnType<typeof deferred>> = [];
    const inspect = () => {
      const answer = deferred();
      answers.push(answer);
      return answer.promise;
    };
    const { fake } = mount(AdvancedPane, { inspect_toolchain: inspect });
    await waitFor(() => expect(answers).toHaveLength(1));
    await user.type(screen.getByLabelText("yt-dlp / ffmpeg 工具目录"), "/opt/t");
    // One inspection for the whole path, not one per key.
    await waitFor(() => expect(answers).toHaveLength(2));
    await new Promise((resolve) => setTimeout(resolve, InspectAfterTypingMs * 2));
    expect(fake.callsOf("inspect_toolchain")).toHaveLength(2);
    // The newest answer comes first; the older one, arriving later, changes nothing.
    answers[1]!.resolve({ ...Diagnostics, warnings: ["新的诊断"] });
    await waitFor(() => expect(screen.getByText("- 新的诊断")).toBeTruthy());
    answers[0]!.resolve({ ...Diagnostics, warnings: ["旧的诊断"] });
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(screen.queryByText("- 旧的诊断")).toBeNull();
    expect(screen.getByTestId("tools-message").textContent).toBe("工具状态已刷新");
  });

  it("styles a status as a warning by its words or the outdated flag", () => {
    const rows: Array<[string, boolean, boolean]> = [
      ["正常", false, false],
      ["正常", true, true],
      ["检测到但不可运行", false, true],
      ["校验失败", false, true],
      ["未下载", false, true],
    ];
    for (const [statusText, outdated, warn] of rows) {
      expect([statusText, outdated, isWarningStatus({ ...readDiagnostics({}).tools[0].status, statusText, outdated })]).toEqual([statusText, outdated, warn]);
    }
  });
});

describe("高级", () => {
  const log = { title: "下载失败", message: "m", detail: null, copyText: "任务 #001 失败" } as unknown as RuntimeLogEntry;

  it("writes the debug export with or without log entries", () => {
    expect(debugExport(settings, [])).toBe("工具目录：未配置\nSenseVoiceSmall：sensevoice-small-int8\nTesseract：未配置\n\n运行日志\n无");
    expect(debugExport(settings, [log, log])).toMatch(/\n\n运行日志\n任务 #001 失败\n\n任务 #001 失败$/);
    expect(debugFileName(new Date(Date.UTC(2026, 0, 5, 23, 0)))).toBe("Movuna-调试信息-2026-01-05.txt");
  });

  it("restores the interface defaults only when confirmed, without saving", async () => {
    const user = userEvent.setup();
    const { updates, fake } = mount(AdvancedPane, { inspect_toolchain: Diagnostics }, [false, true]);
    await user.click(screen.getByRole("button", { name: "恢复默认设置" }));
    expect(updates).toEqual([]);
    await user.click(screen.getByRole("button", { name: "恢复默认设置" }));
    expect(updates).toEqual([InterfaceDefaults]);
    expect(Object.keys(InterfaceDefaults)).toHaveLength(9);
    expect(screen.getByTestId("advanced-message").textContent).toBe("已恢复界面与列表默认值，点击窗口右上角保存后生效");
    expect(fake.callsOf("update_settings_patch")).toEqual([]);
    expect(RestoreDefaultsQuestion).toContain("是否继续");
  });

  it("runs the cache cleaning through the action runner and reloads the state", async () => {
    const user = userEvent.setup();
    const { actions, fake } = mount(AdvancedPane, { clear_thumbnail_cache: null, load_app_state: makeLibraryState(), inspect_toolchain: Diagnostics });
    await user.click(screen.getByRole("button", { name: "清理缓存" }));
    await waitFor(() => expect(fake.callsOf("load_app_state")).toHaveLength(1));
    expect(actions).toEqual(["清理缩略图缓存"]);
  });
});

describe("常规", () => {
  it("reads type options one per line, trimmed, without blanks", () => {
    expect(typeOptionsFromText(" 口播 \n\n剧情\n  \n")).toEqual(["口播", "剧情"]);
  });
});

describe("主页识别", () => {
  const preview = {
    resolvedLink: "https://www.douyin.com/user/MS4wLjABAAAAcreator",
    authorName: "测试博主",
    statusText: "主页识别完成：共 2 条，作者：测试博主",
    browserLabel: "edge",
    totalFound: 2,
    filteredExisting: 0,
    selectedCount: 2,
    warnings: [],
    logs: [],
    items: [1, 2].map((n) => ({
      id: `${n}`, title: `作品 ${n}`, publishTime: "", link: `https://www.douyin.com/video/${n}`, alreadyExists: false, downloadable: true,
    })),
  };

  it("lists a pasted share text through the homepage preview and adds the checked works", async () => {
    const user = userEvent.setup();
    const { fake, statuses } = mount(CreatorPane, {
      resolve_douyin_homepage_preview: preview,
      add_batch_download_tasks: makeLibraryState({ statusText: "已添加 2 个下载任务" }),
    });
    await user.selectOptions(screen.getByLabelText("Cookie 浏览器"), "edge");
    await user.click(screen.getByLabelText("博主主页链接或分享文案"));
    await user.paste("  看看这个博主 https://www.douyin.com/user/MS4wLjABAAAAcreator  ");
    await user.click(screen.getByRole("button", { name: "识别主页" }));
    expect(fake.callsOf("resolve_douyin_homepage_preview")).toEqual([
      { input: "看看这个博主 https://www.douyin.com/user/MS4wLjABAAAAcreator", recentCount: 60, recentDays: 0, skipDownloaded: true, cookieBrowser: "edge" },
    ]);
    const dialog = await screen.findByRole("dialog");
    expect(within(dialog).getByText("选择要下载的主页作品")).toBeTruthy();
    expect(statuses).toContain("主页识别完成：共 2 条，作者：测试博主");
    await user.click(within(dialog).getByRole("button", { name: "加入下载（2）" }));
    expect(fake.callsOf("add_batch_download_tasks")).toEqual([
      { links: ["https://www.douyin.com/video/1", "https://www.douyin.com/video/2"], queueOnly: false },
    ]);
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(statuses[statuses.length - 1]).toBe("已添加 2 个下载任务");
  });

  it("asks for a link before calling, and shows a refusal without a dialog", async () => {
    const user = userEvent.setup();
    const { fake, statuses } = mount(CreatorPane, { resolve_douyin_homepage_preview: () => Promise.reject("当前仅支持抖音主页识别") });
    await user.click(screen.getByRole("button", { name: "识别主页" }));
    expect(statuses).toEqual([NoHomepageInputText]);
    expect(fake.callsOf("resolve_douyin_homepage_preview")).toEqual([]);
    await user.type(screen.getByLabelText("博主主页链接或分享文案"), "https://www.douyin.com/video/7{Enter}");
    await waitFor(() => expect(statuses[statuses.length - 1]).toBe("当前仅支持抖音主页识别"));
    expect(fake.callsOf("resolve_douyin_homepage_preview")).toHaveLength(1);
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});
