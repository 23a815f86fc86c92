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

// The homepage preview the back end builds from the creator page (resolve_douyin_browser_homepage_snapshot).
export interface HomepageCandidate {
  id: string;
  title: string;
  publishTime: string;
  link: string;
  alreadyExists: boolean;
  downloadable: boolean;
}

export interface HomepagePreview {
  resolvedLink: string;
  authorName: string;
  statusText: string;
  browserLabel: string;
  totalFound: number;
  filteredExisting: number;
  selectedCount: number;
  warnings: string[];
  logs: string[];
  items: HomepageCandidate[];
}

// What the main window asks the page for when the toolbar's "识别当前页面" arrives.
export const HomepageRequest = { recentCount: 60, recentDays: 0, skipDownloaded: true } as const;

// The links that start checked: every candidate the preview marks downloadable.
export function initialSelection(preview: HomepagePreview): Set<string> {
  return new Set(preview.items.filter((item) => item.downloadable && item.link !== "").map((item) => item.link));
}

// The checked links in the preview's order, each once.
export function selectedLinks(preview: HomepagePreview, checked: ReadonlySet<string>): string[] {
  const out: string[] = [];
  for (const item of preview.items) {
    if (checked.has(item.link) && !out.includes(item.link)) out.push(item.link);
  }
  return out;
}

// The resources "全部加入下载" enqueues: those of the last status, skipping ids already on their way.
export function resourcesToEnqueue(status: BrowserStatus | null, busy: ReadonlySet<string>): string[] {
  return (status?.capturedResources ?? []).map((resource) => resource.id).filter((id) => !busy.has(id));
}
