// @vitest-environment node
// Features may use one another only one way round: what two features both need lives in src/shared.
// This walks the relative imports between feature folders and fails on any loop among them.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, normalize, relative, sep } from "node:path";
import { describe, expect, it } from "vitest";

const featuresRoot = join(__dirname, "..", "features");
const importPattern = /(?:import|export)[^'"]*?from\s*["']([^"']+)["']|import\s*\(\s*["']([^"']+)["']/g;

function sourceFiles(folder: string): string[] {
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    if (statSync(path).isDirectory()) return sourceFiles(path);
    return /\.tsx?$/.test(name) ? [path] : [];
  });
}

function featureOf(path: string): string | null {
  const rel = relative(featuresRoot, path);
  return rel.startsWith("..") ? null : rel.split(sep)[0]!;
}

function featureGraph(): Map<string, Set<string>> {
  const graph = new Map<string, Set<string>>();
  for (const file of sourceFiles(featuresRoot)) {
    const from = featureOf(file)!;
    for (const match of readFileSync(file, "utf8").matchAll(importPattern)) {
      const spec = match[1] ?? match[2]!;
      if (!spec.startsWith(".")) continue;
      const to = featureOf(normalize(join(dirname(file), spec)));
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
