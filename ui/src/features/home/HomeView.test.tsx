import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import type { Bridge } from "../../bridge/bridge";
import { BridgeProvider } from "../../bridge/context";
import { HomeView } from "./HomeView";

function fakeBridge(fail?: string, statusText = "请打开或新建一个视频库") {
  const calls: Array<[string, unknown]> = [];
  const bridge: Bridge = {
    invoke: (async (name: string, args: unknown) => {
      if (name === "load_app_state") return { statusText };
      calls.push([name, args]);
      if (fail) throw fail;
      return null;
    }) as Bridge["invoke"],
    listen: () => () => undefined,
    emit: async () => undefined,
  };
  return { bridge, calls };
}

afterEach(cleanup);

describe("HomeView", () => {
  it("announces itself on start and records a click", async () => {
    const { bridge, calls } = fakeBridge();
    render(
      <BridgeProvider bridge={bridge}>
        <HomeView />
      </BridgeProvider>,
    );
    expect(screen.getByRole("heading").textContent).toBe("Movuna");
    await act(async () => {
      fireEvent.click(screen.getByTestId("record-action"));
    });
    expect(calls).toEqual([
      ["notify_action", { action: "打开主界面" }],
      ["notify_action", { action: "点击记录操作" }],
    ]);
    expect(screen.getByTestId("status").textContent).toBe("已记录这次操作");
  });

  it("shows the back end's sentence when a call is refused", async () => {
    const { bridge } = fakeBridge("Command notify_action not found");
    await act(async () => {
      render(
        <BridgeProvider bridge={bridge}>
          <HomeView />
        </BridgeProvider>,
      );
    });
    expect(screen.getByTestId("status").textContent).toBe("Command notify_action not found");
  });

  it("shows the state's status text from the back end", async () => {
    const { bridge } = fakeBridge(undefined, "主状态文件不可用，已从最后可用状态恢复；原文件未被删除");
    await act(async () => {
      render(
        <BridgeProvider bridge={bridge}>
          <HomeView />
        </BridgeProvider>,
      );
    });
    expect(screen.getByTestId("state-text").textContent).toBe(
      "主状态文件不可用，已从最后可用状态恢复；原文件未被删除",
    );
  });
});
