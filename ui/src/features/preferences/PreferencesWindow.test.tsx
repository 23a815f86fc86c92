import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it } from "vitest";
import type { AppState, RuntimeStateDelta } from "../../bridge/generated/commands";
import { BridgeProvider } from "../../bridge/context";
import { createStateClient } from "../../state/stateClient";
import { StateClientProvider } from "../../state/store";
import { fakeBridge, type Handler, makeLibraryState } from "../../testing/fakeBridge";
import { DiscardQuestion, PreferencesWindow } from "./PreferencesWindow";

function settingsState(overrides: Record<string, unknown> = {}): AppState {
  const state = makeLibraryState();
  return {
    ...state,
    settings: {
      ...state.settings,
      interfaceScalePreset: "medium",
      independentWindowVideoPlayback: false,
      showLargeCoverPreview: true,
      repeatLinkPromptEnabled: true,
      allowAddTypeOnPick: false,
      completedListLightweightMode: false,
      markdownExportDir: "",
      markdownExportFolderPath: "",
      markdownExportSubdirRule: "Movuna素材/平台名称",
      markdownExportFileNameTemplate: "{{序号}}-{{平台}}-{{作者昵称}}-{{标题}}.md",
      markdownExportIncludeCoverImage: true,
      markdownExportIncludeLocalVideoLink: true,
      markdownExportIncludePublishText: true,
      markdownExportIncludeTranscriptText: true,
      ...overrides,
    },
  } as AppState;
}

function deltaOf(state: AppState): RuntimeStateDelta {
  return {
    cursor: { revision: 1, tasksToken: "t", logsToken: "l", libraryToken: "b", videosToken: "v", assetsToken: "a", settingsToken: "s" },
    tasks: { downloadTaskHistory: [], deletedTaskHistory: [], statusText: "" },
    logs: { reset: true, total: 0, entries: [] },
    library: { activeLibrary: state.activeLibrary, openMode: state.openMode, recentRepositories: [], videoCount: 0 },
    settings: state.settings,
  } as unknown as RuntimeStateDelta;
}

async function mount(pane: string | null, handlers: Record<string, Handler> = {}, confirms: boolean[] = []) {
  const state = settingsState();
  const fake = fakeBridge({ notify_action: null, get_runtime_state_delta: deltaOf(state), ...handlers });
  const emitted: Array<[string, unknown]> = [];
  // The dirty reports to the main window, kept apart from the window's other events.
  const dirtyReports: unknown[] = [];
  fake.bridge.emit = async (event, payload) => {
    if (event === "movuna-settings-dirty") dirtyReports.push(payload);
    else emitted.push([event, payload]);
  };
  const client = createStateClient({ bridge: fake.bridge, lightweight: true });
  client.start();
  const answers = [...confirms];
  const asked: string[] = [];
  render(
    <BridgeProvider bridge={fake.bridge}>
      <StateClientProvider client={client}>
        <PreferencesWindow
          initialPane={pane}
          confirm={(question) => {
            asked.push(question);
            return answers.shift() ?? false;
          }}
        />
      </StateClientProvider>
    </BridgeProvider>,
  );
  await waitFor(() => expect(screen.queryByText("正在读取设置…")).toBeNull());
  return { fake, emitted, dirtyReports, asked, state };
}

afterEach(cleanup);

