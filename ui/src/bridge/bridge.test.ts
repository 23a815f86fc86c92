// @vitest-environment node
import { describe, expect, it } from "vitest";
import { createWebkitBridge, invokeMembers, isBridgeFailure, settle } from "./bridge";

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
  // one and, when it still knows the held one, how many of its members the page keeps from each end.
  it("a later answer fetches only the members that changed and keeps the held ones", async () => {
    const answers = [
      { settings: { pollSeconds: 2 }, videos: [{ title: "一号作品" }, { title: "二号" }], statusText: "好" },
      { settings: { pollSeconds: 3 }, videos: [{ title: "一号作品" }, { title: "二号" }], statusText: "好" },
      { settings: { pollSeconds: 3 }, videos: [{ title: "一号作品" }, { title: "改名了" }], statusText: "好" },
      { settings: { pollSeconds: 3 }, statusText: "好" },
      { settings: { pollSeconds: 3 }, added: [1], statusText: "好" },
      { statusText: "好", settings: { pollSeconds: 4 }, added: [1] },
    ];
    const ids = answers.map((_, i) => String.fromCharCode(97 + i).repeat(32));
    const bodies: string[] = [];
    const posted: string[] = [];
    let call = 0;
    const { win } = fakeWindow((message) => {
      posted.push(message);
      const i = call++;
      const text = JSON.stringify(answers[i]);
      if (i === 0) {
        bodies.push(text);
        return JSON.stringify({ ok: true, fetch: answerUrl, id: ids[0] });
      }
      // A member equal to one of the answer before (by key) is named by its index; others are sent.
      const before = Object.entries(answers[i - 1]!).map(([k, v]) => `${JSON.stringify(k)}:${JSON.stringify(v)}`);
      const members: number[] = [];
      const sent: string[] = [];
      for (const [k, v] of Object.entries(answers[i]!)) {
        const text = `${JSON.stringify(k)}:${JSON.stringify(v)}`;
        members.push(before.indexOf(text));
        if (!before.includes(text)) sent.push(text);
      }
      bodies.push(sent.join(","));
      return JSON.stringify({ ok: true, fetch: answerUrl, id: ids[i], base: ids[i - 1], members });
    });
    Object.assign(win, {
      location: { protocol: "movuna-app:", host: "localhost" },
      fetch: () => Promise.resolve(new Response(new TextEncoder().encode(bodies[bodies.length - 1]!))),
    });
    const bridge = createWebkitBridge(win);
    const seen: Array<Record<string, unknown>> = [];
    for (const answer of answers) {
      const value = (await bridge.invoke("notify_action", { action: "x" })) as unknown as Record<string, unknown>;
      expect(value).toEqual(answer);
      expect(Object.keys(value)).toEqual(Object.keys(answer));
      seen.push(value);
    }
    expect(posted.map((m) => JSON.parse(m).base)).toEqual(["", ...ids.slice(0, -1)]);
    expect(posted[1]!.startsWith(`{"base":"${ids[0]}",`)).toBe(true);
    // One setting changed: the records are neither fetched nor parsed again, they are the same objects.
    expect(bodies[1]).toBe('"settings":{"pollSeconds":3}');
    expect(seen[1]!.videos).toBe(seen[0]!.videos);
    expect(seen[2]!.settings).toBe(seen[1]!.settings);
    expect(seen[3]!.statusText).toBe(seen[2]!.statusText);
    expect(bodies[3]).toBe("");
    // Kept members come in the new answer's order, around those fetched.
    expect(bodies[5]).toBe('"settings":{"pollSeconds":4}');
    expect(seen[5]!.added).toBe(seen[4]!.added);
  });

  it.each([
    { name: "a base other than the held answer", base: "f".repeat(32), members: [0, -1], body: '"b":2' },
    { name: "a member the held answer does not have", base: "a".repeat(32), members: [1], body: "" },
    { name: "a negative index", base: "a".repeat(32), members: [-2], body: "" },
    { name: "an index that is no number", base: "a".repeat(32), members: ["0"], body: "" },
    { name: "no list of members", base: "a".repeat(32), members: 1, body: "" },
    { name: "more members taken than fetched", base: "a".repeat(32), members: [0, -1], body: "" },
    { name: "fewer members taken than fetched", base: "a".repeat(32), members: [-1], body: '"b":2,"c":3' },
    { name: "a fetched member the held answer also gives", base: "a".repeat(32), members: [0, -1], body: '"a":2' },
    { name: "a member taken twice", base: "a".repeat(32), members: [0, 0], body: "" },
    { name: "a fetched member that would be the prototype", base: "a".repeat(32), members: [-1], body: '"__proto__":{}' },
    { name: "fetched bytes that are no members", base: "a".repeat(32), members: [-1], body: '"b":' },
  ])("an envelope naming $name rejects with a sentence", async ({ base, members, body }) => {
    let call = 0;
    const { win } = fakeWindow(() =>
      call++ === 0
        ? JSON.stringify({ ok: true, fetch: answerUrl, id: "a".repeat(32) })
        : JSON.stringify({ ok: true, fetch: answerUrl, id: "b".repeat(32), base, members }),
    );
    let fetches = 0;
    Object.assign(win, {
      location: { protocol: "movuna-app:", host: "localhost" },
      fetch: () => (fetches++ === 0 ? jsonResponse('{"a":1}') : jsonResponse(body)),
    });
    const bridge = createWebkitBridge(win);
    await expect(bridge.invoke("notify_action", { action: "x" })).resolves.toEqual({ a: 1 });
    await expect(bridge.invoke("notify_action", { action: "x" })).rejects.toBe("读取后台应答失败，请重试");
  });

  it("a call reading a few members names them after the held answer, and the page keeps holding that one", async () => {
    const posted: string[] = [];
    const envelopes = [
      JSON.stringify({ ok: true, fetch: answerUrl, id: "a".repeat(32) }),
      JSON.stringify({ ok: true, fetch: answerUrl, only: true }),
      JSON.stringify({ ok: true, fetch: answerUrl, id: "b".repeat(32), base: "a".repeat(32), members: [0, -1] }),
    ];
    const bodies = ['{"videos":[{"title":"一号"}],"statusText":"好"}', '"statusText":"已是最新版本"', '"statusText":"就绪"'];
    const { win } = fakeWindow((message) => {
      posted.push(message);
      return envelopes[posted.length - 1];
    });
    Object.assign(win, {
      location: { protocol: "movuna-app:", host: "localhost" },
      fetch: () => jsonResponse(bodies[posted.length - 1]!),
    });
    const bridge = createWebkitBridge(win);
    const first = (await bridge.invoke("notify_action", { action: "x" })) as unknown as Record<string, unknown>;
    const read = await invokeMembers(bridge, "check_app_update", { background: true }, ["statusText"]);
    expect(read).toEqual({ statusText: "已是最新版本" });
    expect(posted[1]!.startsWith(`{"base":"${"a".repeat(32)}","only":["statusText"],"kind":"invoke",`)).toBe(true);
    // The next call still names the answer held before, and takes its records from it.
    const next = (await bridge.invoke("notify_action", { action: "x" })) as unknown as Record<string, unknown>;
    expect(JSON.parse(posted[2]!).base).toBe("a".repeat(32));
    expect(next).toEqual({ videos: [{ title: "一号" }], statusText: "就绪" });
    expect(next.videos).toBe(first.videos);
  });

  // Two calls in flight: the first answer is large and still being fetched when the second, made
  // later by the back end, arrives inline. The page must see them in the order they were made, or an
  // older whole state would be applied over the newer one; a first answer that fails to arrive holds
  // the second back only until it has failed. The next call names the newer answer as held.
  it.each([
    { name: "the first fetched late", firstFetch: "ok" as const, first: { ok: true, value: { statusText: "旧" } } },
    { name: "the first failing late", firstFetch: "fails" as const, first: { ok: false, value: "读取后台应答失败，请重试" } },
  ])("answers reach the page in the order they arrived: $name", async ({ firstFetch, first }) => {
    const posted: string[] = [];
    const envelopes = [
      JSON.stringify({ ok: true, fetch: answerUrl, id: "a".repeat(32) }),
      JSON.stringify({ ok: true, fetch: `${answerUrl}2`, id: "b".repeat(32) }),
      '{"ok":true,"value":null}',
    ];
    const { win } = fakeWindow((message) => {
      posted.push(message);
      return envelopes[posted.length - 1];
    });
    let releaseFirst: () => void = () => {};
    const firstReleased = new Promise<void>((resolve) => (releaseFirst = resolve));
    Object.assign(win, {
      location: { protocol: "movuna-app:", host: "localhost" },
      fetch: async (url: string) => {
        if (url === answerUrl) {
          await firstReleased;
          if (firstFetch === "fails") throw new TypeError("Load failed");
          return jsonResponse('{"statusText":"旧"}');
        }
        return jsonResponse('{"statusText":"新"}');
      },
    });
    const bridge = createWebkitBridge(win);
    const seen: Array<{ ok: boolean; value: unknown }> = [];
    const record = (call: Promise<unknown>) =>
      call.then(
        (value) => void seen.push({ ok: true, value }),
        (error: unknown) => void seen.push({ ok: false, value: error }),
      );
    const older = record(bridge.invoke("notify_action", { action: "x" }));
    const newer = record(bridge.invoke("notify_action", { action: "x" }));
    // The second answer has arrived and been fetched; the first is still on its way.
    await new Promise((resolve) => setTimeout(resolve, 20));
    releaseFirst();
    await Promise.all([older, newer]);
    expect(seen).toEqual([first, { ok: true, value: { statusText: "新" } }]);
    await bridge.invoke("notify_action", { action: "x" });
    expect(JSON.parse(posted[2]!).base).toBe("b".repeat(32));
  });

  it("members fetched that do not read as members reject with a sentence", async () => {
    const shell = shellWindow(JSON.stringify({ ok: true, fetch: answerUrl, only: true }), () => jsonResponse('"statusText":'));
    await expect(
      invokeMembers(createWebkitBridge(shell.win), "check_app_update", { background: true }, ["statusText"]),
    ).rejects.toBe("读取后台应答失败，请重试");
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
