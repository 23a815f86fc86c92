// The "任务中心" tab: a box that takes pasted links or share texts, and the list of every task of the
// library (downloads, metadata, transcription, OCR, batch picture work) with its progress and controls.
// The list follows the state deltas; it is virtual, so thousands of tasks scroll as smoothly as a few.

import { useVirtualizer } from "@tanstack/react-virtual";
import { Archive, Pause, Play, RotateCcw, Trash2, X } from "lucide-react";
import { memo, useMemo, useRef, useState, type KeyboardEvent } from "react";
import type { AppState, DownloadTaskSnapshot } from "../../bridge/generated/commands";
import type { Bridge } from "../../bridge/bridge";
import type { Runner } from "../../shared/actionRunner";
import {
  ActionCommands,
  ActionLabels,
  ActionRunLabels,
  AlreadyDownloadedText,
  availableActions,
  kindText,
  progressPercent,
  sequenceText,
  stateText,
  type TaskAction,
  taskCounts,
  taskTitle,
  type TitleIndex,
  titleIndex,
  transferText,
  visibleTasks,
} from "./taskLogic";
import "./tasks.css";

export const TaskRowHeight = 104;
// Rows within about 400 px of the viewport are built.
const OverscanRows = 5;

export interface TaskCenterProps {
  state: AppState;
  bridge: Bridge;
  busy: boolean;
  readOnly: boolean;
  run: Runner;
  confirm(question: string): boolean;
}

const ActionIcons = { pause: Pause, resume: Play, retry: RotateCcw, cancel: X, delete: Trash2 } as const;

export function TaskCenterView({ state, bridge, busy, readOnly, run, confirm }: TaskCenterProps) {
  const [text, setText] = useState("");
  const all = state.downloadTaskHistory;
  const tasks = useMemo(() => visibleTasks(all), [all]);
  const titles = useMemo(() => titleIndex(state.videos), [state.videos]);
  const counts = useMemo(() => taskCounts(tasks), [tasks]);
  const locked = busy || readOnly;

  const add = async () => {
    const pasted = text;
    const adding = (allowDuplicate: boolean) =>
      run("新增下载任务", () => bridge.invoke("add_download_task", { link: pasted, allowDuplicate }), { rethrow: true });
    try {
      await adding(false);
      setText("");
    } catch (error: unknown) {
      // A link downloaded before needs the user's word before it is fetched again.
      if (error !== AlreadyDownloadedText || !confirm(`${AlreadyDownloadedText}。\n\n是否仍要重复下载？`)) return;
      try {
        await adding(true);
        setText("");
      } catch {
        // The runner showed the sentence; the text stays for another try.
      }
    }
  };

  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key === "Enter" && (event.ctrlKey || event.metaKey)) {
      event.preventDefault();
      if (!locked && text.trim() !== "") void add();
    }
  };

  const act = (task: DownloadTaskSnapshot, action: TaskAction) =>
    void run(ActionRunLabels[action], () => bridge.invoke(ActionCommands[action], { taskId: task.id }));

  const clearAll = () => {
    const n = all.length;
    if (!confirm(`确定从任务中心删除全部 ${n} 条任务吗？下载文件和已完成视频记录保持不变。`)) return;
    void run("全部删除任务", () => bridge.invoke("clear_all_tasks", {}));
  };

  return (
    <div className="tasks" data-testid="task-center">
      <form
        className="tasks__paste"
        onSubmit={(event) => {
          event.preventDefault();
          void add();
        }}
      >
        <textarea
          className="tasks__input"
          aria-label="粘贴视频链接或分享文案"
          placeholder="粘贴一个或多个视频链接，或整段分享文案；识别到的每个链接都会加入任务中心（Ctrl+Enter 加入）"
          value={text}
          disabled={readOnly}
          onChange={(event) => setText(event.target.value)}
          onKeyDown={onKeyDown}
          data-testid="task-paste"
        />
        <button type="submit" className="button button--primary" disabled={locked || text.trim() === ""}>
          加入下载
        </button>
      </form>
      <div className="tasks__bar">
        <span className="tasks__summary" data-testid="task-summary">
          {`共 ${counts.total} 个任务 · 进行中 ${counts.running} · 已暂停 ${counts.paused} · 失败 ${counts.failed} · 已完成 ${counts.completed}`}
        </span>
        <span className="tasks__bulk">
          <button
            type="button"
            className="button button--small"
            disabled={locked || counts.running === 0}
            onClick={() => void run("暂停全部任务", () => bridge.invoke("pause_all_download_tasks", {}))}
          >
            全部暂停
          </button>
          <button
            type="button"
            className="button button--small"
            disabled={locked || counts.paused === 0}
            onClick={() => void run("继续全部任务", () => bridge.invoke("resume_all_download_tasks", {}))}
          >
            全部开始
          </button>
          <button
            type="button"
            className="button button--small"
            title="失败任务移入回收站的“任务历史”，可随时恢复到任务中心"
            disabled={locked || counts.failed === 0}
            onClick={() => void run("清空失败任务", () => bridge.invoke("clear_failed_tasks", {}))}
          >
            <Archive size={14} aria-hidden />
            清空失败
          </button>
          <button type="button" className="button button--small" disabled={locked || all.length === 0} onClick={clearAll}>
            <Trash2 size={14} aria-hidden />
            全部删除
          </button>
        </span>
      </div>
      {tasks.length === 0 ? (
        <div className="placeholder" data-testid="task-empty">
          任务中心还没有任务。在上方粘贴视频链接或分享文案即可开始下载。
        </div>
      ) : (
        <TaskList tasks={tasks} titles={titles} locked={locked} onAction={act} />
      )}
    </div>
  );
}

