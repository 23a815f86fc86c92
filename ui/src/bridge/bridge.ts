// The only code that talks to the webview. Pages call the back end through named commands and hear
// from it through events; nothing else crosses.

import type { CommandArgs, CommandName, CommandResults } from "./generated/commands";

export type EventHandler = (payload: unknown) => void;

export interface Bridge {
  invoke<C extends CommandName>(name: C, args: CommandArgs[C] | Uint8Array): Promise<CommandResults[C]>;
  listen(event: string, handler: EventHandler): () => void;
  // Answers what the back end said of the event (null for most; a window opening says what it did).
  emit(event: string, payload?: unknown): Promise<unknown>;
}

interface MessageHandler {
  postMessage(message: string): Promise<unknown>;
}

interface WebkitWindow {
  webkit?: { messageHandlers?: { movuna?: MessageHandler } };
  __movunaReceiveEvent?: (name: string, payload: unknown) => void;
}

interface Envelope {
  ok: boolean;
  value: unknown;
}

function toBase64(bytes: Uint8Array): string {
  let binary = "";
  for (const b of bytes) binary += String.fromCharCode(b);
  return btoa(binary);
}

const UnreadableAnswerText = "后台返回了无法识别的应答";
const NotConnectedText = "当前页面没有连接到 Movuna 后台";

// True when a call got no answer from the back end at all (no bridge, a broken message, an unreadable
// envelope), as against a refusal sentence the back end sent.
export function isBridgeFailure(error: unknown): boolean {
  return typeof error !== "string" || error === UnreadableAnswerText || error === NotConnectedText;
}

// Answers come back as {"ok":…,"value":…}; a rejected call rejects with the back end's sentence.
export function settle(answer: unknown): unknown {
  if (typeof answer !== "string") throw UnreadableAnswerText;
  let envelope: Envelope;
  try {
    envelope = JSON.parse(answer) as Envelope;
  } catch {
    throw UnreadableAnswerText;
  }
  if (!envelope.ok) throw envelope.value;
  return envelope.value;
}

// True inside the desktop shell; false in a browser preview of the pages, where no call is answered.
export function hasDesktopShell(win: Window = window): boolean {
  return (win as unknown as WebkitWindow).webkit?.messageHandlers?.movuna !== undefined;
}

export function createWebkitBridge(win: Window = window): Bridge {
  const host = win as unknown as WebkitWindow;
  const listeners = new Map<string, Set<EventHandler>>();

  host.__movunaReceiveEvent = (name, payload) => {
    for (const handler of listeners.get(name) ?? []) handler(payload);
  };

  const post = async (message: object): Promise<unknown> => {
    const handler = host.webkit?.messageHandlers?.movuna;
    if (!handler) throw NotConnectedText;
    return settle(await handler.postMessage(JSON.stringify(message)));
  };

  return {
    invoke(name, args) {
      const message =
        args instanceof Uint8Array
          ? { kind: "invoke", cmd: name, bytes: toBase64(args) }
          : { kind: "invoke", cmd: name, args };
      return post(message) as Promise<never>;
    },
    listen(event, handler) {
      let set = listeners.get(event);
      if (!set) {
        set = new Set();
        listeners.set(event, set);
      }
      set.add(handler);
      return () => set?.delete(handler);
    },
    async emit(event, payload) {
      return post({ kind: "emit", event, payload: payload ?? null });
    },
  };
}
