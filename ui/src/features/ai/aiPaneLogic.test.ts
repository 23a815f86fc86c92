// @vitest-environment node
import { describe, expect, it } from "vitest";
import { balanceWord, hiddenCard, layoutKeys, modelFor, movedCard, normalizedLayout, presetName, shownCard, storedCountMode, textCount } from "./aiPaneLogic";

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

describe("changing the comparison layout", () => {
  const layout = { order: ["speech", "srtSubtitle", "creative.1", "creative.2"], hidden: ["srtSubtitle"] };
  // Visible cards: speech, creative.1, creative.2; drop zones 0..3 lie around them.
  it.each([
    { card: "creative.2", zone: 0, order: ["creative.2", "srtSubtitle", "speech", "creative.1"] },
    { card: "speech", zone: 3, order: ["creative.1", "srtSubtitle", "creative.2", "speech"] },
    { card: "speech", zone: 2, order: ["creative.1", "srtSubtitle", "speech", "creative.2"] },
    { card: "creative.1", zone: 1, order: layout.order },
    { card: "creative.1", zone: 2, order: layout.order },
    { card: "srtSubtitle", zone: 0, order: layout.order },
  ])("$card dropped on zone $zone", ({ card, zone, order }) => {
    expect(movedCard(layout, card, zone)).toEqual({ order, hidden: ["srtSubtitle"] });
  });

  it("hides and restores cards without touching the order", () => {
    const hidden = hiddenCard(hiddenCard(layout, "creative.1"), "creative.1");
    expect(hidden).toEqual({ order: layout.order, hidden: ["srtSubtitle", "creative.1"] });
    expect(shownCard(hidden, "srtSubtitle")).toEqual({ order: layout.order, hidden: ["creative.1"] });
    expect(shownCard(hidden, null)).toEqual({ order: layout.order, hidden: [] });
  });

  it("stores compact JSON and removes the hidden key when nothing is hidden", () => {
    expect(layoutKeys(layout)).toEqual({
      patch: { __aiTranscriptComparisonOrder: '["speech","srtSubtitle","creative.1","creative.2"]', __aiTranscriptHiddenSystemDocuments: '["srtSubtitle"]' },
      remove: [],
    });
    expect(layoutKeys({ order: ["creative.1"], hidden: [] })).toEqual({
      patch: { __aiTranscriptComparisonOrder: '["creative.1"]' },
      remove: ["__aiTranscriptHiddenSystemDocuments"],
    });
  });
});

describe("preset names and the balance word", () => {
  it.each([
    ["  我的要求 1\u3000", "我的要求 1"],
    ["\ufeff名", "\ufeff名"],
    ["长".repeat(81), "长".repeat(80)],
    // 79 units, then a character of two units: the cut counts code units and may split the pair.
    ["a".repeat(79) + "😀b", "a".repeat(79) + "\ud83d"],
  ])("%j is stored as %j", (name, stored) => {
    expect(presetName(name)).toBe(stored);
  });

  it.each([
    [null, "尚未读取"],
    [{ isAvailable: true }, "可用"],
    [{ isAvailable: false }, "不足或不可用"],
  ] as const)("balance %j reads %s", (balance, word) => {
    expect(balanceWord(balance)).toBe(word);
  });
});
