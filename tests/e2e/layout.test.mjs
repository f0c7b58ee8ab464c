// The main panel at the window's default size (1440 × 1000) in every view mode, with
// strips of every kind and NDI pictures from the stand-in runtime: no text is drawn over
// other text, neither bottom bar is wider than the window, every strip of the eight view
// shows its camera's name whole, and the 2×2 NDI grids show two equal rows of 16:9
// pictures that fill their column. A screenshot of each view is kept with the test output.
//
// Environment: KELMAR_NDI_STANDIN (the stand-in library, loaded as libndi.so).
import assert from "node:assert/strict";
import { copyFileSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { TEXT_OVERLAPS, TOO_WIDE } from "./layout_support.mjs";
import { runE2E, screenshot, sleep, until, waitForPanel, writeDesk } from "./harness.mjs";

const KINDS = ["obsbotTail2", "genericVisca", "panasonicAW", "katoVision", "onvif", "obsbotTailAir", "panasonicHcRop", "obsbotTail2"];
const VIEWS = [["1–4", "four"], ["1–8", "eight"], ["NDI", "ndi"], ["2×2 1–4", "ndiGrid1"], ["2×2 5–8", "ndiGrid2"]];
const host = (i) => `127.0.66.${i + 1}`;

// The names of the eight view's strips that are cut short.
const CUT_NAMES = `
  return [...document.querySelectorAll(".rack .strip .channel-name")]
    .filter((n) => n.scrollWidth > n.clientWidth + 1 || n.clientWidth === 0)
    .map((n) => n.textContent + " (" + n.clientWidth + " of " + n.scrollWidth + " px)");`;

// The shown thumbnails of a grid (each with its picture drawn), the column and its bar.
const GRID = `
  const column = document.querySelector(".ndi-thumbs.grid");
  if (!column) return null;
  const box = (e) => { const r = e.getBoundingClientRect(); return { left: r.left, top: r.top, width: r.width, height: r.height }; };
  const thumbs = [...column.querySelectorAll(".ndi-thumb")].filter((t) => !t.hidden);
  return {
    column: { ...box(column), innerWidth: column.clientWidth, innerHeight: column.clientHeight },
    bar: box(column.querySelector(".ndi-gridbar")),
    thumbs: thumbs.map((t) => ({ ...box(t), drawn: t.querySelector("canvas").width })),
  };`;

function gridProblems(mode, g) {
  const out = [];
  const near = (a, b, tolerance = 1.5) => Math.abs(a - b) <= tolerance;
  const [first, ...rest] = g.thumbs;
  for (const t of rest)
    if (!near(t.width, first.width) || !near(t.height, first.height)) out.push(`${mode}: unequal cells ${JSON.stringify(g.thumbs)}`);
  if (!near(first.width / first.height, 16 / 9, 0.03)) out.push(`${mode}: not 16:9: ${first.width}x${first.height}`);
  const rows = [...new Set(g.thumbs.map((t) => Math.round(t.top)))].sort((a, b) => a - b);
  if (rows.length !== 2) out.push(`${mode}: ${rows.length} rows`);
  const columnBottom = g.column.top + g.column.height;
  for (const t of g.thumbs)
    if (t.top < g.column.top - 0.5 || t.top + t.height > columnBottom + 0.5) out.push(`${mode}: a picture is cut by its column`);
  const lastRowBottom = Math.max(...g.thumbs.map((t) => t.top + t.height));
  if (g.bar.top < lastRowBottom - 0.5 || g.bar.top + g.bar.height > columnBottom + 0.5)
    out.push(`${mode}: the grid bar is not below the pictures within the column`);
  // The two rows fill the column's height less the bar, or its width.
  const fillsHeight = near(2 * first.height + 6 + 6 + g.bar.height, g.column.innerHeight, 3);
  const fillsWidth = near(2 * first.width + 6, g.column.innerWidth, 3);
  if (!fillsHeight && !fillsWidth) out.push(`${mode}: the pictures do not fill the column: ${JSON.stringify(g)}`);
  return out;
}

await runE2E(
  "layout",
  async ({ driver }) => {
    await waitForPanel(driver);
    const size = await driver.executeScript("return [window.innerWidth, window.innerHeight]");
    assert.deepEqual(size, [1440, 1000], "the window's default inner size");
    const problems = [];
    for (const [label, mode] of VIEWS) {
      await driver.executeScript(
        `[...document.querySelectorAll(".view-group button")].find((b) => b.textContent === arguments[0]).click()`,
        label,
      );
      await sleep(300);
      if (mode.startsWith("ndiGrid")) {
        // Every camera of the grid has its picture (full size in a grid: 640 wide).
        const g = await until(async () => {
          const g = await driver.executeScript(GRID);
          return g && g.thumbs.length === 4 && g.thumbs.every((t) => t.drawn === 640) ? g : null;
        }, 20000, `the pictures of ${mode}`);
        problems.push(...gridProblems(mode, g));
      }
      await screenshot(driver, `layout-${mode}`);
      for (const area of [".toolbar", ".rack", ".bottom-stack"]) {
        for (const o of await driver.executeScript(TEXT_OVERLAPS, area)) problems.push(`${mode} ${area}: ${o}`);
      }
      for (const w of await driver.executeScript(TOO_WIDE, [".bottom-bar"])) problems.push(`${mode}: ${JSON.stringify(w)}`);
      if (mode === "eight") for (const n of await driver.executeScript(CUT_NAMES)) problems.push(`${mode}: name cut: ${n}`);
    }
    assert.deepEqual(problems, []);
  },
  {
    prepare: (home) => {
      const lib = join(home.home, "ndi-lib");
      mkdirSync(lib, { recursive: true });
      copyFileSync(process.env.KELMAR_NDI_STANDIN, join(lib, "libndi.so"));
      const script = join(home.home, "ndi-script.json");
      const video = { width: 640, height: 360, fps: 30, pattern: "edges" };
      writeFileSync(script, JSON.stringify({ sources: KINDS.map((_, i) => ({ name: `CAM ${i + 1}`, url: `${host(i)}:5961`, video })) }));
      home.env.LD_LIBRARY_PATH = lib + (home.env.LD_LIBRARY_PATH ? `:${home.env.LD_LIBRARY_PATH}` : "");
      home.env.KELMAR_NDI_STANDIN_SCRIPT = script;
      writeDesk(home.dataFolder, {
        // Nothing listens at these addresses: the strips stay offline and show every row.
        channels: KINDS.map((kind, i) => ({ id: i + 1, name: `Camera ${i + 1}`, host: host(i), isEnabled: true, protocolKind: kind })),
        viewMode: "four",
      });
    },
  },
);
