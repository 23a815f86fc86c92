// @vitest-environment node
import { describe, expect, it } from "vitest";
import type { AppSettings } from "../../bridge/generated/commands";
import { afterSave, clampTyped, discardCopy, editCopy, followSettings, savePatch, startCopy } from "./workingCopy";

const base = { clipboardPollSeconds: 3, typeOptions: ["口播"], toolsDir: "" } as unknown as AppSettings;

describe("clampTyped", () => {
  it.each([
    ["abc", 1, 10, 1],
    ["25", 1, 10, 10],
    ["2.6", 1, 10, 3],
    ["", 1, 10, 1],
    [" 7 ", 1, 10, 7],
    ["-4", 0, 999999999, 0],
    ["Infinity", 1, 20, 1],
    ["1e3", 1, 86400, 1000],
    ["2.5", 1, 50, 3],
  ])("%s in [%d, %d] → %d", (text, min, max, expected) => {
    expect(clampTyped(text, min, max)).toBe(expected);
  });
});

describe("working copy", () => {
  it("counts edits, tracks changed keys against the saved settings and drops keys edited back", () => {
    let copy = startCopy(base);
    copy = editCopy(copy, { clipboardPollSeconds: 5 });
    copy = editCopy(copy, { typeOptions: ["口播", "剧情"] });
    expect(copy).toMatchObject({ dirty: true, revision: 2, changedKeys: ["clipboardPollSeconds", "typeOptions"] });
    copy = editCopy(copy, { clipboardPollSeconds: 3 });
    expect(copy).toMatchObject({ dirty: true, revision: 3, changedKeys: ["typeOptions"] });
    expect(savePatch(copy, { ...copy.settings, typeOptions: ["剧情"] })).toEqual({ typeOptions: ["剧情"] });
  });

  it("follows newer settings while clean and keeps the edits while dirty", () => {
    const newer = { ...base, toolsDir: "/tools" };
    expect(followSettings(startCopy(base), newer).settings).toBe(newer);
    const dirty = followSettings(editCopy(startCopy(base), { clipboardPollSeconds: 9 }), newer);
    expect(dirty.settings).toMatchObject({ clipboardPollSeconds: 9, toolsDir: "" });
    expect(dirty.changedKeys).toEqual(["clipboardPollSeconds", "toolsDir"]);
  });

  it("becomes clean after a save unless edited meanwhile, and after a discard", () => {
    const edited = editCopy(startCopy(base), { clipboardPollSeconds: 5 });
    const saved = { ...base, clipboardPollSeconds: 5 };
    expect(afterSave(edited, saved, edited.revision)).toMatchObject({ dirty: false, changedKeys: [], settings: saved });
    const later = editCopy(edited, { toolsDir: "/x" });
    expect(afterSave(later, saved, edited.revision)).toMatchObject({ dirty: true, changedKeys: ["toolsDir"] });
    expect(discardCopy(later, base)).toMatchObject({ dirty: false, changedKeys: [], settings: base });
  });
});
