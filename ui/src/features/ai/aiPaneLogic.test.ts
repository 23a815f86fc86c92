import { describe, expect, it } from "vitest";
import { modelFor, normalizedLayout, storedCountMode, textCount } from "./aiPaneLogic";

describe("the model a request names", () => {
  it.each([
    ["summary", "quality", "deepseek-v4-flash"],
    ["correction", "quality", "deepseek-v4-flash"],
    ["custom", "quality", "deepseek-v4-pro"],
    ["shortVideoScript", "quality", "deepseek-v4-pro"],
    ["custom", "speed", "deepseek-v4-flash"],
  ])("%s in %s mode sends %s", (operation, mode, model) => {
    expect(modelFor(operation, mode)).toBe(model);
  });
});

describe("the comparison layout of a record", () => {
  const cards = ["speech", "ocrSubtitle", "creative.1", "creative.2"];
  it.each([
    {
      name: "record keys with legacy, unknown and repeated ids",
      fields: { __aiTranscriptComparisonOrder: '["creative:2","ocr","gone","creative.2"]', __aiTranscriptHiddenSystemDocuments: '["ocr","gone"]' },
      saved: { order: ["speech"], hidden: ["speech"] },
      layout: { order: ["creative.2", "ocrSubtitle", "speech", "creative.1"], hidden: ["ocrSubtitle"] },
    },
    {
      name: "saved layout when the record has none",
      fields: {},
      saved: { order: ["creative.1"], hidden: ["speech", "speech"] },
      layout: { order: ["creative.1", "speech", "ocrSubtitle", "creative.2"], hidden: ["speech"] },
    },
    {
      name: "unreadable record key falls back to the saved layout",
      fields: { __aiTranscriptComparisonOrder: "not json" },
      saved: undefined,
      layout: { order: cards, hidden: [] },
    },
  ])("$name", ({ fields, saved, layout }) => {
    expect(normalizedLayout(cards, fields as Record<string, string>, saved)).toEqual(layout);
  });
});

describe("card counts", () => {
  it.each([
    ["characters", "正文 text，\n 12", 9],
    ["words", "正文 text，\n 12", 8],
    ["characters", " \u3000\n", 0],
  ] as const)("%s of %j is %d", (mode, text, count) => {
    expect(textCount(text, mode)).toBe(count);
  });

  it("reads only 'words' as the words mode", () => {
    expect(storedCountMode("words")).toBe("words");
    expect(storedCountMode("Words")).toBe("characters");
    expect(storedCountMode(null)).toBe("characters");
  });
});
