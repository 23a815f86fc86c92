// A subtitle session kept for the life of a view, with its state as React state.

import { useEffect, useRef, useState } from "react";
import { emptyDocument } from "./srtModel";
import { SubtitleSession, type SubtitleSessionHost, type SubtitleSessionState } from "./subtitleSession";
import { loadStoredStyle, storeStyle, type SubtitleStyle } from "./subtitleStyle";

export function useSubtitleSession(host: Omit<SubtitleSessionHost, "onChange">): { session: SubtitleSession; state: SubtitleSessionState } {
  const [state, setState] = useState<SubtitleSessionState>({ doc: emptyDocument(), saveState: "saved", error: "" });
  const latest = useRef(host);
  latest.current = host;
  const session = useRef<SubtitleSession | null>(null);
  if (!session.current) {
    session.current = new SubtitleSession({
      load: (id) => latest.current.load(id),
      save: (id, text) => latest.current.save(id, text),
      announce: (payload) => latest.current.announce(payload),
      onMessage: (text) => latest.current.onMessage(text),
      onChange: setState,
      delayMs: host.delayMs,
    });
  }
  return { session: session.current, state };
}

// The shared overlay style, read from local storage and written back on every change.
export function useStoredSubtitleStyle(): [SubtitleStyle, (style: SubtitleStyle) => void] {
  const [style, setStyle] = useState<SubtitleStyle>(() => loadStoredStyle());
  useEffect(() => {
    const onStorage = (event: StorageEvent) => {
      if (event.key === null || event.key === "FloatingSubtitleStyle.v1") setStyle(loadStoredStyle());
    };
    window.addEventListener("storage", onStorage);
    return () => window.removeEventListener("storage", onStorage);
  }, []);
  return [style, (next) => setStyle(storeStyle(next))];
}
