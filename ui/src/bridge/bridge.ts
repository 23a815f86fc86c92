// The only code that talks to the webview. Pages call the back end through named commands and hear
// from it through events; nothing else crosses.

import type { CommandArgs, CommandName, CommandResults } from "./generated/commands";

export type EventHandler = (payload: unknown) => void;

// `members`: the top-level members of the answer the caller reads; of a large answer only those are
// fetched, and the answer is not held for the next call (see invokeMembers).
export interface InvokeOptions {
  members?: readonly string[];
}

export interface Bridge {
  invoke<C extends CommandName>(
    name: C,
    args: CommandArgs[C] | Uint8Array,
    options?: InvokeOptions,
  ): Promise<CommandResults[C]>;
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

// A large answer is not inline: `fetch` names a one-shot address of the application's own scheme
// holding the value's JSON text, which is fetched and parsed off the window's main thread. `id` names
// the answer for the next message; with `base`, only the top-level members that changed are fetched
// (`"key":value` joined by commas), and `members` says for each member of the new answer in order which
// member of the held object `base` it repeats (its index), or -1 for the next one fetched. With `only`,
// the members the call named are fetched, and nothing is held.
interface Envelope {
  ok: boolean;
  value?: unknown;
  fetch?: string;
  id?: unknown;
  base?: unknown;
  members?: unknown;
  only?: unknown;
}

// The last large answer, kept so that the next one need only fetch the members that changed.
export interface HeldAnswer {
  id: string;
  value: unknown;
}

type Fetcher = (url: string, init: RequestInit) => Promise<Response>;

function toBase64(bytes: Uint8Array): string {
  let binary = "";
  for (const b of bytes) binary += String.fromCharCode(b);
  return btoa(binary);
}

const UnreadableAnswerText = "后台返回了无法识别的应答";
const NotConnectedText = "当前页面没有连接到 Movuna 后台";
export const AnswerFetchFailedText = "读取后台应答失败，请重试";

// True when a call got no answer from the back end at all (no bridge, a broken message, an unreadable
// envelope, a large answer that could not be fetched), as against a refusal sentence the back end sent.
export function isBridgeFailure(error: unknown): boolean {
  return (
    typeof error !== "string" ||
    error === UnreadableAnswerText ||
    error === NotConnectedText ||
    error === AnswerFetchFailedText
  );
}

function envelopeOf(answer: unknown): Envelope {
  if (typeof answer !== "string") throw UnreadableAnswerText;
  try {
    return JSON.parse(answer) as Envelope;
  } catch {
    throw UnreadableAnswerText;
  }
}

// Answers come back as {"ok":…,"value":…}; a rejected call rejects with the back end's sentence.
export function settle(answer: unknown): unknown {
  const envelope = envelopeOf(answer);
  if (!envelope.ok) throw envelope.value;
  return envelope.value;
}

const Fetched = -1;

// The new answer from the held object's members and the members fetched, in the order the envelope
// gives. Unchanged members are the held value's own objects: the page neither parses them again nor
// holds them twice.
function splicedMembers(envelope: Envelope, held: HeldAnswer | null, fetched: string): Record<string, unknown> {
  const base = held?.value;
  const layout = envelope.members;
  if (
    held === null ||
    envelope.base !== held.id ||
    typeof base !== "object" ||
    base === null ||
    Array.isArray(base) ||
    !Array.isArray(layout)
  ) {
    throw AnswerFetchFailedText;
  }
  let changed: Array<[string, unknown]>;
  try {
    changed = Object.entries(JSON.parse(`{${fetched}}`) as Record<string, unknown>);
  } catch {
    throw AnswerFetchFailedText;
  }
  const keys = Object.keys(base);
  const kept = base as Record<string, unknown>;
  const out: Record<string, unknown> = {};
  let next = 0;
  for (const slot of layout as unknown[]) {
    let entry: [string, unknown] | undefined;
    if (slot === Fetched) entry = changed[next++];
    else if (typeof slot === "number" && Number.isSafeInteger(slot) && slot >= 0 && slot < keys.length) {
      const key = keys[slot]!;
      entry = [key, kept[key]];
    }
    if (entry === undefined || entry[0] === "__proto__" || Object.prototype.hasOwnProperty.call(out, entry[0])) {
      throw AnswerFetchFailedText;
    }
    out[entry[0]] = entry[1];
  }
  if (next !== changed.length) throw AnswerFetchFailedText;
  return out;
}

// The same, fetching a large answer from where the envelope names: the address is the application's
// own (only the same origin is fetched) and serves once, so it is never cached. A failed fetch or an
// unreadable body rejects with one sentence instead of leaving the call pending. `held` is the answer
// the call's message named; `keep` receives the new answer when the envelope names it.
export async function settleFetched(
  answer: unknown,
  fetcher: Fetcher,
  origin: string,
  held: HeldAnswer | null = null,
  keep: (answer: HeldAnswer) => void = () => {},
): Promise<unknown> {
  const envelope = envelopeOf(answer);
  if (!envelope.ok) throw envelope.value;
  if (envelope.fetch === undefined) return envelope.value;
  if (typeof envelope.fetch !== "string" || !envelope.fetch.startsWith(`${origin}/`)) throw UnreadableAnswerText;
  // The body is read as text or parsed as it arrives, never copied into a script buffer first: a
  // large answer leaves no second copy of its bytes behind for the collector.
  const only = envelope.only === true;
  const spliced = !only && envelope.base !== undefined;
  let body: unknown;
  try {
    const response = await fetcher(envelope.fetch, { cache: "no-store" });
    if (!response.ok) throw AnswerFetchFailedText;
    body = only ? JSON.parse(`{${await response.text()}}`) : spliced ? await response.text() : await response.json();
  } catch {
    throw AnswerFetchFailedText;
  }
  if (only) return body;
  const value = spliced ? splicedMembers(envelope, held, body as string) : body;
  if (typeof envelope.id === "string") keep({ id: envelope.id, value });
  return value;
}

// A call that reads only these members of its answer, a whole state of which it wants a line or two:
// a large answer's other members are neither fetched nor parsed, and the page keeps holding the answer
// it held before, so the next call's answer is still made from that one. Names are plain names.
export function invokeMembers<C extends CommandName, K extends keyof CommandResults[C] & string>(
  bridge: Bridge,
  name: C,
  args: CommandArgs[C],
  members: readonly K[],
): Promise<Pick<CommandResults[C], K>> {
  return bridge.invoke(name, args, { members });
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

  // The answer fetched last; a call names it first in its message ("" for none), so that the back end
  // can send only what changed since.
  let last: HeldAnswer | null = null;
  // Answers settle in the order their envelopes arrived, which is the order the back end made them
  // (each from the state of its moment; calls run side by side there, so the order of the calls says
  // nothing). A large answer is fetched and parsed after its envelope arrives, and a later, smaller
  // one could otherwise settle first: the page would then apply the older whole state over the newer.
  // Each answer is still fetched at once; only its settling waits for the answers before it.
  let settledBefore: Promise<void> = Promise.resolve();

  const post = async (message: object): Promise<unknown> => {
    const handler = host.webkit?.messageHandlers?.movuna;
    if (!handler) throw NotConnectedText;
    const fetcher: Fetcher = (url, init) => win.fetch(url, init);
    // Built from the parts: a custom scheme's `origin` reads "null" in some engines.
    const origin = win.location ? `${win.location.protocol}//${win.location.host}` : "";
    const held = last;
    const text = JSON.stringify({ base: held?.id ?? "", ...message });
    const envelope = await handler.postMessage(text);
    let kept: HeldAnswer | null = null;
    const fetched = settleFetched(envelope, fetcher, origin, held, (answer) => {
      kept = answer;
    });
    // A failure waiting for its turn is not unhandled meanwhile: the turn below hands it on.
    fetched.catch(() => {});
    const turn = settledBefore
      .then(() => fetched)
      .then((value) => {
        // Held in the same order, so the next call names the newest answer.
        if (kept !== null) last = kept;
        return value;
      });
    settledBefore = turn.then(
      () => undefined,
      () => undefined,
    );
    return turn;
  };

  return {
    invoke(name, args, options) {
      // The members read come right after the held answer's name, where the back end looks for them.
      const only = options?.members?.length ? { only: [...options.members] } : {};
      const message =
        args instanceof Uint8Array
          ? { ...only, kind: "invoke", cmd: name, bytes: toBase64(args) }
          : { ...only, kind: "invoke", cmd: name, args };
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
