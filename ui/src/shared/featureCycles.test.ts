// @vitest-environment node
// Features may use one another only one way round: what two features both need lives in src/shared.
// This walks the relative imports between feature folders and fails on any loop among them.
/// <reference types="vite/client" />
import { describe, expect, it } from "vitest";

// Every feature source, keyed by its path from this folder ("../features/records/x.ts").
const sources = import.meta.glob<string>("../features/**/*.{ts,tsx}", { query: "?raw", import: "default", eager: true });
const importPattern = /(?:import|export)[^'"]*?from\s*["']([^"']+)["']|import\s*\(\s*["']([^"']+)["']/g;

// The feature folder a path from this folder lands in, or null outside the features.
function featureOf(fromFile: string, spec: string): string | null {
  const parts = fromFile.split("/").slice(0, -1);
  for (const part of spec.split("/")) {
    if (part === "..") parts.pop();
    else if (part !== ".") parts.push(part);
  }
  return parts[0] === ".." && parts[1] === "features" && parts.length > 2 ? parts[2]! : null;
}

function featureGraph(): Map<string, Set<string>> {
  const graph = new Map<string, Set<string>>();
  for (const [file, text] of Object.entries(sources)) {
    const from = featureOf(file, ".")!;
    for (const match of text.matchAll(importPattern)) {
      const spec = match[1] ?? match[2]!;
      if (!spec.startsWith(".")) continue;
      const to = featureOf(file, spec);
      if (to === null || to === from) continue;
      if (!graph.has(from)) graph.set(from, new Set());
      graph.get(from)!.add(to);
    }
  }
  return graph;
}

// One loop per strongly connected set is enough to name the fault.
function findLoop(graph: Map<string, Set<string>>): string[] | null {
  const state = new Map<string, "open" | "done">();
  const path: string[] = [];
  const visit = (node: string): string[] | null => {
    state.set(node, "open");
    path.push(node);
    for (const next of graph.get(node) ?? []) {
      if (state.get(next) === "open") return [...path.slice(path.indexOf(next)), next];
      if (!state.has(next)) {
        const loop = visit(next);
        if (loop) return loop;
      }
    }
    path.pop();
    state.set(node, "done");
    return null;
  };
  for (const node of graph.keys()) {
    if (!state.has(node)) {
      const loop = visit(node);
      if (loop) return loop;
    }
  }
  return null;
}

describe("imports between features", () => {
  it("finds a loop when one is there", () => {
    const graph = new Map([
      ["a", new Set(["b"])],
      ["b", new Set(["c"])],
      ["c", new Set(["a"])],
    ]);
    expect(findLoop(graph)).toEqual(["a", "b", "c", "a"]);
    expect(findLoop(new Map([["a", new Set(["b"])]]))).toBeNull();
  });

  it("run one way: no feature reaches itself through others", () => {
    const graph = featureGraph();
    expect(graph.size).toBeGreaterThan(3); // the walk saw the features' imports at all
    expect(findLoop(graph)).toBeNull();
  });
});
