// Runs the clipboard watch of the main window (clipboardWatch.ts) on a timer: one read every
// `clipboardPollSeconds` while "自动下载剪贴板链接" is on and an editable library is open. With the
// setting off there is no timer at all; the watch ends with the window and once the safe exit has begun.

import { useEffect, useMemo, useRef } from "react";
import type { Bridge } from "../../bridge/bridge";
import type { AppState } from "../../bridge/generated/commands";
import { isReadOnlyView } from "../../shared/readOnly";
import { createClipboardWatch, pollDelayMs } from "./clipboardWatch";

export function useClipboardWatch({
  bridge,
  state,
  apply,
  say,
}: {
  bridge: Bridge;
  state: AppState | null;
  apply: (state: AppState) => void;
  say: (text: string) => void;
}) {
  const latest = useRef({ state, apply, say });
  latest.current = { state, apply, say };
  // One watch for the window's life: what it has seen stays seen when the setting goes off and on.
  const watch = useMemo(
    () =>
      createClipboardWatch({
        bridge,
        state: () => latest.current.state,
        apply: (next) => latest.current.apply(next),
        say: (text) => latest.current.say(text),
      }),
    [bridge],
  );

  const delay = state ? pollDelayMs(state.settings) : null;
  const editable = !!state?.activeLibrary && !isReadOnlyView(state);
  useEffect(() => {
    if (delay === null || !editable) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let stopped = false;
    // The next read is scheduled once this one has answered, so reads never pile up behind a slow one.
    const next = () => {
      timer = setTimeout(() => {
        void watch.tick().then((goOn) => {
          if (goOn && !stopped) next();
        });
      }, delay);
    };
    next();
    return () => {
      stopped = true;
      clearTimeout(timer);
    };
  }, [watch, delay, editable]);
}
