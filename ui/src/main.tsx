import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { createWebkitBridge } from "./bridge/bridge";
import { BridgeProvider } from "./bridge/context";
import { createStateClient } from "./state/stateClient";
import { StateClientProvider } from "./state/store";
import "./styles.css";

const bridge = createWebkitBridge();
// The main window keeps the whole state, video list included.
const client = createStateClient({ bridge, lightweight: false });
client.start();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <BridgeProvider bridge={bridge}>
      <StateClientProvider client={client}>
        <App />
      </StateClientProvider>
    </BridgeProvider>
  </StrictMode>,
);
