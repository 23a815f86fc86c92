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
// render. After a replaced record list (a library opened, the records' storage switched: every record a
// new object) that tree would hold the whole previous list beside the current one, as long as nothing
// else changes. One more render after such a list lets the previous tree take the current props. A list
// grown by a page, or with a record or two changed, keeps its other objects: no second render for it.
function useReleasePreviousRecords(videos: readonly unknown[] | undefined): void {
  const [, renderAgain] = useReducer((count: number) => count + 1, 0);
  const shown = useRef(videos);
  useEffect(() => {
    const before = shown.current;
    shown.current = videos;
    if (replacedRecords(before, videos)) renderAgain();
  }, [videos]);
}

// Other objects at the first, middle and last place the two lists share: the list was replaced.
function replacedRecords(before: readonly unknown[] | undefined, after: readonly unknown[] | undefined): boolean {
  if (!before || !after || before === after) return false;
  const shared = Math.min(before.length, after.length);
  if (shared === 0) return false;
  return [0, shared >> 1, shared - 1].some((i) => before[i] !== after[i]);
}
