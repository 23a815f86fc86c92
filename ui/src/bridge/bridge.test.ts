import { describe, expect, it } from "vitest";
import { createWebkitBridge, isBridgeFailure, settle } from "./bridge";

function fakeWindow(answer: (message: string) => unknown) {
  const posted: string[] = [];
  const win = {
    webkit: {
      messageHandlers: {
        movuna: {
          postMessage: async (message: string) => {
            posted.push(message);
            return answer(message);
          },
        },
      },
    },
  } as unknown as Window & { __movunaReceiveEvent?: (name: string, payload: unknown) => void };
  return { win, posted };
}

describe("settle", () => {
  it.each([
    ['{"ok":true,"value":null}', { ok: true, value: null }],
    ['{"ok":true,"value":{"a":[1,"二"]}}', { ok: true, value: { a: [1, "二"] } }],
    ['{"ok":false,"value":"Command x not found"}', { ok: false, value: "Command x not found" }],
    ["not json", { ok: false, value: "后台返回了无法识别的应答" }],
    [42, { ok: false, value: "后台返回了无法识别的应答" }],
  ])("%s", (answer, expected) => {
    let outcome: { ok: boolean; value: unknown };
    try {
      outcome = { ok: true, value: settle(answer) };
    } catch (error) {
      outcome = { ok: false, value: error };
    }
    expect(outcome).toEqual(expected);
  });
});

describe("createWebkitBridge", () => {
  it("posts invoke messages and resolves with the value", async () => {
    const { win, posted } = fakeWindow(() => '{"ok":true,"value":null}');
    const bridge = createWebkitBridge(win);
    await expect(bridge.invoke("notify_action", { action: "保存设置" })).resolves.toBeNull();
    expect(posted.map((m) => JSON.parse(m))).toEqual([
      { kind: "invoke", cmd: "notify_action", args: { action: "保存设置" } },
    ]);
  });

  it("rejects with the back end's sentence as a string", async () => {
    const { win } = fakeWindow(() => JSON.stringify({ ok: false, value: "链接不能为空" }));
    const bridge = createWebkitBridge(win);
    await expect(bridge.invoke("notify_action", { action: "x" })).rejects.toBe("链接不能为空");
  });

  it("sends byte payloads as base64", async () => {
    const { win, posted } = fakeWindow(() => '{"ok":true,"value":null}');
    await createWebkitBridge(win).invoke("notify_action", new Uint8Array([0, 1, 255]));
    expect(JSON.parse(posted[0]!)).toEqual({ kind: "invoke", cmd: "notify_action", bytes: "AAH/" });
  });

  it("delivers events to listeners until they unsubscribe", () => {
    const { win } = fakeWindow(() => '{"ok":true,"value":null}');
    const bridge = createWebkitBridge(win);
    const seen: unknown[] = [];
    const stop = bridge.listen("movuna-runtime-state-changed", (p) => seen.push(p));
    win.__movunaReceiveEvent?.("movuna-runtime-state-changed", { revision: 3 });
    win.__movunaReceiveEvent?.("other-event", 1);
    stop();
    win.__movunaReceiveEvent?.("movuna-runtime-state-changed", { revision: 4 });
    expect(seen).toEqual([{ revision: 3 }]);
  });

  it("rejects when the page is not inside the application", async () => {
    const bridge = createWebkitBridge({} as Window);
    await expect(bridge.invoke("notify_action", { action: "x" })).rejects.toBe("当前页面没有连接到 Movuna 后台");
  });
});

describe("large answers fetched from the application's scheme", () => {
  const origin = "movuna-app://localhost";
  const answerUrl = `${origin}/__answer/0123456789abcdef0123456789abcdef`;

  function shellWindow(answer: string, fetchImpl: (url: string, init: RequestInit) => Promise<Response>) {
    const { win } = fakeWindow(() => answer);
    const fetched: Array<[string, RequestInit]> = [];
    Object.assign(win, {
      location: { protocol: "movuna-app:", host: "localhost" },
      fetch: (url: string, init: RequestInit) => {
        fetched.push([url, init]);
        return fetchImpl(url, init);
      },
    });
    return { win, fetched };
  }

  const jsonResponse = (text: string, status = 200) =>
    Promise.resolve(new Response(text, { status, headers: { "Content-Type": "application/json" } }));

  it.each([
    {
      name: "a fetch envelope resolves with the fetched value, uncached",
      answer: JSON.stringify({ ok: true, fetch: answerUrl }),
      fetch: () => jsonResponse('{"videos":[{"id":"一"}],"count":1}'),
      outcome: { ok: true, value: { videos: [{ id: "一" }], count: 1 } },
      fetched: [answerUrl],
    },
    {
      name: "an inline answer is not fetched",
      answer: '{"ok":true,"value":{"a":1}}',
      fetch: () => jsonResponse("{}"),
      outcome: { ok: true, value: { a: 1 } },
      fetched: [],
    },
    {
      name: "a refusal is not fetched",
      answer: JSON.stringify({ ok: false, value: "链接不能为空" }),
      fetch: () => jsonResponse("{}"),
      outcome: { ok: false, value: "链接不能为空" },
      fetched: [],
    },
    {
      name: "a fetch that fails rejects with a sentence",
      answer: JSON.stringify({ ok: true, fetch: answerUrl }),
      fetch: () => Promise.reject(new TypeError("Load failed")),
      outcome: { ok: false, value: "读取后台应答失败，请重试" },
      fetched: [answerUrl],
    },
    {
      name: "an answer already fetched (not found) rejects with a sentence",
      answer: JSON.stringify({ ok: true, fetch: answerUrl }),
      fetch: () => jsonResponse("", 404),
      outcome: { ok: false, value: "读取后台应答失败，请重试" },
      fetched: [answerUrl],
    },
    {
      name: "a cut-off body rejects with a sentence",
      answer: JSON.stringify({ ok: true, fetch: answerUrl }),
      fetch: () => jsonResponse('{"videos":['),
      outcome: { ok: false, value: "读取后台应答失败，请重试" },
      fetched: [answerUrl],
    },
    {
      name: "an address outside the application is never fetched",
      answer: JSON.stringify({ ok: true, fetch: "https://example.invalid/__answer/x" }),
      fetch: () => jsonResponse("{}"),
      outcome: { ok: false, value: "后台返回了无法识别的应答" },
      fetched: [],
    },
  ])("$name", async ({ answer, fetch, outcome, fetched }) => {
    const shell = shellWindow(answer, fetch);
    const bridge = createWebkitBridge(shell.win);
    let seen: { ok: boolean; value: unknown };
    try {
      seen = { ok: true, value: await bridge.invoke("notify_action", { action: "x" }) };
    } catch (error) {
      seen = { ok: false, value: error };
    }
    expect(seen).toEqual(outcome);
    expect(shell.fetched.map(([url]) => url)).toEqual(fetched);
    for (const [, init] of shell.fetched) expect(init).toMatchObject({ cache: "no-store" });
  });

  it("counts a failed fetch as a bridge failure, not a refusal", async () => {
    const shell = shellWindow(JSON.stringify({ ok: true, fetch: answerUrl }), () => Promise.reject(new TypeError("x")));
    const error = await createWebkitBridge(shell.win)
      .invoke("notify_action", { action: "x" })
      .catch((e: unknown) => e);
    expect(isBridgeFailure(error)).toBe(true);
    expect(isBridgeFailure("链接不能为空")).toBe(false);
  });
});
