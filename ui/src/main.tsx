import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { MonitorPage } from "./features/monitor/MonitorPage";
import { createWebkitBridge } from "./bridge/bridge";
import { BridgeProvider } from "./bridge/context";
import "./styles.css";

const bridge = createWebkitBridge();
// The runtime monitor window loads the same page with its own view.
const isMonitorWindow = new URLSearchParams(window.location.search).get("window") === "runtime-monitor";

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <BridgeProvider bridge={bridge}>
      {isMonitorWindow ? <MonitorPage /> : <App />}
    </BridgeProvider>
  </StrictMode>,
);
