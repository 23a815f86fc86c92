// The props every preferences pane receives from the preferences window.
import type { AppSettings, AppState } from "../../bridge/generated/commands";

export interface PreferencesPaneProps {
  settings: AppSettings;
  update: (patch: Partial<AppSettings>) => void;
  state: AppState | null;
  setStatus: (text: string) => void;
  runAction: (label: string, call: () => Promise<unknown>) => Promise<void>;
}
