// @vitest-environment node
import { describe, expect, it } from "vitest";
import cases from "../../../../tests/fixtures/ai_source_text_cases.json";
import { combinedSource, sha256Hex, trimWhiteSpace } from "./aiSourceText";

// One table for both sides; the back end's suite is tests/ai/transcript_workspace_test.cpp.
describe("the pane's source texts mirror the back end", () => {
  it.each(cases.trim)("trims: $name", (row) => {
    expect(trimWhiteSpace(row.text)).toBe(row.trimmed);
  });

  it.each(cases.combine)("combines: $name", (row) => {
    expect(combinedSource(row.sources)).toBe(row.combined);
  });

  it("hashes the UTF-8 bytes in lower-case hexadecimal", async () => {
    expect(await sha256Hex("")).toBe("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    expect(await sha256Hex("文稿")).toMatch(/^[0-9a-f]{64}$/);
  });
});
