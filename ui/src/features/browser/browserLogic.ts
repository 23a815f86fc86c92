// The main window's side of the in-app browser: what it does with the browser's toolbar events. Pure,
// so that the table of reactions is tested without a window.

// The browser status as the back end sends it ("douyin-browser-state" and the browser commands).
export interface CapturedResource {
  id: string;
  url: string;
  pageUrl: string;
  pageTitle: string;
  authorNickname: string;
  pagePublishDate: string;
  host: string;
  mediaType: string;
  source: string;
  contentType: string;
  capturedAt: string;
  estimatedSizeBytes: number | null;
  sizeStatus: string;
  recommended: boolean;
}

export interface BrowserStatus {
  isOpen: boolean;
  isLoading: boolean;
  currentUrl: string;
  isCreatorHomepage: boolean;
  statusText: string;
  capturedResources: CapturedResource[];
  tabs: { id: string; title: string; url: string; isActive: boolean; isLoading: boolean }[];
  bookmarks: { id: string; title: string; url: string; isDefault: boolean }[];
  history: { id: string; title: string; url: string; visitedAtMs: number }[];
  lastUrl: string;
}

// The preferences window asks the main window to open the browser at an address.
export const BrowserOpenEvent = "movuna-browser-open";
export const BrowserStateEvent = "douyin-browser-state";
export const BrowserToolbarEvent = "douyin-browser-toolbar-action";
export const NoLibraryForAttachments = "请先打开视频库，再使用附件文件夹";

export type ToolbarReaction =
  | { kind: "openResources" }
  | { kind: "openAttachments" }
  | { kind: "recognize" }
  | { kind: "enqueue"; id: string }
  | { kind: "enqueueAll" }
  | { kind: "message"; text: string }
  | { kind: "none" };

// What the main window does for one "douyin-browser-toolbar-action".
export function toolbarReaction(action: string, status: BrowserStatus | null, hasLibrary: boolean): ToolbarReaction {
  if (action === "resources") return { kind: "openResources" };
  if (action === "open-attachments") {
    return hasLibrary ? { kind: "openAttachments" } : { kind: "message", text: NoLibraryForAttachments };
  }
  if (action === "recognize") {
    if (!status?.isOpen) return { kind: "message", text: "请先打开抖音内置浏览器" };
    if (!status.isCreatorHomepage) return { kind: "message", text: "请先在内置浏览器中进入抖音博主主页" };
    return { kind: "recognize" };
  }
  if (action.startsWith("enqueue-resource:")) return { kind: "enqueue", id: action.slice("enqueue-resource:".length) };
  if (action === "enqueue-all-resources") return { kind: "enqueueAll" };
  if (action.startsWith("error:")) return { kind: "message", text: `内置浏览器操作失败：${action.slice("error:".length)}` };
  if (action.startsWith("notice:")) return { kind: "message", text: action.slice("notice:".length) };
  return { kind: "none" };
}

// The folder of a library's attachments.
export function attachmentsFolder(rootPath: string): string {
  return `${rootPath.replace(/\/+$/, "")}/附件`;
}
