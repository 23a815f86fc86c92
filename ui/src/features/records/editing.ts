// Inline edits: the value an editor starts from, the check a typed value passes before it is saved, and
// the command arguments and local record that a saved value makes.

import type { CommandArgs } from "../../bridge/generated/commands";
import { columnInfo } from "./columns";
import { contentTypeValue, countOf, customValue, fileNameText, formatTimeText, remarkValue, textOf, type CountKey } from "./recordFields";
import type { VideoItem } from "./recordTypes";

export function editStartValue(record: VideoItem, column: string): string {
  switch (column) {
    case "fileName": {
      const name = fileNameText(record);
      return name === "-" ? "" : name;
    }
    case "platform":
      return textOf(record.platform);
    case "author":
      return textOf(record.authorNickname);
    case "publishTime":
      return formatTimeText(record.publishTime);
    case "publishText":
      return textOf(record.publishText);
    case "contentType":
      return contentTypeValue(record);
    case "remark":
      return remarkValue(record);
    case "likeCount":
    case "commentCount":
    case "shareCount":
    case "favoriteCount":
    case "playCount": {
      const n = countOf(record, column as CountKey);
      return n === null ? "" : String(n);
    }
    default:
      return customValue(record, column);
  }
}

export type EditCheck = { kind: "unchanged" } | { kind: "save"; value: string } | { kind: "refused"; error: string };

const DateTime = /^(\d{4})-(\d{2})-(\d{2})(?:[ T](\d{2}):(\d{2})(?::(\d{2}))?)?$/;

function checkPublishTime(text: string): EditCheck {
  if (text === "") return { kind: "save", value: "" };
  const match = DateTime.exec(text);
  if (!match) return { kind: "refused", error: "发布时间格式无效，请使用有效的日期和时间" };
  const [y, mo, d, h, mi, s] = match.slice(1).map((part) => Number(part ?? 0));
  const date = new Date(Date.UTC(y, mo - 1, d, h, mi, s));
  const real =
    date.getUTCFullYear() === y && date.getUTCMonth() === mo - 1 && date.getUTCDate() === d && h < 24 && mi < 60 && s < 60;
  if (!real) return { kind: "refused", error: "发布时间无效，请检查年月日和时间" };
  const pad = (n: number) => String(n).padStart(2, "0");
  return { kind: "save", value: `${match[1]}-${match[2]}-${match[3]} ${pad(h)}:${pad(mi)}:${pad(s)}` };
}

function checkCount(text: string): EditCheck {
  if (text === "") return { kind: "save", value: "" };
  if (!/^\d+$/.test(text)) return { kind: "refused", error: "数值字段只接受非负整数或空值" };
  // Saving a count past 2^53−1 would store a rounded number the user never typed.
  if (BigInt(text) > BigInt(Number.MAX_SAFE_INTEGER)) return { kind: "refused", error: "数值过大，请输入有效的非负整数" };
  return { kind: "save", value: String(BigInt(text)) };
}

export function checkEdit(record: VideoItem, column: string, typed: string): EditCheck {
  const editor = columnInfo(column)?.editor;
  const custom = columnInfo(column)?.custom === true;
  const before = editStartValue(record, column);
  let check: EditCheck;
  if (editor === "number") check = checkCount(typed.trim());
  else if (editor === "datetime") check = checkPublishTime(typed.trim());
  else check = { kind: "save", value: custom ? typed : typed.trim() };
  if (check.kind !== "save") return check;
  // A stored time is compared in the form it would be saved in, so re-confirming it saves nothing.
  const storedBefore = editor === "datetime" ? checkPublishTime(before) : null;
  const comparable = storedBefore?.kind === "save" ? storedBefore.value : before;
  if (check.value === comparable) return { kind: "unchanged" };
  return check;
}

const FieldOfColumn: Record<string, string> = {
  platform: "platform",
  author: "authorNickname",
  publishTime: "publishTime",
  publishText: "publishText",
  contentType: "contentType",
  remark: "remark",
  likeCount: "likeCount",
  commentCount: "commentCount",
  shareCount: "shareCount",
  favoriteCount: "favoriteCount",
  playCount: "playCount",
};

// Arguments of `update_video_item` for one edited field (not the file name, which is a rename).
export function updateArgs(record: VideoItem, column: string, value: string): CommandArgs["update_video_item"] {
  const fieldName = FieldOfColumn[column];
  if (fieldName) return { id: record.id, [fieldName]: value };
  return { id: record.id, customFieldPatch: { [column]: value } };
}

// The record as the window shows it while the save runs.
export function editedRecord(record: VideoItem, column: string, value: string): VideoItem {
  const fieldName = FieldOfColumn[column];
  if (fieldName) {
    const isCount = columnInfo(column)?.editor === "number";
    return { ...record, [fieldName]: isCount ? (value === "" ? null : Number(value)) : value };
  }
  return { ...record, customFieldValues: { ...(record.customFieldValues ?? {}), [column]: value } };
}
