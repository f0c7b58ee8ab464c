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

// The page's folders from the bottom up. A module imports only from its own folder and from
// folders below it; folders on one level (the features) import nothing of one another.
// Where a feature really composes another, the one composed sits a level lower, named here.
const layers: string[][] = [
  ["backend"], // the client of the back end's commands and events, and the record types
  ["kit"], // the control kit and small formatters
  ["services"], // the page's dialogs and the shell's native services
  ["desk"], // the one store, its event wiring and the operator flows on it
  ["recording", "clips", "settings", "ptz"],
  ["ndi"], // the NDI view holds the recording controls
  ["strip"], // a strip shows its camera's NDI meter
  ["shell"], // composes the panel, the pages and the toolbar
  ["."], // main.ts
];

function folderOf(file: string): string {
  return dirname(file);
}

// Every import between folders that does not run down the layers, as "from -> to".
function importsRunningUp(graph: Map<string, string[]>, order: string[][]): string[] {
  const level = new Map(order.flatMap((folders, i) => folders.map((f) => [f, i] as const)));
  const wrong: string[] = [];
  for (const [file, targets] of graph) {
    for (const target of targets) {
      const [from, to] = [folderOf(file), folderOf(target)];
      if (from === to) continue;
      const [a, b] = [level.get(from), level.get(to)];
      if (a === undefined || b === undefined || a <= b) wrong.push(`${file} -> ${target}`);
    }
  }
  return wrong;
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

  it("import down the folders' layers only", () => {
    const folders = new Set([...graph.keys()].map(folderOf));
    expect([...folders].filter((f) => !layers.flat().includes(f))).toEqual([]);
    expect(importsRunningUp(graph, layers)).toEqual([]);
  });

  it("are found running up, across a level or from an unlisted folder when they do", () => {
    const graph = new Map([
      ["kit/a.ts", ["desk/b.ts"]],
      ["clips/c.ts", ["ptz/d.ts"]],
      ["strip/e.ts", ["kit/a.ts", "strip/f.ts"]],
      ["extra/g.ts", ["kit/a.ts"]],
    ]);
    const order = [["kit"], ["desk"], ["clips", "ptz"], ["strip"]];
    expect(importsRunningUp(graph, order)).toEqual(["kit/a.ts -> desk/b.ts", "clips/c.ts -> ptz/d.ts", "extra/g.ts -> kit/a.ts"]);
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
