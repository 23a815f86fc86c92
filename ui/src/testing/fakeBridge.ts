// A bridge for tests: each command answers through a handler (a value, or a function of the arguments
// that may return a promise or throw), every call is recorded, and events can be sent to listeners.

import type { Bridge, EventHandler } from "../bridge/bridge";
import type { AppState } from "../bridge/generated/commands";

export type Handler = unknown | ((args: unknown) => unknown);

export function fakeBridge(handlers: Record<string, Handler> = {}) {
  const calls: Array<[string, unknown]> = [];
  const listeners = new Map<string, Set<EventHandler>>();
  const bridge: Bridge = {
    invoke: (async (name: string, args: unknown) => {
      calls.push([name, args]);
      if (!(name in handlers)) throw `该功能尚未完成：${name}`;
      const handler = handlers[name];
      return typeof handler === "function" ? await (handler as (a: unknown) => unknown)(args) : handler;
    }) as Bridge["invoke"],
    listen(event, handler) {
      const set = listeners.get(event) ?? new Set();
      set.add(handler);
      listeners.set(event, set);
      return () => set.delete(handler);
    },
    emit: async () => undefined,
  };
  const send = (event: string, payload: unknown) => {
    for (const handler of listeners.get(event) ?? []) handler(payload);
  };
  const callsOf = (name: string) => calls.filter(([n]) => n === name).map(([, args]) => args);
  return { bridge, calls, send, callsOf, handlers };
}

// A promise the test settles by hand.
export function deferred<T = unknown>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// A state with the fields the workspace reads; the rest of AppState does not matter to these tests.
export function makeState(overrides: Record<string, unknown> = {}): AppState {
  return {
    settings: {
      activeMovunaFileAutoNameEnabled: true,
      activeMovunaFileManualName: false,
      activeMovunaFileCreationDateText: "",
      workspaceContentLayoutMode: "vertical",
      mainSidebarCollapsed: false,
      markdownExportFolderPath: "",
      markdownExportDir: "",
      typeOptions: ["口播", "剧情"],
    },
    activeLibrary: null,
    openMode: "",
    recentRepositories: [],
    videos: [],
    downloadTaskHistory: [],
    deletedTaskHistory: [],
    runtimeLogs: [],
    statusText: "",
    ...overrides,
  } as unknown as AppState;
}

export function makeLibraryState(overrides: Record<string, unknown> = {}): AppState {
  return makeState({
    activeLibrary: {
      displayName: "甲库",
      rootPath: "/data/甲库",
      databasePath: "/data/甲库/甲库.mvlb",
      statusText: "",
      readOnly: false,
    },
    openMode: "repository",
    ...overrides,
  });
}

export const flush = () => new Promise<void>((resolve) => setTimeout(resolve, 0));
