// The main window's part of the preferences family: it opens the preferences window on the lifecycle
// action "preferences" and shows the About dialog on "about".

import { useEffect, useState } from "react";
import type { AppState } from "../../bridge/generated/commands";
import { useBridge } from "../../bridge/context";
import { AboutDialog } from "./AboutDialog";
import "./preferences.css";
import { lifecycleActionOf, LifecycleActionEvent, openPreferences } from "./openPreferences";

export function MainWindowDialogs({ state, status }: { state: AppState; status: (text: string) => void }) {
  const bridge = useBridge();
  const [aboutOpen, setAboutOpen] = useState(false);

  useEffect(
    () =>
      bridge.listen(LifecycleActionEvent, (payload) => {
        const action = lifecycleActionOf(payload);
        if (action.kind === "preferences") void openPreferences(bridge, action.pane, status);
        else if (action.kind === "about") setAboutOpen(true);
      }),
    [bridge, status],
  );

  return aboutOpen ? <AboutDialog appVersion={state.appVersion} onClose={() => setAboutOpen(false)} /> : null;
}
