import { cleanup, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { afterEach, describe, expect, it } from "vitest";
import type { AppState } from "../../bridge/generated/commands";
import { fakeBridge, type Handler, makeLibraryState } from "../../testing/fakeBridge";
import { giveEveryBoxASize } from "../../testing/layout";
import { makeTask } from "../../testing/tasks";
import { createRunner } from "../../shared/actionRunner";
import { TaskCenterView, TaskRowHeight } from "./TaskCenterView";

const ViewportHeight = 920;
giveEveryBoxASize({ clientHeight: ViewportHeight, clientWidth: 1200 });
afterEach(cleanup);

function id(n: number) {
  return `00000000-0000-4000-8000-${String(n).padStart(12, "0")}`;
}

function mount(initial: AppState, handlers: Record<string, Handler> = {}, confirms: boolean[] = [], readOnly = false) {
  const fake = fakeBridge({ notify_action: null, ...handlers });
  const statuses: string[] = [];
  const questions: string[] = [];
  let setOutside: (state: AppState) => void = () => undefined;
  function Host() {
    const [state, setState] = useState(initial);
    const [busy, setBusy] = useState(false);
    setOutside = setState;
    const run = createRunner({ bridge: fake.bridge, setBusy, status: (t) => statuses.push(t), apply: setState });
    return (
      <TaskCenterView
        state={state}
        bridge={fake.bridge}
        busy={busy}
        readOnly={readOnly}
        run={run}
        confirm={(q) => {
          questions.push(q);
          return confirms.shift() ?? false;
        }}
      />
    );
  }
  render(<Host />);
  return { fake, statuses, questions, setState: (s: AppState) => setOutside(s) };
}

const last = (list: string[]) => list[list.length - 1];

const rowOf = (taskId: string) => document.querySelector(`[data-task-id="${taskId}"]`) as HTMLElement;

describe("task center", () => {
  it("adds pasted text as one call and clears the box once the tasks are in", async () => {
    const user = userEvent.setup();
    const added = makeLibraryState({
      statusText: "已识别 3 个链接并加入任务中心",
      downloadTaskHistory: [1, 2, 3].map((n) => makeTask({ id: id(n), createdAt: "100", link: `http://127.0.0.1/${n}.mp4`, sequenceNumber: n })),
    });
    const { fake, statuses } = mount(makeLibraryState(), { add_download_task: added });
    const text = "看看 http://127.0.0.1/1.mp4\nhttp://127.0.0.1/2.mp4 和 http://127.0.0.1/3.mp4";
    await user.click(screen.getByLabelText("粘贴视频链接或分享文案"));
    await user.paste(text);
    await user.click(screen.getByRole("button", { name: "加入下载" }));
    await waitFor(() => expect(screen.getAllByTestId("task-row")).toHaveLength(3));
    expect(fake.callsOf("add_download_task")).toEqual([{ link: text, allowDuplicate: false }]);
    expect(fake.callsOf("notify_action")).toEqual([{ action: "新增下载任务" }]);
    expect(last(statuses)).toBe("已识别 3 个链接并加入任务中心");
    expect((screen.getByLabelText("粘贴视频链接或分享文案") as HTMLTextAreaElement).value).toBe("");
    expect(screen.getAllByTestId("task-title").map((e) => e.textContent)).toEqual([1, 2, 3].map((n) => `http://127.0.0.1/${n}.mp4`));
  });

  it("asks before fetching a downloaded link again and keeps the text when the user declines", async () => {
    const user = userEvent.setup();
    const handler = (args: { allowDuplicate: boolean }) => {
      if (!args.allowDuplicate) throw "该链接已下载过；请确认重复下载后再加入队列";
      return makeLibraryState({ statusText: "已添加下载任务", downloadTaskHistory: [makeTask()] });
    };
    // Declined: nothing more is sent, the text stays.
    const first = mount(makeLibraryState(), { add_download_task: handler }, [false]);
    await user.click(screen.getByLabelText("粘贴视频链接或分享文案"));
    await user.paste("https://example.test/v/1");
    await user.click(screen.getByRole("button", { name: "加入下载" }));
    await waitFor(() => expect(first.questions).toHaveLength(1));
    expect(first.questions[0]).toBe("该链接已下载过；请确认重复下载后再加入队列。\n\n是否仍要重复下载？");
    expect(first.fake.callsOf("add_download_task")).toHaveLength(1);
    expect(last(first.statuses)).toBe("该链接已下载过；请确认重复下载后再加入队列");
    expect((screen.getByLabelText("粘贴视频链接或分享文案") as HTMLTextAreaElement).value).toBe("https://example.test/v/1");
    cleanup();

    // Accepted: the same text again with duplicates allowed.
    const second = mount(makeLibraryState(), { add_download_task: handler }, [true]);
    await user.click(screen.getByLabelText("粘贴视频链接或分享文案"));
    await user.paste("https://example.test/v/1");
    await user.keyboard("{Control>}{Enter}{/Control}");
    await waitFor(() => expect(screen.getAllByTestId("task-row")).toHaveLength(1));
    expect(second.fake.callsOf("add_download_task")).toEqual([
      { link: "https://example.test/v/1", allowDuplicate: false },
      { link: "https://example.test/v/1", allowDuplicate: true },
    ]);
    expect((screen.getByLabelText("粘贴视频链接或分享文案") as HTMLTextAreaElement).value).toBe("");
  });

  it("shows progress, bytes and stage, and the failure sentence of a failed task", () => {
    mount(
      makeLibraryState({
        downloadTaskHistory: [
          makeTask({ id: id(1), createdAt: "200", stateRaw: "downloading", progress: 0.42, downloadedBytes: 42 * 1024, totalBytes: 100 * 1024, speedBytesPerSecond: 2048, message: "正在下载视频", sourcePlatform: "抖音", sequenceNumber: 12 }),
          makeTask({ id: id(2), createdAt: "100", stateRaw: "failed", progress: 0, message: "暂时无法识别该链接。", customFieldValues: { __taskKind: "transcription" } }),
        ],
      }),
    );
    const running = within(rowOf(id(1)));
    expect(running.getByTestId("task-state").textContent).toBe("下载中");
    expect(running.getByRole("progressbar").getAttribute("aria-valuenow")).toBe("42");
    expect(running.getByTestId("task-percent").textContent).toBe("42%");
    expect(running.getByTestId("task-transfer").textContent).toBe("42.0 KB / 100.0 KB · 2.0 KB/s");
    expect(running.getByTestId("task-message").textContent).toBe("正在下载视频");
    expect(running.getByText("抖音")).toBeTruthy();
    expect(running.getByText("#012")).toBeTruthy();
    const failed = within(rowOf(id(2)));
    expect(failed.getByText("语音识别")).toBeTruthy();
    expect(failed.getByTestId("task-state").textContent).toBe("失败");
    expect(failed.getByTestId("task-message").className).toContain("task__message--error");
    expect(failed.getByTestId("task-message").textContent).toBe("暂时无法识别该链接。");
    expect(screen.getByTestId("task-summary").textContent).toBe("共 2 个任务 · 进行中 1 · 已暂停 0 · 失败 1 · 已完成 0");
  });

  it("sends each row control with the task's id and applies the answer", async () => {
    const user = userEvent.setup();
    const task = makeTask({ id: id(7), stateRaw: "downloading", sequenceNumber: 7 });
    const paused = makeLibraryState({ statusText: "已暂停任务 #007", downloadTaskHistory: [{ ...task, stateRaw: "paused", message: "任务已暂停，可在任务中心继续" }] });
    const resumed = makeLibraryState({ statusText: "已恢复任务 #007", downloadTaskHistory: [{ ...task, stateRaw: "queued", message: "任务已恢复，等待重新下载" }] });
    const deleted = makeLibraryState({ statusText: "已删除任务 #007", downloadTaskHistory: [] });
    const { fake, statuses } = mount(makeLibraryState({ downloadTaskHistory: [task] }), {
      pause_download_task: paused,
      resume_download_task: resumed,
      delete_download_task: deleted,
    });
    await user.click(within(rowOf(id(7))).getByRole("button", { name: "暂停" }));
    await waitFor(() => expect(rowOf(id(7)).dataset.state).toBe("paused"));
    expect(last(statuses)).toBe("已暂停任务 #007");
    await user.click(within(rowOf(id(7))).getByRole("button", { name: "继续" }));
    await waitFor(() => expect(rowOf(id(7)).dataset.state).toBe("queued"));
    await user.click(within(rowOf(id(7))).getByRole("button", { name: "删除" }));
    await screen.findByTestId("task-empty");
    expect(fake.calls.filter(([name]) => name !== "notify_action")).toEqual([
      ["pause_download_task", { taskId: id(7) }],
      ["resume_download_task", { taskId: id(7) }],
      ["delete_download_task", { taskId: id(7) }],
    ]);
    expect(fake.callsOf("notify_action")).toEqual([{ action: "暂停任务" }, { action: "继续任务" }, { action: "删除任务" }]);
  });

  it("archives failed tasks, and removes all tasks only after the user agrees", async () => {
    const user = userEvent.setup();
    const tasks = [
      makeTask({ id: id(1), createdAt: "200", stateRaw: "failed" }),
      makeTask({ id: id(2), createdAt: "100", stateRaw: "completed" }),
      makeTask({ id: id(3), createdAt: "50", stateRaw: "failed", customFieldValues: { __taskCenterHidden: "1" } }),
    ];
    const archived = makeLibraryState({
      statusText: "已清空 1 条失败任务",
      downloadTaskHistory: tasks.map((t) => (t.id === id(1) ? { ...t, customFieldValues: { __taskCenterHidden: "1" } } : t)),
    });
    const { fake, questions, statuses } = mount(
      makeLibraryState({ downloadTaskHistory: tasks }),
      { clear_failed_tasks: archived, clear_all_tasks: makeLibraryState({ statusText: "已从任务中心全部删除 3 条任务，下载文件和已完成视频记录保持不变" }) },
      [false, true],
    );
    expect(screen.getAllByTestId("task-row")).toHaveLength(2);
    await user.click(screen.getByRole("button", { name: "清空失败" }));
    await waitFor(() => expect(screen.getAllByTestId("task-row")).toHaveLength(1));
    expect(last(statuses)).toBe("已清空 1 条失败任务");
    expect((screen.getByRole("button", { name: "清空失败" }) as HTMLButtonElement).disabled).toBe(true);

    // Hidden tasks are removed too, so the question counts them.
    await user.click(screen.getByRole("button", { name: "全部删除" }));
    expect(questions).toEqual(["确定从任务中心删除全部 3 条任务吗？下载文件和已完成视频记录保持不变。"]);
    expect(fake.callsOf("clear_all_tasks")).toHaveLength(0);
    await user.click(screen.getByRole("button", { name: "全部删除" }));
    await screen.findByTestId("task-empty");
    expect(fake.callsOf("clear_all_tasks")).toEqual([{}]);
    expect(last(statuses)).toBe("已从任务中心全部删除 3 条任务，下载文件和已完成视频记录保持不变");
  });

  it("offers nothing that changes the library in the read-only view", () => {
    const tasks = [
      makeTask({ id: id(1), createdAt: "300", stateRaw: "downloading" }),
      makeTask({ id: id(2), createdAt: "200", stateRaw: "paused" }),
      makeTask({ id: id(3), createdAt: "100", stateRaw: "failed" }),
    ];
    mount(makeLibraryState({ downloadTaskHistory: tasks }), {}, [], true);
    expect((screen.getByLabelText("粘贴视频链接或分享文案") as HTMLTextAreaElement).disabled).toBe(true);
    const buttons = screen.getAllByRole("button") as HTMLButtonElement[];
    expect(buttons.length).toBeGreaterThan(8);
    expect(buttons.filter((button) => !button.disabled).map((button) => button.textContent)).toEqual([]);
  });

  it("builds only the rows near the viewport of two thousand tasks and follows new deltas", async () => {
    const many = Array.from({ length: 2000 }, (_, n) =>
      makeTask({ id: id(n + 1), createdAt: String(100000 + n), link: `http://127.0.0.1/${n + 1}.mp4`, sequenceNumber: (n % 999) + 1 }),
    );
    const { setState } = mount(makeLibraryState({ downloadTaskHistory: many }));
    const rows = screen.getAllByTestId("task-row");
    expect(rows.length).toBeGreaterThan(ViewportHeight / TaskRowHeight);
    expect(rows.length).toBeLessThan(40);
    // Newest first.
    expect(rows[0].dataset.taskId).toBe(id(2000));
    expect(screen.getByRole("list", { name: "任务列表" }).style.height).toBe(`${2000 * TaskRowHeight}px`);

    // A delta moves one task's progress: its row shows it.
    const moved = many.map((t) => (t.id === id(2000) ? { ...t, stateRaw: "downloading", progress: 0.5 } : t));
    setState(makeLibraryState({ downloadTaskHistory: moved }));
    await waitFor(() => expect(within(rowOf(id(2000))).getByTestId("task-percent").textContent).toBe("50%"));
  });
});
