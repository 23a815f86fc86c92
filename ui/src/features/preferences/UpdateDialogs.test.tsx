import { act, cleanup, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { AppState } from "../../bridge/generated/commands";
import { BridgeProvider } from "../../bridge/context";
import { deferred, fakeBridge, makeState, type Handler } from "../../testing/fakeBridge";
import { BackgroundCheckDelayMs, MainWindowDialogs, resetUpdateSessionForTests } from "./MainWindowDialogs";
import { checkOutcome, formatPackageSize } from "./updateLogic";

beforeEach(() => resetUpdateSessionForTests());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const offerState = (overrides: Record<string, unknown> = {}) =>
  makeState({
    appVersion: "1.0.0",
    latestVersion: " 1.1.0 ",
    updateCanInstall: true,
    updatePhase: "available",
    updateStatus: "发现新版本：1.1（机器版本 1.1.0，构建 6）",
    updateTotalBytes: 2_500_000,
    updateReleaseNotes: "",
    updateNotesPath: "",
    updateError: "",
    ...overrides,
  });

function mount(state: AppState, handlers: Record<string, Handler> = {}) {
  const fake = fakeBridge({ notify_action: null, ...handlers });
  const statuses: string[] = [];
  const status = (text: string) => statuses.push(text);
  const applied: AppState[] = [];
  const apply = (next: AppState) => applied.push(next);
  const view = render(
    <BridgeProvider bridge={fake.bridge}>
      <MainWindowDialogs state={state} status={status} apply={apply} />
    </BridgeProvider>,
  );
  const rerender = (next: AppState) =>
    view.rerender(
      <BridgeProvider bridge={fake.bridge}>
        <MainWindowDialogs state={next} status={status} apply={apply} />
      </BridgeProvider>,
    );
  return { fake, statuses, applied, rerender, unmount: view.unmount };
}

describe("update size text", () => {
  it.each([
    [999, "999 B"],
    [1000, "1.0 KB"],
    [2_500_000, "2.5 MB"],
    [999_999_999, "1000.0 MB"],
    [1_200_000_000, "1.2 GB"],
  ])("%d bytes read %s", (bytes, text) => expect(formatPackageSize(bytes)).toBe(text));
});

describe("manual check outcome", () => {
  const base = { updateCanInstall: false, updatePhase: "", updateStatus: "", updateError: "" };
  it.each([
    ["no answer", null, { phase: "error", message: "暂时无法检查更新，请确认网络连接后重试。Movuna 其他功能仍可正常使用。" }],
    ["an offer", { ...base, updateCanInstall: true }, null],
    ["no release", { ...base, updatePhase: "noUpdate" }, { phase: "latest", message: "当前已是最新版本：1.0.0" }],
    ["failed", { ...base, updatePhase: "failed", updateError: "连接失败" }, { phase: "error", message: "连接失败" }],
    ["failed without texts", { ...base, updatePhase: "failed" }, { phase: "error", message: "暂时无法检查更新。" }],
    ["skipped", { ...base, updatePhase: "skipped", updateStatus: "已按你的选择跳过版本 1.1" }, { phase: "latest", message: "已按你的选择跳过版本 1.1" }],
    ["anything else", { ...base, updatePhase: "checking" }, { phase: "latest", message: "当前没有可安装的新版本。" }],
  ])("%s", (_name, state, expected) => {
    expect(checkOutcome(state as AppState | null, "1.0.0")).toEqual(expected);
  });
});

describe("update offer", () => {
  it("shows the offer; 稍后 holds until the offer went away and came back", async () => {
    const user = userEvent.setup();
    const { rerender } = mount(offerState());
    const dialog = await screen.findByRole("dialog", { name: "Movuna 软件更新" });
    expect(dialog.textContent).toContain("发现新版本 1.1.0");
    expect(dialog.textContent).toContain("当前版本：1.0.0　新版本：1.1.0");
    expect(dialog.textContent).toContain("更新包大小：2.5 MB");
    expect(dialog.textContent).toContain("本次更新包含功能改进和问题修复。");
    expect(screen.queryByRole("button", { name: "查看本地更新说明" })).toBeNull();
    await user.click(screen.getByRole("button", { name: "稍后" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    rerender(offerState({ updateStatus: "新的状态" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    rerender(offerState({ updateCanInstall: false }));
    rerender(offerState());
    expect(await screen.findByRole("dialog", { name: "Movuna 软件更新" })).toBeTruthy();
  });

  it("installs with progress in the status line and offers again after a failure", async () => {
    const user = userEvent.setup();
    const answer = deferred();
    const { fake, statuses } = mount(offerState(), { install_app_update: () => answer.promise });
    await user.click(await screen.findByRole("button", { name: "立即更新" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    const [args] = fake.callsOf("install_app_update") as Array<{ onEvent: string }>;
    expect(args.onEvent).toMatch(/^__CHANNEL__:\d+$/);
    act(() => fake.send(args.onEvent, { event: "Retrying", data: { attempt: 2, maxAttempts: 3, message: "HTTP 500" } }));
    act(() => fake.send(args.onEvent, { event: "Started", data: { contentLength: 2_500_000 } }));
    act(() => fake.send(args.onEvent, { event: "Progress", data: { chunkLength: 1_250_000, downloaded: 1_250_000 } }));
    expect(statuses).toEqual(["更新下载中断，正在进行第 2 / 3 次安全重试", "正在下载更新…", "正在下载更新：50%"]);
    await act(async () => answer.reject("更新包 SHA-256 与控制中心 manifest 不一致，已拒绝安装"));
    expect(statuses[statuses.length - 1]).toBe("更新包 SHA-256 与控制中心 manifest 不一致，已拒绝安装");
    // The state still offers the release (an interrupted download), so the dialog comes back.
    expect(await screen.findByRole("dialog", { name: "Movuna 软件更新" })).toBeTruthy();
    act(() => fake.send(args.onEvent, { event: "Started", data: {} }));
    expect(statuses[statuses.length - 1]).toBe("更新包 SHA-256 与控制中心 manifest 不一致，已拒绝安装");
  });

  it("skips the version, applies the state it answers, and reveals local notes", async () => {
    const user = userEvent.setup();
    const skipped = makeState({ statusText: "已跳过此版本：1.1.0", updateCanInstall: false });
    const { fake, statuses, applied } = mount(offerState({ updateNotesPath: "/tmp/notes.md" }), {
      skip_app_update_version: skipped,
      open_path_in_explorer: null,
    });
    await user.click(await screen.findByRole("button", { name: "查看本地更新说明" }));
    expect(fake.callsOf("open_path_in_explorer")).toEqual([{ path: "/tmp/notes.md", selectFile: true }]);
    await user.click(screen.getByRole("button", { name: "跳过此版本" }));
    await waitFor(() => expect(statuses).toEqual(["跳过此版本...", "已跳过此版本：1.1.0"]));
    expect(applied).toEqual([skipped]);
    expect(fake.callsOf("notify_action")).toEqual([{ action: "跳过此版本" }]);
  });

  it("is not shown over the About dialog", async () => {
    const { fake } = mount(offerState());
    await screen.findByRole("dialog", { name: "Movuna 软件更新" });
    act(() => fake.send("movuna-lifecycle-action", { action: "about" }));
    expect(await screen.findByRole("dialog", { name: "关于 Movuna" })).toBeTruthy();
    expect(screen.queryByRole("dialog", { name: "Movuna 软件更新" })).toBeNull();
  });
});

describe("update checks", () => {
  it("checks once in the background shortly after start", async () => {
    vi.useFakeTimers();
    const first = mount(makeState(), { check_app_update: makeState() });
    act(() => vi.advanceTimersByTime(BackgroundCheckDelayMs - 1));
    expect(first.fake.callsOf("check_app_update")).toEqual([]);
    act(() => vi.advanceTimersByTime(1));
    expect(first.fake.callsOf("check_app_update")).toEqual([{ background: true }]);
    first.unmount();
    const second = mount(makeState(), { check_app_update: makeState() });
    act(() => vi.advanceTimersByTime(BackgroundCheckDelayMs * 2));
    expect(second.fake.callsOf("check_app_update")).toEqual([]);
  });

  it("each check asks only for the members it shows of the whole state it answers", async () => {
    vi.useFakeTimers();
    let call = 0;
    const fake = fakeBridge({
      notify_action: null,
      check_app_update: () =>
        call++ === 0
          ? makeState({ statusText: "后台检查完成" })
          : makeState({ updatePhase: "noUpdate", updateStatus: "当前已是最新版本：1.0.0", updateCanInstall: false, updateError: "" }),
    });
    const options: unknown[] = [];
    const invoke = fake.bridge.invoke;
    fake.bridge.invoke = ((name: never, args: never, given?: unknown) => {
      if (name === "check_app_update") options.push(given);
      return invoke(name, args);
    }) as typeof invoke;
    render(
      <BridgeProvider bridge={fake.bridge}>
        <MainWindowDialogs state={makeState()} status={() => {}} apply={() => {}} />
      </BridgeProvider>,
    );
    await act(() => vi.advanceTimersByTimeAsync(BackgroundCheckDelayMs));
    expect(options).toEqual([{ members: ["statusText"] }]);
    act(() => fake.send("movuna-lifecycle-action", { action: "checkUpdate" }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(options[1]).toEqual({ members: ["updateCanInstall", "updatePhase", "updateStatus", "updateError"] });
    expect(screen.getByRole("dialog", { name: "软件更新" }).textContent).toContain("当前已是最新版本：1.0.0");
  });

  it("shows a manual check; a cancelled one ignores its late answer", async () => {
    const user = userEvent.setup();
    const answers = [deferred(), deferred()];
    let call = 0;
    const { fake } = mount(makeState({ appVersion: "1.0.0" }), { check_app_update: () => answers[call++].promise });
    act(() => fake.send("movuna-lifecycle-action", { action: "checkUpdate" }));
    const dialog = await screen.findByRole("dialog", { name: "软件更新" });
    expect(dialog.textContent).toContain("正在检查更新…");
    expect(screen.getByRole("progressbar", { name: "正在检查更新" })).toBeTruthy();
    // A second request while checking does nothing.
    act(() => fake.send("movuna-lifecycle-action", { action: "checkUpdate" }));
    expect(fake.callsOf("check_app_update")).toEqual([{ background: false }]);
    await user.click(screen.getByRole("button", { name: "取消" }));
    await act(async () => answers[0].resolve(makeState({ updatePhase: "noUpdate", updateStatus: "当前已是最新版本：1.0.0", updateCanInstall: false, updateError: "" })));
    expect(screen.queryByRole("dialog")).toBeNull();

    act(() => fake.send("movuna-lifecycle-action", { action: "checkUpdate" }));
    await act(async () => answers[1].reject("网络不可用"));
    const failed = await screen.findByRole("dialog", { name: "软件更新" });
    expect(failed.textContent).toContain("暂时无法检查更新");
    expect(failed.textContent).toContain("检查没有完成");
    expect(failed.textContent).toContain("暂时无法检查更新，请确认网络连接后重试。Movuna 其他功能仍可正常使用。");
    expect(screen.getByRole("button", { name: "重新检查" })).toBeTruthy();
  });
});
