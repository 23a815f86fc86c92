// Names and texts the workspace derives from the state: library name, naming mode, window title, the
// default names of copies and exports, and the material-mode answer.

import type { AppState } from "../../bridge/generated/commands";

const pad = (n: number, width = 2) => String(n).padStart(width, "0");

export function lastPathComponent(path: string): string {
  const trimmed = path.replace(/[\\/]+$/, "");
  const parts = trimmed.split(/[\\/]/);
  return parts[parts.length - 1] ?? "";
}

export function libraryDisplayName(state: AppState | null): string {
  const name = lastPathComponent(state?.activeLibrary?.rootPath ?? "");
  return name === "" ? "Movuna视频库" : name;
}

export function databaseFileName(state: AppState | null): string {
  return lastPathComponent(state?.activeLibrary?.databasePath ?? "");
}

export function namingMode(state: AppState): string {
  if (state.settings.activeMovunaFileManualName) return "手动命名";
  return state.settings.activeMovunaFileAutoNameEnabled ? "自动命名" : "固定命名";
}

// The title names the library as the back end does (a renamed library keeps its folder's name); a
// library without a display name falls back to the folder's.
export function windowTitle(state: AppState | null): string {
  if (!state?.activeLibrary) return "Movuna - 未打开视频库";
  const name = state.activeLibrary.displayName.trim() || libraryDisplayName(state);
  return `Movuna - ${name} - ${databaseFileName(state)}`;
}

export { isReadOnlyView } from "../../shared/readOnly";

// Paths compare with "\" for "/", trimmed and lower-cased.
export function comparablePath(path: string): string {
  return path.replace(/\//g, "\\").trim().toLowerCase();
}

export function samePath(a: string, b: string): boolean {
  return comparablePath(a) === comparablePath(b);
}

export function folderOf(path: string): string {
  const index = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return index <= 0 ? path.slice(0, index + 1) : path.slice(0, index);
}

export function joinPath(folder: string, name: string): string {
  if (folder === "") return name;
  return /[\\/]$/.test(folder) ? folder + name : `${folder}/${name}`;
}

// "{stem}-副本-{YYYYMMDDHHMMSS}.mvlb", the time in UTC.
export function copyFileName(databasePath: string, now: Date): string {
  const stem = lastPathComponent(databasePath).replace(/\.(mvlb|movunadb)$/i, "");
  const stamp =
    `${now.getUTCFullYear()}${pad(now.getUTCMonth() + 1)}${pad(now.getUTCDate())}` +
    `${pad(now.getUTCHours())}${pad(now.getUTCMinutes())}${pad(now.getUTCSeconds())}`;
  return `${stem === "" ? "Movuna视频库" : stem}-副本-${stamp}.mvlb`;
}

// "Movuna-导出表格-{YYYYMMDD-HHMMSS}.xls", the time local.
export function tableExportFileName(now: Date): string {
  return (
    `Movuna-导出表格-${now.getFullYear()}${pad(now.getMonth() + 1)}${pad(now.getDate())}-` +
    `${pad(now.getHours())}${pad(now.getMinutes())}${pad(now.getSeconds())}.xls`
  );
}

export type MaterialMode = "link" | "copy" | "move";

// The answer to the material-mode prompt, trimmed and lower-cased; null for anything else.
export function parseMaterialMode(answer: string | null): MaterialMode | null {
  const mode = (answer ?? "").trim().toLowerCase();
  return mode === "link" || mode === "copy" || mode === "move" ? mode : null;
}

export const MaterialModePrompt = [
  "选择素材处理方式：",
  "link：仅链接当前位置",
  "copy：复制到当前视频库",
  "move：移动到当前视频库",
].join("\n");

// Trimmed texts with blanks and repeats dropped, in the order given (typed paths, type options).
export function distinctTrimmed(parts: readonly string[]): string[] {
  const out: string[] = [];
  for (const part of parts) {
    const text = part.trim();
    if (text !== "" && !out.includes(text)) out.push(text);
  }
  return out;
}
