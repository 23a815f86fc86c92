// Hands the window's state client to its components; each reads the current copy through the hook.

import { createContext, useContext, useEffect, useReducer, useRef, useSyncExternalStore, type ReactNode } from "react";
import type { AppState } from "../bridge/generated/commands";
import type { StateClient } from "./stateClient";

const StateClientContext = createContext<StateClient | null>(null);

export function StateClientProvider({ client, children }: { client: StateClient; children: ReactNode }) {
  return <StateClientContext.Provider value={client}>{children}</StateClientContext.Provider>;
}

export function useStateClient(): StateClient {
  const client = useContext(StateClientContext);
  if (!client) throw new Error("useStateClient outside StateClientProvider");
  return client;
}

// null until the first delta arrived.
export function useAppState(): AppState | null {
  const client = useStateClient();
  const state = useSyncExternalStore(client.subscribe, client.getState);
  useReleasePreviousRecords(state?.videos);
  return state;
}

// React keeps the tree of the render before the last one, with the props it was given, until its next
// render. After a new record list (a library opened, the records' storage switched: every record a new
// object) that tree would hold the whole previous list beside the current one, as long as nothing else
// changes. One more render after such a list lets the previous tree take the current props.
function useReleasePreviousRecords(videos: readonly unknown[] | undefined): void {
  const [, renderAgain] = useReducer((count: number) => count + 1, 0);
  const shown = useRef(videos);
  useEffect(() => {
    if (shown.current === videos) return;
    shown.current = videos;
    renderAgain();
  }, [videos]);
}
