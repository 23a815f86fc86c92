import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it } from "vitest";
import type { Bridge, EventHandler } from "../../bridge/bridge";
import { BrowserPanel } from "./BrowserPanel";
import { HomepageSelectionDialog } from "./HomepageSelectionDialog";
import { useBrowserLink } from "./useBrowserLink";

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

// The window's side of the link: the panel, and the status line the link speaks through.
function Harness({ bridge, libraryRoot, onReveal }: { bridge: Bridge; libraryRoot: string; onReveal: () => void }) {
  const [said, setSaid] = useState("");
  const [applied, setApplied] = useState(0);
  const link = useBrowserLink({ bridge, libraryRoot, say: setSaid, revealPanel: onReveal, apply: () => setApplied((n) => n + 1) });
  return (
    <>
      <BrowserPanel link={link} />
      <p data-testid="status-line">{said}</p>
      <p data-testid="applied">{applied}</p>
      {link.preview ? (
        <HomepageSelectionDialog bridge={bridge} preview={link.preview} onClose={link.closePreview} apply={() => setApplied((n) => n + 1)} say={setSaid} />
      ) : null}
    </>
  );
}

async function setup(invoke: (name: string, args: unknown) => Promise<unknown>, libraryRoot = "") {
  const handlers = new Map<string, EventHandler>();
  const calls: [string, unknown][] = [];
  let reveals = 0;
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
  await act(async () => {
    render(<Harness bridge={bridge} libraryRoot={libraryRoot} onReveal={() => (reveals += 1)} />);
  });
  const send = async (event: string, payload: unknown) =>
    act(async () => {
      handlers.get(event)?.(payload);
    });
  return { calls, send, reveals: () => reveals };
}

const statusLine = () => screen.getByTestId("status-line").textContent;

