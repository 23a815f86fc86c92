import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { Bridge, EventHandler } from "../../bridge/bridge";
import { BridgeProvider } from "../../bridge/context";
import { MonitorPage } from "./MonitorPage";
import type { CenterSnapshot, HealthSnapshot } from "./monitorLogic";

function center(overrides: Partial<CenterSnapshot> = {}): CenterSnapshot {
  return {
    sampledAt: "1700000000",
    activities: [
      {
        id: "11111111-1111-4111-8111-111111111111",
        taskId: "11111111-1111-4111-8111-111111111111",
        taskLabel: "#001",
        activityType: "download",
        title: "clip.mp4",
        status: "running",
        statusText: "进行中",
        progress: 0.4,
        startedAt: "1",
        updatedAt: "1",
        message: "正在下载",
        capabilities: { canPause: true, canResume: false, canCancel: true, canRetry: false, canCopyLog: true },
      },
    ],
    header: {
      isProcessing: true,
      statusText: "处理",
      actionText: "正在下载 · #001",
      detailText: "处理：正在下载 · #001 · clip.mp4",
      activeCount: 1,
      progress: 0.4,
    },
    resources: { cpuPercent: null, memoryBytes: 0, threadCount: 0, uptimeSeconds: 0, sampledAt: "1700000000" },
    resourceIndicators: { cpu: "unavailable", memory: "normal", performanceStateText: "正常", suggestionText: "当前没有明显的后台卡顿来源。" },
    overview: { downloading: 1, transcribing: 0, ocr: 0, failed: 0, pending: 0, completedToday: 0, suggestions: [] },
    ...overrides,
  };
}

const health: HealthSnapshot = {
  sampledAt: "1700000000",
  items: [
    { id: "ytDlp", title: "yt-dlp", status: "ok", statusText: "正常", detail: "/usr/bin/yt-dlp", fixAction: "repair:yt-dlp", fixLabel: "自动修复" },
    { id: "ffmpeg", title: "FFmpeg", status: "error", statusText: "未安装", detail: "", fixAction: "repair:ffmpeg", fixLabel: "自动修复" },
  ],
};

function fakeBridge(answers: Record<string, (args: unknown) => unknown>) {
  const calls: Array<[string, unknown]> = [];
  const listeners = new Map<string, EventHandler>();
  const bridge: Bridge = {
    invoke: (async (name: string, args: unknown) => {
      calls.push([name, args]);
      const answer = answers[name];
      if (!answer) throw `没有 ${name}`;
      return answer(args);
    }) as Bridge["invoke"],
    listen: (event, handler) => {
      listeners.set(event, handler);
      return () => listeners.delete(event);
    },
    emit: async () => undefined,
  };
  return { bridge, calls, listeners };
}

async function renderPage(bridge: Bridge) {
  await act(async () => {
    render(
      <BridgeProvider bridge={bridge}>
        <MonitorPage />
      </BridgeProvider>,
    );
  });
}

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

