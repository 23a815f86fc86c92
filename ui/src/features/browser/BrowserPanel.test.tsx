import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import type { Bridge, EventHandler } from "../../bridge/bridge";
import { BridgeProvider } from "../../bridge/context";
import { StateClientProvider } from "../../state/store";
import type { StateClient } from "../../state/stateClient";
import { BrowserPanel } from "./BrowserPanel";

afterEach(cleanup);

const closed = {
  isOpen: false,
  isLoading: false,
  currentUrl: "https://www.douyin.com/",
  isCreatorHomepage: false,
  statusText: "内置浏览器未打开",
  capturedResources: [],
  tabs: [],
  bookmarks: [],
  history: [],
  lastUrl: "https://www.douyin.com/",
};

function setup(invoke: (name: string, args: unknown) => Promise<unknown>) {
  const handlers = new Map<string, EventHandler>();
  const calls: [string, unknown][] = [];
  const bridge: Bridge = {
    invoke: (async (name: string, args: unknown) => {
      calls.push([name, args]);
      return invoke(name, args);
    }) as Bridge["invoke"],
    listen: (event, handler) => {
      handlers.set(event, handler);
      return () => handlers.delete(event);
    },
    emit: async () => undefined,
  };
  const client = {
    subscribe: () => () => undefined,
    getState: () => null,
  } as unknown as StateClient;
  render(
    <BridgeProvider bridge={bridge}>
      <StateClientProvider client={client}>
        <BrowserPanel />
      </StateClientProvider>
    </BridgeProvider>,
  );
  return { handlers, calls };
}

describe("BrowserPanel", () => {
  it("shows the status, opens the browser and lists captures", async () => {
    let setupResult!: ReturnType<typeof setup>;
    await act(async () => {
      setupResult = setup(async (name) => {
        if (name === "get_douyin_browser_status") return closed;
        if (name === "open_douyin_browser") return { ...closed, isOpen: true, isLoading: true, statusText: "页面加载中…" };
        throw `unexpected ${name}`;
      });
    });
    expect(screen.getByTestId("browser-status").textContent).toBe("内置浏览器未打开");
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "打开内置浏览器" }));
    });
    expect(setupResult.calls[setupResult.calls.length - 1]).toEqual(["open_douyin_browser", { url: "" }]);
    expect(screen.getByTestId("browser-status").textContent).toBe("页面加载中…");
    await act(async () => {
      setupResult.handlers.get("douyin-browser-state")?.({
        ...closed,
        isOpen: true,
        statusText: "已捕获 1 个视频资源",
        capturedResources: [
          { id: "r1", url: "https://cdn.example/clip.mp4", host: "cdn.example", mediaType: "MP4", pageTitle: "", sizeStatus: "约 2.3 MB", recommended: false },
        ],
      });
    });
    expect(screen.getByRole("button", { name: "捕获资源（1）" })).toBeTruthy();
    await act(async () => {
      setupResult.handlers.get("douyin-browser-toolbar-action")?.({ action: "resources" });
    });
    expect(screen.getByText("约 2.3 MB")).toBeTruthy();
    expect(screen.getByText("https://cdn.example/clip.mp4")).toBeTruthy();
  });

  it("shows refusals and toolbar failures", async () => {
    let setupResult!: ReturnType<typeof setup>;
    await act(async () => {
      setupResult = setup(async (name) => {
        if (name === "get_douyin_browser_status") return closed;
        throw "内置浏览器只允许访问支持平台的官方页面：抖音、视频号、小红书、哔哩哔哩、快手、YouTube 和小鹅通";
      });
    });
    await act(async () => {
      setupResult.handlers.get("douyin-browser-toolbar-action")?.({ action: "error:内置浏览器只允许 HTTPS 页面" });
    });
    expect(screen.getByTestId("browser-message").textContent).toBe("内置浏览器操作失败：内置浏览器只允许 HTTPS 页面");
    await act(async () => {
      setupResult.handlers.get("douyin-browser-toolbar-action")?.({ action: "open-attachments" });
    });
    expect(screen.getByTestId("browser-message").textContent).toBe("请先打开视频库，再使用附件文件夹");
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "打开内置浏览器" }));
    });
    expect(screen.getByTestId("browser-message").textContent).toContain("内置浏览器只允许访问支持平台的官方页面");
  });
});
