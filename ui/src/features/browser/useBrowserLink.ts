// The main window's link to the in-app browser: the last browser status, whether the captured-resources
// list is open, and what the window does with the browser's toolbar events. It lives as long as the
// window's page (not its panel), so a failure reported while the panel is out of sight still reaches
// the status line.

import { useCallback, useEffect, useRef, useState } from "react";
import type { Bridge } from "../../bridge/bridge";
import { attachmentsFolder, BrowserOpenEvent, BrowserStateEvent, type BrowserStatus, BrowserToolbarEvent, toolbarReaction } from "./browserLogic";

export interface BrowserLink {
  status: BrowserStatus | null;
  expanded: boolean;
  setExpanded(open: boolean): void;
  open(): void;
}

function errorText(error: unknown): string {
  return typeof error === "string" ? error : String(error);
}

export function useBrowserLink({
  bridge,
  libraryRoot,
  say,
  revealPanel,
}: {
  bridge: Bridge;
  libraryRoot: string;
  // Shows a sentence on the window's status line.
  say: (text: string) => void;
  // Makes the panel visible when it is out of sight (a collapsed sidebar).
  revealPanel: () => void;
}): BrowserLink {
  const [status, setStatus] = useState<BrowserStatus | null>(null);
  const [expanded, setExpanded] = useState(false);
  // The listeners are registered once; they read the newest values through these.
  const latest = useRef({ status, libraryRoot, say, revealPanel });
  latest.current = { status, libraryRoot, say, revealPanel };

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
        default:
          // Recognising creator pages and enqueueing captures arrive with their own commands.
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
  }, [bridge]);

  function openAt(url: string) {
    bridge
      .invoke("open_douyin_browser", { url })
      .then((next) => setStatus(next as unknown as BrowserStatus))
      .catch((error: unknown) => latest.current.say(errorText(error)));
  }

  const open = useCallback(() => openAt(""), [bridge]);

  return { status, expanded, setExpanded, open };
}
