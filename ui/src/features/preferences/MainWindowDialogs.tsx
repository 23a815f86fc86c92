// The main window's part of the preferences family: it opens the preferences window on the lifecycle
// action "preferences", shows the About dialog on "about", checks for updates in the background shortly
// after start, offers a checked release and runs its installation, and shows a manual check's progress.

import { useEffect, useRef, useState } from "react";
import type { AppState, AppUpdateEvent, Channel } from "../../bridge/generated/commands";
import { invokeMembers } from "../../bridge/bridge";
import { useBridge } from "../../bridge/context";
import { failureText } from "../../shared/actionRunner";
import { AboutDialog, BuildDisplayVersion } from "./AboutDialog";
import "./preferences.css";
import { lifecycleActionOf, LifecycleActionEvent, openPreferences } from "./openPreferences";
import { UpdateCheckDialog, UpdateOfferDialog } from "./UpdateDialogs";
import {
  checkOutcome,
  CheckingMessage,
  CheckOutcomeMembers,
  installEventText,
  type CheckAnswer,
  type CheckView,
  type UpdateEvent,
} from "./updateLogic";

// How long after start the background check waits, so that start-up work goes first.
export const BackgroundCheckDelayMs = 4000;

// The test launcher may ask for a shorter wait (a script it runs before the page's own), so that each
// end-to-end launch need not sit through it.
function backgroundCheckDelay(): number {
  const asked = (window as { __movunaBackgroundCheckDelayMs?: unknown }).__movunaBackgroundCheckDelayMs;
  return typeof asked === "number" && Number.isFinite(asked) && asked >= 0 ? asked : BackgroundCheckDelayMs;
}

// One background check per page load, even when the workspace swaps its screens.
let backgroundCheckDone = false;
let nextChannel = 1;
// The status text the background check left in the state. It stays there until another status replaces
// it, so a later action whose answer still carries it did not word its own outcome.
let backgroundCheckText: string | null = null;

export function resetUpdateSessionForTests() {
  backgroundCheckDone = false;
  backgroundCheckText = null;
}

export function backgroundUpdateStatus(): string | null {
  return backgroundCheckText;
}

export interface MainWindowDialogsProps {
  state: AppState;
  status: (text: string) => void;
  // Applies a state an action answered (the skipped version leaves the offer behind at once).
  apply: (state: AppState) => void;
}

export function MainWindowDialogs({ state, status, apply }: MainWindowDialogsProps) {
  const bridge = useBridge();
  const [aboutOpen, setAboutOpen] = useState(false);
  const [installing, setInstalling] = useState(false);
  const [dismissed, setDismissed] = useState(false);
  const [check, setCheck] = useState<CheckView | null>(null);
  const checkRequest = useRef(0);
  const checking = useRef(false); // read by the lifecycle listener, which outlives renders
  const runningVersion = (state.appVersion ?? "").trim() !== "" ? state.appVersion : BuildDisplayVersion;

  const offerable = state.updateCanInstall && !aboutOpen && !installing;
  // "稍后" lasts until the offer has stopped being shown for a while.
  useEffect(() => {
    if (!offerable) setDismissed(false);
  }, [offerable]);

  useEffect(() => {
    if (backgroundCheckDone) return undefined;
    const timer = setTimeout(() => {
      backgroundCheckDone = true;
      // Only its status line is read here: of the whole state it answers, the rest is left unfetched.
      invokeMembers(bridge, "check_app_update", { background: true }, ["statusText"])
        .then((answer) => {
          backgroundCheckText = answer.statusText.trim() !== "" ? answer.statusText : null;
        })
        .catch(() => undefined)
        // A page mark, like the list's, for tests and benchmarks that wait for the check to be over.
        .finally(() => performance.mark("movuna:update-checked"));
    }, backgroundCheckDelay());
    return () => clearTimeout(timer);
  }, [bridge]);

  const startCheck = async () => {
    if (checking.current) return;
    const request = ++checkRequest.current;
    checking.current = true;
    setCheck({ phase: "checking", message: CheckingMessage });
    bridge.invoke("notify_action", { action: "检查更新" }).catch(() => undefined);
    // Only what decides the dialog is read of the whole state it answers.
    let answer: CheckAnswer | null = null;
    try {
      answer = await invokeMembers(bridge, "check_app_update", { background: false }, CheckOutcomeMembers);
    } catch {
      answer = null;
    }
    if (checkRequest.current !== request) return;
    checking.current = false;
    setCheck(checkOutcome(answer, runningVersion));
  };
  // A closed dialog makes the pending answer stale.
  const closeCheck = () => {
    checkRequest.current += 1;
    checking.current = false;
    setCheck(null);
  };

  useEffect(
    () =>
      bridge.listen(LifecycleActionEvent, (payload) => {
        const action = lifecycleActionOf(payload);
        if (action.kind === "preferences") void openPreferences(bridge, action.pane, status);
        else if (action.kind === "about") setAboutOpen(true);
        else if (action.kind === "checkUpdate") void startCheck();
      }),
    // startCheck keeps what it shares with later renders in refs, so the first one serves.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [bridge, status],
  );

  const install = async () => {
    setInstalling(true);
    const total = state.updateTotalBytes;
    const channel = `__CHANNEL__:${nextChannel++}` as Channel<AppUpdateEvent>;
    const stop = bridge.listen(channel, (payload) => {
      const text = installEventText(payload as UpdateEvent, total);
      if (text !== null) status(text);
    });
    try {
      await bridge.invoke("install_app_update", { onEvent: channel });
    } catch (error: unknown) {
      status(failureText(error));
    } finally {
      stop();
      setInstalling(false);
    }
  };

  const skip = async () => {
    status("跳过此版本...");
    bridge.invoke("notify_action", { action: "跳过此版本" }).catch(() => undefined);
    try {
      const next = await bridge.invoke("skip_app_update_version", {});
      apply(next);
      status(next.statusText.trim() !== "" ? next.statusText : "跳过此版本完成");
    } catch (error: unknown) {
      status(failureText(error));
    }
  };

  return (
    <>
      {aboutOpen ? <AboutDialog appVersion={state.appVersion} onClose={() => setAboutOpen(false)} /> : null}
      {offerable && !dismissed ? (
        <UpdateOfferDialog
          state={state}
          onLater={() => setDismissed(true)}
          onSkip={() => void skip()}
          onInstall={() => void install()}
          onRevealNotes={() =>
            void bridge
              .invoke("open_path_in_explorer", { path: state.updateNotesPath, selectFile: true })
              .catch((error: unknown) => status(failureText(error)))
          }
        />
      ) : null}
      {check ? (
        <UpdateCheckDialog view={check} runningVersion={runningVersion} onClose={closeCheck} onRetry={() => void startCheck()} />
      ) : null}
    </>
  );
}
