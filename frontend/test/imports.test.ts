/// <reference types="node" />
import { readdirSync, readFileSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { describe, expect, it } from "vitest";

const root = resolve(__dirname, "../src");

// Every module of the page and the modules it imports (type imports and re-exports
// included), by path from src/.
function importGraph(): Map<string, string[]> {
  const files = (readdirSync(root, { recursive: true }) as string[]).filter((f) => f.endsWith(".ts"));
  const graph = new Map<string, string[]>();
  for (const file of files) {
    const text = readFileSync(join(root, file), "utf8");
    const targets = [...text.matchAll(/^(?:import|export)\s[^;]*?from\s+"(\.[^"]+)";/gms)].map((m) =>
      relative(root, resolve(root, dirname(file), m[1].endsWith(".ts") ? m[1] : `${m[1]}.ts`)),
    );
    graph.set(file, targets.filter((t) => files.includes(t)));
  }
  return graph;
}

// One import circle, as the modules along it, or null.
function findCircle(graph: Map<string, string[]>): string[] | null {
  const done = new Set<string>();
  const path: string[] = [];
  const visit = (file: string): string[] | null => {
    const at = path.indexOf(file);
    if (at >= 0) return [...path.slice(at), file];
    if (done.has(file)) return null;
    path.push(file);
    for (const next of graph.get(file) ?? []) {
      const circle = visit(next);
      if (circle) return circle;
    }
    path.pop();
    done.add(file);
    return null;
  };
  for (const file of graph.keys()) {
    const circle = visit(file);
    if (circle) return circle;
  }
  return null;
}

describe("the page's modules", () => {
  const graph = importGraph();

  it("import one another without circles", () => {
    expect(graph.size).toBeGreaterThan(30);
    expect(findCircle(graph)).toBeNull();
  });

  it("share their record types from a module that imports nothing", () => {
    const types = [...graph.keys()].find((f) => f.endsWith("types.ts"))!;
    expect(graph.get(types)).toEqual([]);
  });

  it("are found circling when they do", () => {
    const circle = new Map([
      ["a.ts", ["b.ts"]],
      ["b.ts", ["c.ts"]],
      ["c.ts", ["a.ts"]],
    ]);
    expect(findCircle(circle)).toEqual(["a.ts", "b.ts", "c.ts", "a.ts"]);
  });
});
