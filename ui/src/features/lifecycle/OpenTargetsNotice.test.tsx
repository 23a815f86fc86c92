import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import type { Bridge, EventHandler } from "../../bridge/bridge";
import { BridgeProvider } from "../../bridge/context";
import { OpenTargetsNotice } from "./OpenTargetsNotice";

afterEach(cleanup);

describe("OpenTargetsNotice", () => {
  it("drains at start and at each announcement and shows the last outcome", async () => {
    const queue: unknown[][] = [[{ kind: "open", value: "/a.mp4" }], [{ kind: "link", value: "https://v.example/1" }]];
    const handlers = new Map<string, EventHandler>();
    const bridge: Bridge = {
      invoke: (async (name: string) => {
        if (name === "consume_lifecycle_open_targets") return queue.shift() ?? [];
        throw `该功能尚未完成：${name}`;
      }) as Bridge["invoke"],
      listen: (event, handler) => {
        handlers.set(event, handler);
        return () => handlers.delete(event);
      },
      emit: async () => undefined,
    };
    await act(async () => {
      render(
        <BridgeProvider bridge={bridge}>
          <OpenTargetsNotice confirm={() => true} />
        </BridgeProvider>,
      );
    });
    expect(screen.getByTestId("open-targets").textContent).toBe("已打开链接中的文件");
    await act(async () => {
      handlers.get("movuna-open-targets-available")?.(null);
    });
    expect(screen.getByTestId("open-targets").textContent).toBe("该功能尚未完成：add_download_task");
  });
});