describe("MonitorPage", () => {
  it("shows the header, the rows with their buttons, the sample and the health rows", async () => {
    const { bridge } = fakeBridge({
      get_runtime_activity_center_snapshot: () => center(),
      get_startup_health_snapshot: () => health,
    });
    await renderPage(bridge);
    expect(screen.getByTestId("header-action").textContent).toBe("正在下载 · #001");
    expect(screen.getByTestId("header-detail").textContent).toBe("处理：正在下载 · #001 · clip.mp4");
    const rows = screen.getAllByTestId("activity-row");
    expect(rows).toHaveLength(1);
    expect(within(rows[0]).getAllByRole("button").map((b) => b.textContent)).toEqual(["暂停", "取消", "复制日志"]);
    expect(within(screen.getByTestId("resources")).getByText("CPU").nextSibling?.textContent).toBe("不可用不可用");
    const healthRows = screen.getAllByTestId("health-row");
    expect(healthRows.map((r) => r.getAttribute("data-id"))).toEqual(["ytDlp", "ffmpeg"]);
    expect(within(healthRows[0]).queryByRole("button")).toBeNull();
    expect(within(healthRows[1]).getByRole("button").textContent).toBe("自动修复");
  });

  it("refreshes on the change event and shows an action's sentence or refusal", async () => {
    let view = center();
    const { bridge, calls, listeners } = fakeBridge({
      get_runtime_activity_center_snapshot: () => view,
      get_startup_health_snapshot: () => health,
      perform_runtime_activity_action: (args) => {
        if ((args as { action: string }).action === "cancel") throw "任务已经结束";
        return { activityId: "x", action: "pause", message: "任务已暂停", copyText: null };
      },
    });
    await renderPage(bridge);
    await act(async () => {
      fireEvent.click(screen.getByText("暂停"));
    });
    expect(screen.getByTestId("monitor-notice").textContent).toBe("任务已暂停");
    await act(async () => {
      fireEvent.click(screen.getByText("取消"));
    });
    expect(screen.getByTestId("monitor-notice").textContent).toBe("任务已经结束");
    expect(calls).toContainEqual([
      "perform_runtime_activity_action",
      { activityId: "11111111-1111-4111-8111-111111111111", action: "pause" },
    ]);

    view = center({ activities: [], header: { ...center().header, isProcessing: false, statusText: "空闲", actionText: "当前没有处理任务" } });
    await act(async () => {
      listeners.get("movuna-runtime-state-changed")?.({ revision: 9 });
    });
    expect(screen.getByTestId("header-action").textContent).toBe("当前没有处理任务");
    expect(screen.getByText("当前没有运行活动")).toBeTruthy();
  });

  it("copies the redacted text and repairs a tool, then asks for fresh health", async () => {
    const writeText = vi.fn(async () => undefined);
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    const { bridge, calls } = fakeBridge({
      get_runtime_activity_center_snapshot: () => center(),
      get_startup_health_snapshot: () => health,
      perform_runtime_activity_action: () => ({ activityId: "x", action: "copyLog", message: "已准备脱敏任务日志", copyText: "$HOME/a" }),
      repair_toolchain: () => ({}),
    });
    await renderPage(bridge);
    await act(async () => {
      fireEvent.click(screen.getByText("复制日志"));
    });
    expect(writeText).toHaveBeenCalledWith("$HOME/a");
    expect(screen.getByTestId("monitor-notice").textContent).toBe("已准备脱敏任务日志");

    const before = calls.filter(([name]) => name === "get_startup_health_snapshot").length;
    await act(async () => {
      fireEvent.click(screen.getByText("自动修复"));
    });
    expect(calls).toContainEqual(["repair_toolchain", { tool: "ffmpeg" }]);
    expect(calls.filter(([name]) => name === "get_startup_health_snapshot").length).toBe(before + 1);
  });

  it("opens the preferences at the transcription pane from the speech-model and OCR rows", async () => {
    const rows: HealthSnapshot = {
      sampledAt: "1700000000",
      items: [
        { id: "whisper", title: "SenseVoiceSmall", status: "error", statusText: "未安装", detail: "", fixAction: "transcription", fixLabel: "打开转写设置" },
        { id: "tesseract", title: "Tesseract", status: "error", statusText: "未安装", detail: "", fixAction: "transcription", fixLabel: "打开 OCR 设置" },
      ],
    };
    const { bridge } = fakeBridge({
      get_runtime_activity_center_snapshot: () => center(),
      get_startup_health_snapshot: () => rows,
    });
    const emitted: Array<[string, unknown]> = [];
    let refuse = false;
    bridge.emit = async (event, payload) => {
      emitted.push([event, payload]);
      if (refuse) throw "窗口创建被拒绝";
    };
    await renderPage(bridge);
    for (const label of ["打开转写设置", "打开 OCR 设置"]) {
      await act(async () => {
        fireEvent.click(screen.getByText(label));
      });
    }
    expect(emitted).toEqual([
      ["movuna-settings-open", { pane: "transcription" }],
      ["movuna-settings-open", { pane: "transcription" }],
    ]);
    expect(screen.getByTestId("monitor-notice").textContent).toBe("");
    refuse = true;
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    await act(async () => {
      fireEvent.click(screen.getByText("打开 OCR 设置"));
    });
    expect(screen.getByTestId("monitor-notice").textContent).toBe("打开偏好设置失败：窗口创建被拒绝");
  });

  it("words a failed health check", async () => {
    const { bridge } = fakeBridge({
      get_runtime_activity_center_snapshot: () => center(),
      get_startup_health_snapshot: () => {
        throw "状态锁已损坏";
      },
    });
    await renderPage(bridge);
    expect(within(screen.getByTestId("health")).getByRole("alert").textContent).toBe("启动健康检查失败：状态锁已损坏");
  });
});
