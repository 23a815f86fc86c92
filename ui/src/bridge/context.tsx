import { createContext, useContext, type ReactNode } from "react";
import type { Bridge } from "./bridge";

// Each shell (the webview, or a test) supplies its own bridge.
const BridgeContext = createContext<Bridge | null>(null);

export function BridgeProvider({ bridge, children }: { bridge: Bridge; children: ReactNode }) {
  return <BridgeContext.Provider value={bridge}>{children}</BridgeContext.Provider>;
}

export function useBridge(): Bridge {
  const bridge = useContext(BridgeContext);
  if (!bridge) throw new Error("useBridge outside BridgeProvider");
  return bridge;
}

// For views that also work without a shell (their events then reach nobody).
export function useOptionalBridge(): Bridge | null {
  return useContext(BridgeContext);
}
