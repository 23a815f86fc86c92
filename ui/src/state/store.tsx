// Hands the window's state client to its components; each reads the current copy through the hook.

import { createContext, useContext, useSyncExternalStore, type ReactNode } from "react";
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
  return useSyncExternalStore(client.subscribe, client.getState);
}
