// @vitest-environment node
import { describe, expect, it } from "vitest";
import cases from "../../../tests/fixtures/settings_normalize_cases.json";
import { canonicalCompletedColumnKey, normalizeSettings, trimText, type SettingsObject } from "./settingsNormalizer";

// One table for both normalisers; the back end's suite is tests/state/settings_normalize_test.cpp.
interface Case {
  name: string;
  input: SettingsObject;
  backEnd?: Record<string, unknown>;
  backEndError?: string;
  frontEnd?: Record<string, unknown> | "untouched";
  frontEndAbsent?: string[];
  difference?: string;
}

const table = (cases as { cases: Case[] }).cases;

function atPath(root: unknown, path: string): unknown {
  let node: unknown = root;
  for (const part of path.split(".")) {
    if (Array.isArray(node)) {
      node = part === "length" ? node.length : node[Number(part)];
    } else if (typeof node === "object" && node !== null) {
      node = (node as Record<string, unknown>)[part];
    } else {
      return undefined;
    }
  }
  return node;
}

describe("normalizeSettings against the shared case table", () => {
  it.each(table.map((row) => [row.name, row] as const))("%s", (_name, row) => {
    const input = structuredClone(row.input);
    const output = normalizeSettings(input);
    expect(input).toEqual(row.input);
    const expected =
      row.frontEnd === "untouched"
        ? Object.fromEntries(Object.keys(row.backEnd ?? {}).map((path) => [path, atPath(row.input, path)]))
        : row.frontEnd ?? row.backEnd ?? {};
    for (const [path, value] of Object.entries(expected)) {
      expect(atPath(output, path), path).toEqual(value);
    }
    for (const key of row.frontEndAbsent ?? []) {
      expect(output, key).not.toHaveProperty(key);
    }
  });

  it("covers every intended difference from the back end", () => {
    const differences = table.filter((row) => row.difference !== undefined).map((row) => row.difference);
    for (const topic of [
      "bilibiliCookieBrowser",
      "interface scale",
      "thumbnail quality",
      "spacing",
      "neither trims items",
      "trimmed id",
      "active id trimmed",
      "numeric texts as widths",
      "only when the folder path is empty",
      "missing or empty list",
      "only trims the update-server list",
      "sets switches",
      "legacy export switch",
      "legacy active preset id",
      "clipboardDetectedLinkAction",
    ]) {
      expect(differences.some((text) => text?.includes(topic)), topic).toBe(true);
    }
  });
});

describe("helpers", () => {
  it("trims Unicode White_Space only", () => {
    expect(trimText("\u3000a b\u0085")).toBe("a b");
    expect(trimText("\ufeffa")).toBe("\ufeffa");
  });

  it("maps column aliases", () => {
    expect(canonicalCompletedColumnKey(" duration ")).toBe("videoDuration");
    expect(canonicalCompletedColumnKey("Remark")).toBeUndefined();
  });
});
