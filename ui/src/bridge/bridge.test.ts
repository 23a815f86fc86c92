import { describe, expect, it } from "vitest";
import { createWebkitBridge, settle } from "./bridge";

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
