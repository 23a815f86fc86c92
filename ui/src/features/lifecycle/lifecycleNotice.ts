// What the main window shows for a lifecycle action of the shell ("movuna-lifecycle-action" from the
// tray, the menu bar, a second launch or a deep link): every action's message goes to the status line,
// and "tasks" (the outcome of the tray's paste, start and pause) also switches to the task view. The
// dialogs and windows some actions open are MainWindowDialogs' part.

export interface LifecycleNotice {
  message: string;
  showTasks: boolean;
}

// null for a payload without a message text.
export function lifecycleNoticeOf(payload: unknown): LifecycleNotice | null {
  const { action, message } = (payload ?? {}) as { action?: unknown; message?: unknown };
  if (typeof message !== "string" || message === "") return null;
  return { message, showTasks: action === "tasks" };
}