function TaskList({
  tasks,
  titles,
  locked,
  onAction,
}: {
  tasks: DownloadTaskSnapshot[];
  titles: TitleIndex;
  locked: boolean;
  onAction(task: DownloadTaskSnapshot, action: TaskAction): void;
}) {
  const scrollRef = useRef<HTMLDivElement>(null);
  const virtualizer = useVirtualizer({
    count: tasks.length,
    getScrollElement: () => scrollRef.current,
    estimateSize: () => TaskRowHeight,
    overscan: OverscanRows,
    getItemKey: (index) => tasks[index].id,
  });
  return (
    <div className="tasks__list" ref={scrollRef} data-testid="task-list">
      <div role="list" aria-label="任务列表" style={{ height: virtualizer.getTotalSize(), position: "relative" }}>
        {virtualizer.getVirtualItems().map((item) => {
          const task = tasks[item.index];
          return (
            <TaskRow
              key={item.key}
              task={task}
              title={taskTitle(task, titles)}
              top={item.start}
              locked={locked}
              onAction={onAction}
            />
          );
        })}
      </div>
    </div>
  );
}

const TaskRow = memo(function TaskRow({
  task,
  title,
  top,
  locked,
  onAction,
}: {
  task: DownloadTaskSnapshot;
  title: string;
  top: number;
  locked: boolean;
  onAction(task: DownloadTaskSnapshot, action: TaskAction): void;
}) {
  const percent = progressPercent(task);
  const transfer = transferText(task);
  const failed = task.stateRaw === "failed";
  const message = (task.message ?? "").trim();
  return (
    <div
      role="listitem"
      className={`task task--${task.stateRaw}`}
      style={{ transform: `translateY(${top}px)`, height: TaskRowHeight }}
      data-testid="task-row"
      data-task-id={task.id}
      data-state={task.stateRaw}
    >
      <div className="task__main">
        <div className="task__head">
          <span className="pill">{kindText(task)}</span>
          {task.sourcePlatform ? <span className="pill pill--accent">{task.sourcePlatform}</span> : null}
          {sequenceText(task) ? <span className="task__seq">{sequenceText(task)}</span> : null}
          <span className="task__title" title={task.link} data-testid="task-title">
            {title}
          </span>
          <span className={`task__state task__state--${task.stateRaw}`} data-testid="task-state">
            {stateText(task)}
          </span>
        </div>
        <div className="task__progress">
          <div
            className="task__bar"
            role="progressbar"
            aria-label="进度"
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={percent ?? undefined}
          >
            <div className="task__fill" style={{ width: `${percent ?? 0}%` }} />
          </div>
          <span className="task__percent" data-testid="task-percent">
            {percent === null ? "—" : `${percent}%`}
          </span>
          <span className="task__transfer" data-testid="task-transfer">
            {transfer}
          </span>
        </div>
        <div className={failed ? "task__message task__message--error" : "task__message"} data-testid="task-message" title={message}>
          {message}
        </div>
      </div>
      <div className="task__actions">
        {availableActions(task).map((action) => {
          const Icon = ActionIcons[action];
          return (
            <button
              key={action}
              type="button"
              className="button button--small"
              disabled={locked}
              onClick={() => onAction(task, action)}
              data-action={action}
            >
              <Icon size={13} aria-hidden />
              {ActionLabels[action]}
            </button>
          );
        })}
      </div>
    </div>
  );
});
