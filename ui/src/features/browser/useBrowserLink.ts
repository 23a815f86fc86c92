// The main window's link to the in-app browser: the last browser status, whether the captured-resources
// list is open, and what the window does with the browser's toolbar events. It lives as long as the
// window's page (not its panel), so a failure reported while the panel is out of sight still reaches
// the status line.

import { useCallback, useEffect, useRef, useState } from "react";
import type { Bridge } from "../../bridge/bridge";
import type { AppState } from "../../bridge/generated/commands";
import {
  attachmentsFolder,
  BrowserOpenEvent,
  BrowserStateEvent,
  type BrowserStatus,
  BrowserToolbarEvent,
  HomepageRequest,
  type HomepagePreview,
  resourcesToEnqueue,
  toolbarReaction,
} from "./browserLogic";

export interface BrowserLink {
  status: BrowserStatus | null;
  expanded: boolean;
  setExpanded(open: boolean): void;
  open(): void;
  // Turns a captured resource into a download task (nothing while that id is already on its way).
  enqueue(id: string): void;
  // The creator homepage the page listed, for the selection dialog; null when none is shown.
  preview: HomepagePreview | null;
  closePreview(): void;
}

function errorText(error: unknown): string {
  return typeof error === "string" ? error : String(error);
}

export function useBrowserLink({
  bridge,
  libraryRoot,
  say,
  revealPanel,
  apply,
}: {
  bridge: Bridge;
  libraryRoot: string;
  // Shows a sentence on the window's status line.
  say: (text: string) => void;
  // Makes the panel visible when it is out of sight (a collapsed sidebar).
  revealPanel: () => void;
  // Takes the whole state a command answered.
  apply: (state: AppState) => void;
}): BrowserLink {
  const [status, setStatus] = useState<BrowserStatus | null>(null);
  const [expanded, setExpanded] = useState(false);
  const [preview, setPreview] = useState<HomepagePreview | null>(null);
  // The listeners are registered once; they read the newest values through these.
  const latest = useRef({ status, libraryRoot, say, revealPanel, apply });
  latest.current = { status, libraryRoot, say, revealPanel, apply };
  // Resource ids whose enqueue command has not answered yet: a second request for one is dropped.
  const enqueuing = useRef(new Set<string>());

  const enqueueOne = useCallback(
    async (id: string) => {
      if (enqueuing.current.has(id)) return;
      enqueuing.current.add(id);
      try {
        const next = await bridge.invoke("enqueue_douyin_browser_capture", { resourceId: id });
        latest.current.apply(next);
        if (next.statusText) latest.current.say(next.statusText);
      } catch (error: unknown) {
        latest.current.say(errorText(error));
      } finally {
        enqueuing.current.delete(id);
      }
    },
    [bridge],
  );

  useEffect(() => {
    let current = true;
    const stopState = bridge.listen(BrowserStateEvent, (payload) => setStatus(payload as BrowserStatus));
    const stopToolbar = bridge.listen(BrowserToolbarEvent, (payload) => {
      const action = String((payload as { action?: unknown } | null)?.action ?? "");
      const { status: last, libraryRoot: root, say: tell, revealPanel: reveal } = latest.current;
      const reaction = toolbarReaction(action, last, root !== "");
      switch (reaction.kind) {
        case "openResources":
          setExpanded(true);
          reveal();
          break;
        case "openAttachments":
          bridge
            .invoke("open_path_in_explorer", { path: attachmentsFolder(root), selectFile: false })
            .catch((error: unknown) => tell(errorText(error)));
          break;
        case "message":
          tell(reaction.text);
          break;
        case "enqueue":
          void enqueueOne(reaction.id);
          break;
        case "enqueueAll":
          void (async () => {
            for (const id of resourcesToEnqueue(last, enqueuing.current)) await enqueueOne(id);
          })();
          break;
        case "recognize":
          tell("正在识别当前博主主页…");
          bridge
            .invoke("resolve_douyin_browser_homepage_snapshot", { ...HomepageRequest })
            .then((answer) => {
              const listed = answer as unknown as HomepagePreview;
              tell(listed.statusText);
              setPreview(listed);
            })
            .catch((error: unknown) => tell(errorText(error)));
          break;
        default:
          break;
      }
    });
    // The preferences window's button: only this window may open the browser.
    const stopHandOff = bridge.listen(BrowserOpenEvent, (payload) => {
      const url = (payload as { url?: unknown } | null)?.url;
      openAt(typeof url === "string" ? url : "");
    });
    bridge
      .invoke("get_douyin_browser_status", {})
      .then((next) => current && setStatus(next as unknown as BrowserStatus))
      .catch(() => undefined);
    return () => {
      current = false;
      stopState();
      stopToolbar();
      stopHandOff();
    };
  }, [bridge, enqueueOne]);

  function openAt(url: string) {
    bridge
      .invoke("open_douyin_browser", { url })
      .then((next) => setStatus(next as unknown as BrowserStatus))
      .catch((error: unknown) => latest.current.say(errorText(error)));
  }

  const open = useCallback(() => openAt(""), [bridge]);

  const enqueue = useCallback((id: string) => void enqueueOne(id), [enqueueOne]);
  const closePreview = useCallback(() => setPreview(null), []);

  return { status, expanded, setExpanded, open, enqueue, preview, closePreview };
}
