// One routine for every file and folder picker of the workspace: "{label}..." while it is open,
// "已取消：{label}" when cancelled, and when the system picker fails, a prompt to type the path instead.

import type { Bridge } from "../../bridge/bridge";
import { type DialogFilter, showOpenDialog, showSaveDialog } from "../../bridge/dialogs";
import { failureText } from "../../shared/actionRunner";
import { distinctTrimmed } from "./names";

export type PickKind = "file" | "files" | "folder" | "save";

export interface PickRequest {
  kind: PickKind;
  // The picker's own title; the label names the step in the status line (the title when not given).
  title: string;
  label?: string;
  filters?: DialogFilter[];
  defaultPath?: string;
}

export interface PickHost {
  bridge: Bridge;
  status(text: string): void;
  prompt(message: string, initial: string): string | null;
}

// Typed or pasted paths: split at ";", trimmed, blanks and repeats dropped, in the order given.
export function splitTypedPaths(text: string): string[] {
  return distinctTrimmed(text.split(";"));
}

// The chosen paths (one for every kind but "files"), or null when nothing was chosen.
export async function pickPaths(host: PickHost, request: PickRequest): Promise<string[] | null> {
  const label = request.label ?? request.title;
  host.status(`${label}...`);
  let chosen: string[] | null;
  try {
    if (request.kind === "save") {
      const path = await showSaveDialog(host.bridge, {
        title: request.title,
        defaultPath: request.defaultPath,
        filters: request.filters,
      });
      chosen = path === null ? null : [path];
    } else {
      chosen = await showOpenDialog(host.bridge, {
        title: request.title,
        defaultPath: request.defaultPath,
        directory: request.kind === "folder",
        multiple: request.kind === "files",
        filters: request.filters,
      });
    }
  } catch (error: unknown) {
    const failure = `${label}失败：${failureText(error)}`;
    const hint = request.kind === "save" ? "可以手动输入目标文件路径继续。" : "可以手动输入路径继续。多个文件请用英文分号 ; 分隔。";
    const typed = splitTypedPaths(host.prompt(`${failure}\n\n${hint}`, "") ?? "");
    if (typed.length === 0) {
      host.status(failure);
      return null;
    }
    host.status(`已手动输入路径：${label}`);
    return request.kind === "files" ? typed : typed.slice(0, 1);
  }
  const paths = distinctTrimmed(chosen ?? []);
  if (paths.length === 0) {
    host.status(`已取消：${label}`);
    return null;
  }
  return request.kind === "files" ? paths : paths.slice(0, 1);
}
