import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { MonitorPage } from "./features/monitor/MonitorPage";
import { isPlayerAddress, PlayerWindow } from "./features/subtitles/PlayerWindow";
import "./features/subtitles/subtitles.css";
import { createWebkitBridge } from "./bridge/bridge";
import { BridgeProvider } from "./bridge/context";
import { createStateClient } from "./state/stateClient";
import { StateClientProvider } from "./state/store";
import "./styles.css";

const bridge = createWebkitBridge();
// The runtime monitor window loads the same page with its own view.
const isMonitorWindow = new URLSearchParams(window.location.search).get("window") === "runtime-monitor";

function mainWindow() {
  // The main window keeps the whole state, video list included.
  const client = createStateClient({ bridge, lightweight: false });
  client.start();
  return (
    <StateClientProvider client={client}>
      <App />
    </StateClientProvider>
  );
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <BridgeProvider bridge={bridge}>{isPlayerAddress(window.location.search) ? <PlayerWindow /> : isMonitorWindow ? <MonitorPage /> : mainWindow()}</BridgeProvider>
  </StrictMode>,
);
