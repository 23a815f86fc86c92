// The system file pickers, granted to the main window as "plugin:dialog|open" and "plugin:dialog|save".
// A cancelled picker answers null; a failing one rejects with a sentence.

import type { Bridge } from "./bridge";

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  defaultPath?: string;
  directory?: boolean;
  multiple?: boolean;
  filters?: DialogFilter[];
}

export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}

type RawInvoke = (name: string, args: unknown) => Promise<unknown>;

function raw(bridge: Bridge): RawInvoke {
  return bridge.invoke as unknown as RawInvoke;
}

export async function showOpenDialog(bridge: Bridge, options: OpenDialogOptions): Promise<string[] | null> {
  const answer = await raw(bridge)("plugin:dialog|open", { options });
  if (answer === null || answer === undefined) return null;
  return Array.isArray(answer) ? answer.map(String) : [String(answer)];
}

export async function showSaveDialog(bridge: Bridge, options: SaveDialogOptions): Promise<string | null> {
  const answer = await raw(bridge)("plugin:dialog|save", { options });
  return answer === null || answer === undefined ? null : String(answer);
}
