// The texts the assistant pane hashes and sends, built exactly as the back end rebuilds them when it
// applies a result (transcript_workspace::combined_source_text over state::trim). Any difference of one
// byte makes every apply fail, so both sides are tested against tests/fixtures/ai_source_text_cases.json.

// Unicode White_Space, as the back end trims. JavaScript's own trim() differs both ways: it removes
// U+FEFF (not White_Space) and keeps U+0085 (White_Space).
const WhiteSpace = new Set([
  0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x20, 0x85, 0xa0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
  0x2009, 0x200a, 0x2028, 0x2029, 0x202f, 0x205f, 0x3000,
]);

export function trimWhiteSpace(text: string): string {
  let start = 0;
  let end = text.length;
  // Every White_Space character is in the Basic Multilingual Plane, so one UTF-16 unit each.
  while (start < end && WhiteSpace.has(text.charCodeAt(start))) start += 1;
  while (end > start && WhiteSpace.has(text.charCodeAt(end - 1))) end -= 1;
  return text.slice(start, end);
}

export interface LabelledSource {
  label: string;
  text: string;
}

// One source: its trimmed text. Several: numbered tagged blocks separated by a blank line.
export function combinedSource(sources: readonly LabelledSource[]): string {
  if (sources.length === 1) return trimWhiteSpace(sources[0].text);
  return sources
    .map((source, i) => `<movuna_source_${i + 1}>\n来源名称：${source.label}\n\n${trimWhiteSpace(source.text)}\n</movuna_source_${i + 1}>`)
    .join("\n\n");
}

// Lower-case hexadecimal SHA-256 of the text's UTF-8 bytes, through Web Crypto.
export async function sha256Hex(text: string): Promise<string> {
  const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(text));
  return [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, "0")).join("");
}