describe("BrowserPanel", () => {
  it("shows the status, opens the browser and lists captures when the toolbar asks", async () => {
    const { calls, send, reveals } = await setup(async (name) => {
      if (name === "get_douyin_browser_status") return closed;
      if (name === "open_douyin_browser") return { ...closed, isOpen: true, isLoading: true, statusText: "页面加载中…" };
      throw `unexpected ${name}`;
    });
    expect(screen.getByTestId("browser-status").textContent).toBe("内置浏览器未打开");
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "打开内置浏览器" }));
    });
    expect(calls[calls.length - 1]).toEqual(["open_douyin_browser", { url: "" }]);
    expect(screen.getByTestId("browser-status").textContent).toBe("页面加载中…");
    await send("douyin-browser-state", {
      ...closed,
      isOpen: true,
      statusText: "已捕获 1 个视频资源",
      capturedResources: [
        { id: "r1", url: "https://cdn.example/clip.mp4", host: "cdn.example", mediaType: "MP4", pageTitle: "", sizeStatus: "约 2.3 MB", recommended: false },
      ],
    });
    expect(screen.queryByText("约 2.3 MB")).toBeNull();
    expect(reveals()).toBe(0);
    await send("douyin-browser-toolbar-action", { action: "resources" });
    expect(screen.getByRole("button", { name: "捕获资源（1）" }).getAttribute("aria-expanded")).toBe("true");
    expect(screen.getByText("约 2.3 MB")).toBeTruthy();
    expect(screen.getByText("https://cdn.example/clip.mp4")).toBeTruthy();
    expect(reveals()).toBe(1);
  });

  it("speaks refusals and toolbar messages on the window's status line", async () => {
    const refusal = "内置浏览器只允许访问支持平台的官方页面：抖音、视频号、小红书、哔哩哔哩、快手、YouTube 和小鹅通";
    const { send } = await setup(async (name) => {
      if (name === "get_douyin_browser_status") return closed;
      throw refusal;
    });
    const cases: [string, string][] = [
      ["error:内置浏览器只允许 HTTPS 页面", "内置浏览器操作失败：内置浏览器只允许 HTTPS 页面"],
      ["open-attachments", "请先打开视频库，再使用附件文件夹"],
      ["notice:已复制安全链接", "已复制安全链接"],
      ["recognize", "请先打开抖音内置浏览器"],
    ];
    for (const [action, expected] of cases) {
      await send("douyin-browser-toolbar-action", { action });
      expect(statusLine(), action).toBe(expected);
    }
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "打开内置浏览器" }));
    });
    expect(statusLine()).toBe(refusal);
    expect(screen.getByTestId("browser-status").textContent).toBe("内置浏览器未打开");
  });

  it("opens the library's attachments folder and reports a failure to open it", async () => {
    let fail = false;
    const { calls, send } = await setup(async (name) => {
      if (name === "get_douyin_browser_status") return closed;
      if (name === "open_path_in_explorer" && fail) throw "路径不存在";
      if (name === "open_path_in_explorer") return null;
      throw `unexpected ${name}`;
    }, "/videos/库/");
    await send("douyin-browser-toolbar-action", { action: "open-attachments" });
    expect(calls[calls.length - 1]).toEqual(["open_path_in_explorer", { path: "/videos/库/附件", selectFile: false }]);
    expect(statusLine()).toBe("");
    fail = true;
    await send("douyin-browser-toolbar-action", { action: "open-attachments" });
    expect(statusLine()).toBe("路径不存在");
  });

  const resource = (id: string) => ({
    id, url: `https://cdn.example/${id}.mp4`, pageUrl: "", pageTitle: "", authorNickname: "", pagePublishDate: "", host: "cdn.example",
    mediaType: "MP4", source: "", contentType: "", capturedAt: "", estimatedSizeBytes: null, sizeStatus: "大小未知", recommended: false,
  });
  const queued = { statusText: "已将浏览器捕获资源加入统一下载队列", downloadTaskHistory: [] };

  it("enqueues a forwarded resource once while its command runs, then every resource one after another", async () => {
    const pending: ((value: unknown) => void)[] = [];
    const { calls, send } = await setup((name) => {
      if (name === "get_douyin_browser_status") return Promise.resolve(closed);
      if (name === "enqueue_douyin_browser_capture") return new Promise((resolve) => pending.push(resolve));
      throw `unexpected ${name}`;
    });
    const enqueued = () => calls.filter(([name]) => name === "enqueue_douyin_browser_capture").map(([, args]) => args);
    await send("douyin-browser-state", { ...closed, isOpen: true, capturedResources: [resource("r1"), resource("r2")] });
    await send("douyin-browser-toolbar-action", { action: "enqueue-resource:r1" });
    await send("douyin-browser-toolbar-action", { action: "enqueue-resource:r1" });
    expect(enqueued()).toEqual([{ resourceId: "r1" }]);
    await act(async () => pending.shift()?.(queued));
    expect(statusLine()).toBe("已将浏览器捕获资源加入统一下载队列");
    expect(screen.getByTestId("applied").textContent).toBe("1");

    await send("douyin-browser-toolbar-action", { action: "enqueue-all-resources" });
    expect(enqueued()).toEqual([{ resourceId: "r1" }, { resourceId: "r1" }]);
    await act(async () => pending.shift()?.(queued));
    expect(enqueued()).toEqual([{ resourceId: "r1" }, { resourceId: "r1" }, { resourceId: "r2" }]);
    await act(async () => pending.shift()?.(queued));
    expect(screen.getByTestId("applied").textContent).toBe("3");
  });

  it("the panel's 立即下载 enqueues its resource and shows a refusal", async () => {
    const { calls, send } = await setup(async (name) => {
      if (name === "get_douyin_browser_status") return closed;
      if (name === "enqueue_douyin_browser_capture") throw "捕获资源已失效，请在内置浏览器中重新播放或刷新页面";
      throw `unexpected ${name}`;
    });
    await send("douyin-browser-state", { ...closed, isOpen: true, capturedResources: [resource("r9")] });
    await send("douyin-browser-toolbar-action", { action: "resources" });
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "立即下载" }));
    });
    expect(calls[calls.length - 1]).toEqual(["enqueue_douyin_browser_capture", { resourceId: "r9" }]);
    expect(statusLine()).toBe("捕获资源已失效，请在内置浏览器中重新播放或刷新页面");
  });

  it("recognises a creator homepage into a checked list whose selection becomes download tasks", async () => {
    const item = (n: number, alreadyExists: boolean) => ({
      id: `${n}`, title: `作品 ${n}`, publishTime: "2023-11-15 06:13:20", link: `https://www.douyin.com/video/${n}`, alreadyExists,
      downloadable: !alreadyExists,
    });
    const preview = {
      resolvedLink: "https://www.douyin.com/user/abc", authorName: "测试博主", statusText: "主页识别完成：共 3 条，作者：测试博主",
      browserLabel: "Movuna 内置浏览器", totalFound: 3, filteredExisting: 1, selectedCount: 2, warnings: [], logs: [],
      items: [item(1, false), item(2, true), item(3, false)],
    };
    const { calls, send } = await setup(async (name) => {
      if (name === "get_douyin_browser_status") return closed;
      if (name === "resolve_douyin_browser_homepage_snapshot") return preview;
      if (name === "add_batch_download_tasks") return { statusText: "已添加 1 个下载任务", downloadTaskHistory: [] };
      throw `unexpected ${name}`;
    });
    await send("douyin-browser-state", { ...closed, isOpen: true, isCreatorHomepage: true });
    await send("douyin-browser-toolbar-action", { action: "recognize" });
    expect(calls[calls.length - 1]).toEqual([
      "resolve_douyin_browser_homepage_snapshot",
      { recentCount: 60, recentDays: 0, skipDownloaded: true },
    ]);
    expect(statusLine()).toBe("主页识别完成：共 3 条，作者：测试博主");
    const boxes = screen.getAllByRole("checkbox") as HTMLInputElement[];
    expect(boxes.map((box) => box.checked)).toEqual([true, false, true]);
    expect(screen.getByText(/已下载/)).toBeTruthy();
    await act(async () => {
      fireEvent.click(boxes[0]);
    });
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "加入下载（1）" }));
    });
    expect(calls[calls.length - 1]).toEqual(["add_batch_download_tasks", { links: ["https://www.douyin.com/video/3"], queueOnly: false }]);
    expect(statusLine()).toBe("已添加 1 个下载任务");
    expect(screen.queryByRole("checkbox")).toBeNull();
  });
});
