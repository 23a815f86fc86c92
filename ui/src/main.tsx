import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { createWebkitBridge } from "./bridge/bridge";
import { BridgeProvider } from "./bridge/context";
import "./styles.css";

const bridge = createWebkitBridge();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <BridgeProvider bridge={bridge}>
      <App />
    </BridgeProvider>
  </StrictMode>,
);
