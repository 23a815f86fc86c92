import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { MonitorPage } from "./features/monitor/MonitorPage";
import { isPlayerAddress, PlayerWindow } from "./features/subtitles/PlayerWindow";
import { isSettingsAddress, PreferencesWindow } from "./features/preferences/PreferencesWindow";
import { applyScale, InterfaceScaleEvent, storedScale } from "./features/preferences/scale";
import "./features/subtitles/subtitles.css";
import { createWebkitBridge } from "./bridge/bridge";
import { BridgeProvider } from "./bridge/context";
import { createStateClient } from "./state/stateClient";
import { StateClientProvider } from "./state/store";
import "./styles.css";

const bridge = createWebkitBridge();
// Every window starts at the chosen interface scale and follows previews from the preferences window.
applyScale(storedScale());
bridge.listen(InterfaceScaleEvent, (payload) => applyScale((payload as { preset?: unknown } | null)?.preset));
// The runtime monitor window loads the same page with its own view.
const isMonitorWindow = new URLSearchParams(window.location.search).get("window") === "runtime-monitor";

// A task queued from an animation frame runs once that frame is drawn.
const afterNextPaint = () => new Promise<void>((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));

function mainWindow() {
  // The main window keeps the whole state, video list included.
  const client = createStateClient({ bridge, lightweight: false, painted: afterNextPaint });
  client.start();
  return (
    <StateClientProvider client={client}>
      <App />
    </StateClientProvider>
  );
}

function settingsWindow() {
  const client = createStateClient({ bridge, lightweight: true });
  client.start();
  return (
    <StateClientProvider client={client}>
      <PreferencesWindow />
    </StateClientProvider>
  );
}

function page() {
  if (isPlayerAddress(window.location.search)) return <PlayerWindow />;
  if (isSettingsAddress(window.location.search)) return settingsWindow();
  return isMonitorWindow ? <MonitorPage /> : mainWindow();
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <BridgeProvider bridge={bridge}>{page()}</BridgeProvider>
  </StrictMode>,
);