describe("preferences window", () => {
  it("lists the eight sections in order, opens the requested one and switches on the pane event", async () => {
    const { fake } = await mount("grouping");
    const titles = screen.getAllByRole("button").filter((b) => b.dataset.testid?.startsWith("prefs-section-"));
    expect(titles.map((b) => b.textContent)).toEqual(["常规", "下载", "分组与排序", "Markdown", "AI 文稿助手", "主页识别", "语音转写", "高级"]);
    expect(screen.getByTestId("prefs-section-grouping").getAttribute("aria-current")).toBe("page");
    act(() => fake.send("movuna-settings-pane", { pane: "advanced" }));
    expect(screen.getByTestId("prefs-section-advanced").getAttribute("aria-current")).toBe("page");
    act(() => fake.send("movuna-settings-pane", { pane: "unknown" }));
    expect(screen.getByTestId("prefs-section-general").getAttribute("aria-current")).toBe("page");
    expect(fake.callsOf("get_runtime_state_delta")[0]).toMatchObject({ lightweight: true });
  });

  it("marks edits with the revision and saves only the changed keys", async () => {
    const user = userEvent.setup();
    const saved = settingsState({ independentWindowVideoPlayback: true, statusText: "" });
    const { fake } = await mount(null, { update_settings_patch: { ...saved, statusText: "" } });
    await screen.findByRole("switch", { name: "独立窗口播放视频" });
    expect(screen.queryByRole("button", { name: "保存" })).toBeNull();
    await user.click(screen.getByRole("switch", { name: "独立窗口播放视频" }));
    await user.click(screen.getByRole("switch", { name: "独立显示封面图" }));
    await user.click(screen.getByRole("switch", { name: "独立显示封面图" }));
    expect(screen.getByTestId("prefs-dirty").textContent).toBe("未保存修改 · 修订 3");
    await user.click(screen.getByRole("button", { name: "保存" }));
    await waitFor(() => expect(screen.getByTestId("prefs-status").textContent).toBe("设置已保存"));
    expect(fake.callsOf("update_settings_patch")).toEqual([
      { patch: { independentWindowVideoPlayback: true }, expectedDatabasePath: "/data/甲库/甲库.mvlb" },
    ]);
    expect(fake.callsOf("notify_action")).toContainEqual({ action: "保存设置" });
    expect(screen.queryByTestId("prefs-dirty")).toBeNull();
  });

  it("keeps the edits after a failed save", async () => {
    const user = userEvent.setup();
    await mount(null, {
      update_settings_patch: () => {
        throw "视频库已切换，请重新打开偏好设置后再保存";
      },
    });
    await user.click(await screen.findByRole("switch", { name: "重复弹窗" }));
    await user.click(screen.getByRole("button", { name: "保存" }));
    await waitFor(() => expect(screen.getByTestId("prefs-status").textContent).toBe("视频库已切换，请重新打开偏好设置后再保存"));
    expect(screen.getByTestId("prefs-dirty").textContent).toBe("未保存修改 · 修订 1");
  });

  it("asks before discarding edits on close and on Escape", async () => {
    const user = userEvent.setup();
    const { emitted, asked } = await mount(null, {}, [false, true]);
    await user.click(await screen.findByRole("switch", { name: "重复弹窗" }));
    fireEvent.keyDown(window, { key: "Escape" });
    expect(asked).toEqual([DiscardQuestion]);
    expect(emitted).toEqual([]);
    await user.click(screen.getByRole("button", { name: "关闭偏好设置" }));
    expect(asked).toEqual([DiscardQuestion, DiscardQuestion]);
    expect(emitted).toEqual([["movuna-settings-close", undefined]]);
    expect(screen.queryByTestId("prefs-dirty")).toBeNull();
    // Clean: closes without a question.
    fireEvent.keyDown(window, { key: "Escape" });
    expect(asked).toHaveLength(2);
    expect(emitted).toHaveLength(2);
  });

  it("asks on the window manager's close as on its own close button", async () => {
    const user = userEvent.setup();
    const { fake, emitted, asked } = await mount(null, {}, [false, true]);
    await screen.findByRole("switch", { name: "重复弹窗" });
    // Clean: the window goes without a question.
    act(() => fake.send("movuna-settings-close-request", null));
    expect([asked, emitted]).toEqual([[], [["movuna-settings-close", undefined]]]);
    await user.click(screen.getByRole("switch", { name: "重复弹窗" }));
    act(() => fake.send("movuna-settings-close-request", null));
    expect([asked, emitted.length]).toEqual([[DiscardQuestion], 1]);
    expect(screen.getByTestId("prefs-dirty").textContent).toBe("未保存修改 · 修订 1");
    act(() => fake.send("movuna-settings-close-request", null));
    expect([asked.length, emitted.length]).toEqual([2, 2]);
    expect(screen.queryByTestId("prefs-dirty")).toBeNull();
  });

  it("tells the main window when it holds unsaved edits, and drops them when the main window says so", async () => {
    const user = userEvent.setup();
    const { fake, dirtyReports } = await mount(null);
    await user.click(await screen.findByRole("switch", { name: "重复弹窗" }));
    await user.click(screen.getByRole("switch", { name: "独立显示封面图" }));
    expect(dirtyReports).toEqual([{ dirty: true }]);
    act(() => fake.send("movuna-settings-discard", null));
    expect(screen.queryByTestId("prefs-dirty")).toBeNull();
    expect(screen.getByRole("switch", { name: "重复弹窗" }).getAttribute("aria-checked")).toBe("true");
    expect(dirtyReports).toEqual([{ dirty: true }, { dirty: false }]);
    expect(fake.callsOf("update_settings_patch")).toEqual([]);
  });

  it("saves the Markdown section's folder under both keys", async () => {
    const user = userEvent.setup();
    const answer = settingsState({ markdownExportFolderPath: "/笔记", markdownExportDir: "/笔记" });
    const { fake } = await mount("markdown", { update_settings_patch: { ...answer, statusText: "" } });
    const field = await screen.findByLabelText("Markdown 导出目录");
    await user.type(field, "/笔记");
    await user.click(screen.getByRole("switch", { name: "导出识别文稿" }));
    await user.click(screen.getByRole("button", { name: "保存" }));
    await waitFor(() => expect(screen.getByTestId("prefs-status").textContent).toBe("设置已保存"));
    expect(fake.callsOf("update_settings_patch")).toEqual([
      {
        patch: { markdownExportDir: "/笔记", markdownExportFolderPath: "/笔记", markdownExportIncludeTranscriptText: false },
        expectedDatabasePath: "/data/甲库/甲库.mvlb",
      },
    ]);
  });

  it("previews the interface scale everywhere without saving it", async () => {
    const user = userEvent.setup();
    const { fake, emitted } = await mount(null);
    await user.click(await screen.findByRole("radio", { name: "大 · 放大" }));
    expect(document.documentElement.dataset.interfaceZoom).toBe("1.15");
    expect(window.localStorage.getItem("movuna.interface-scale-preset")).toBe("large");
    expect(emitted).toEqual([["movuna-interface-scale", { preset: "large" }]]);
    expect(fake.callsOf("update_settings_patch")).toEqual([]);
    expect(screen.getByTestId("prefs-dirty").textContent).toBe("未保存修改 · 修订 1");
  });
});
