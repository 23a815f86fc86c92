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
      { base: "", kind: "invoke", cmd: "notify_action", args: { action: "保存设置" } },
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
    expect(JSON.parse(posted[0]!)).toEqual({ base: "", kind: "invoke", cmd: "notify_action", bytes: "AAH/" });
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

  // The back end's side of a call: the message names the held answer first; the envelope names the new
  // one and, when it still knows the held one, how much of it the page keeps from each end.
  it("a later answer is fetched as the bytes between what it shares with the held one", async () => {
    const encoder = new TextEncoder();
    const answers = [
      '{"settings":{"pollSeconds":2},"videos":[{"title":"一号作品"},{"title":"二号"}]}',
      '{"settings":{"pollSeconds":3},"videos":[{"title":"一号作品"},{"title":"二号"}]}',
      '{"settings":{"pollSeconds":3},"videos":[{"title":"一号作品"},{"title":"改名了"}]}',
    ];
    const ids = ["a".repeat(32), "b".repeat(32), "c".repeat(32)];
    const bodies: Uint8Array[] = [];
    const posted: string[] = [];
    let call = 0;
    const { win } = fakeWindow((message) => {
      posted.push(message);
      const i = call++;
      const text = encoder.encode(answers[i]!);
      if (i === 0) {
        bodies.push(text);
        return JSON.stringify({ ok: true, fetch: answerUrl, id: ids[0] });
      }
      // The bytes shared with the answer before: head and tail, cut anywhere, also inside a character.
      const before = encoder.encode(answers[i - 1]!);
      let head = 0;
      while (head < text.length && text[head] === before[head]) head += 1;
      let tail = 0;
      while (tail < text.length - head && text[text.length - 1 - tail] === before[before.length - 1 - tail]) tail += 1;
      bodies.push(text.subarray(head, text.length - tail));
      return JSON.stringify({ ok: true, fetch: answerUrl, id: ids[i], base: ids[i - 1], head, tail });
    });
    Object.assign(win, {
      location: { protocol: "movuna-app:", host: "localhost" },
      fetch: () => Promise.resolve(new Response(bodies[bodies.length - 1]!.slice())),
    });
    const bridge = createWebkitBridge(win);
    for (const text of answers) {
      await expect(bridge.invoke("notify_action", { action: "x" })).resolves.toEqual(JSON.parse(text));
    }
    expect(posted.map((m) => JSON.parse(m).base)).toEqual(["", ids[0], ids[1]]);
    expect(posted[1]!.startsWith(`{"base":"${ids[0]}",`)).toBe(true);
    expect(bodies[1]!.length).toBeLessThan(4);
  });

  it.each([
    { name: "a base other than the held answer", base: "f".repeat(32), head: 1, tail: 1 },
    { name: "more kept than the held answer has", base: "a".repeat(32), head: 10, tail: 10 },
    { name: "a negative length", base: "a".repeat(32), head: -1, tail: 1 },
    { name: "a length that is no number", base: "a".repeat(32), head: "1", tail: 1 },
  ])("an envelope naming $name rejects with a sentence", async ({ base, head, tail }) => {
    let call = 0;
    const { win } = fakeWindow(() =>
      call++ === 0
        ? JSON.stringify({ ok: true, fetch: answerUrl, id: "a".repeat(32) })
        : JSON.stringify({ ok: true, fetch: answerUrl, id: "b".repeat(32), base, head, tail }),
    );
    Object.assign(win, {
      location: { protocol: "movuna-app:", host: "localhost" },
      fetch: () => jsonResponse('{"a":1}'),
    });
    const bridge = createWebkitBridge(win);
    await expect(bridge.invoke("notify_action", { action: "x" })).resolves.toEqual({ a: 1 });
    await expect(bridge.invoke("notify_action", { action: "x" })).rejects.toBe("读取后台应答失败，请重试");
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
