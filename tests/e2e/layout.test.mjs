// The main panel at the window's default size (1440 × 1000) and at its smallest
// (1100 × 760) in every view mode, with strips of every kind, a tally source that cannot
// connect, a refused NDI recording and white NDI pictures from the stand-in runtime: the
// toolbar keeps to one row, no text is drawn over other text (the NDI stage's line, its
// tools, its refusal note and its trademark line included), the thumbnails' labels sit on
// a dark plate clear of the recording dot. At the default size, besides, neither bottom
// bar is wider than the window, every strip of the eight view shows its camera's name
// whole, and the 2×2 NDI grids show two equal rows of 16:9 pictures that fill their
// column. A screenshot of each view at each size is kept with the test output.
//
// Environment: KELMAR_NDI_STANDIN (the stand-in library, loaded as libndi.so).
import assert from "node:assert/strict";
import { copyFileSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { TEXT_OVERLAPS, TOO_WIDE } from "./layout_support.mjs";
import { invoke, runE2E, screenshot, sleep, until, waitForPanel, writeDesk } from "./harness.mjs";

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

// The toolbar's shown items that leave its one row or its right edge.
const TOOLBAR_ROW = `
  const bar = document.querySelector(".toolbar");
  const b = bar.getBoundingClientRect();
  const items = [...bar.children].filter((e) => { const r = e.getBoundingClientRect(); return !e.hidden && r.width > 0 && r.height > 0; });
  const rects = items.map((e) => ({ name: e.className || e.tagName, r: e.getBoundingClientRect() }));
  const band = { top: Math.max(...rects.map((x) => x.r.top)), bottom: Math.min(...rects.map((x) => x.r.bottom)) };
  const out = [];
  if (band.top >= band.bottom) out.push("items on more than one row: " + rects.map((x) => x.name + "@" + Math.round(x.r.top)).join(", "));
  for (const x of rects) if (x.r.right > b.right - 11) out.push(x.name + " runs out at " + Math.round(x.r.right) + " of " + Math.round(b.right));
  if (b.height > 64) out.push("toolbar " + Math.round(b.height) + " px high");
  return out;`;

// The labels over the thumbnails' pictures: each on a dark plate, the name clear of the
// recording dot.
const THUMB_LABELS = `
  const out = [];
  const dark = (el) => {
    const m = getComputedStyle(el).backgroundColor.match(/[\\d.]+/g) || [];
    const [r, g, b, a = 1] = m.map(Number);
    return m.length >= 3 && a >= 0.5 && (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255 <= 0.2;
  };
  const meet = (a, b) => Math.min(a.right, b.right) > Math.max(a.left, b.left) && Math.min(a.bottom, b.bottom) > Math.max(a.top, b.top);
  for (const t of document.querySelectorAll(".ndi-thumb")) {
    if (t.hidden || !t.classList.contains("live")) continue;
    for (const sel of [".ndi-num", ".ndi-name", ".ndi-tally-badge"]) {
      const el = t.querySelector(sel);
      if (el.textContent && !dark(el)) out.push("camera " + (Number(t.dataset.camera) + 1) + " " + sel + " has no dark plate (" + getComputedStyle(el).backgroundColor + ")");
    }
    const name = t.querySelector(".ndi-name").getBoundingClientRect();
    if (meet(name, t.querySelector(".ndi-rec-dot").getBoundingClientRect())) out.push("camera " + (Number(t.dataset.camera) + 1) + ": the name runs into the recording dot");
  }
  return out;`;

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
    // A start refused for want of an armed camera: the NDI views show the refusal.
    const refused = await invoke(driver, "rec_start");
    assert.equal(refused.ok, false);
    const problems = [];
    for (const smallest of [false, true]) {
      if (smallest) {
        // Asked for less, the window stops at its smallest size.
        await driver.manage().window().setRect({ width: 900, height: 600 });
        await until(async () => {
          const s = await driver.executeScript("return [window.innerWidth, window.innerHeight]");
          return s[0] === 1100 && s[1] === 760;
        }, 5000, "the window's smallest size (1100 × 760)");
      }
      const at = smallest ? "1100×760" : "1440×1000";
      // At the smallest size, the views that differ there: the toolbar with the channel
      // pages, the NDI stage, and a 2×2 grid with its bar.
      const views = smallest ? VIEWS.filter(([, mode]) => ["four", "ndi", "ndiGrid1"].includes(mode)) : VIEWS;
      for (const [label, mode] of views) {
        await driver.executeScript(
          `[...document.querySelectorAll(".view-group button")].find((b) => b.textContent === arguments[0]).click()`,
          label,
        );
        await sleep(300);
        if (mode === "ndi") {
          await until(() => driver.executeScript(`return [...document.querySelectorAll(".ndi-thumb")].filter((t) => t.classList.contains("live")).length === 8 && !!document.querySelector(".ndi-rec-note:not([hidden])")`), 20000, "the live thumbnails and the refusal note");
        }
        if (mode.startsWith("ndiGrid")) {
          // Every camera of the grid has its picture (full size in a grid: 640 wide).
          const g = await until(async () => {
            const g = await driver.executeScript(GRID);
            return g && g.thumbs.length === 4 && g.thumbs.every((t) => t.drawn === 640) ? g : null;
          }, 20000, `the pictures of ${mode}`);
          if (!smallest) problems.push(...gridProblems(mode, g));
        }
        await screenshot(driver, smallest ? `layout-${mode}-smallest` : `layout-${mode}`);
        for (const o of await driver.executeScript(TOOLBAR_ROW)) problems.push(`${at} ${mode} toolbar: ${o}`);
        for (const o of await driver.executeScript(THUMB_LABELS)) problems.push(`${at} ${mode} thumbnails: ${o}`);
        // At the smallest size the strips and bottom bars scroll sideways as they should;
        // the toolbar and the NDI view must still fit as they are.
        const areas = smallest ? [".toolbar", ".ndi-stage", ".ndi-thumbs"] : [".toolbar", ".rack", ".bottom-stack"];
        for (const area of areas) {
          if (!(await driver.executeScript("return !!document.querySelector(arguments[0])", area))) continue;
          for (const o of await driver.executeScript(TEXT_OVERLAPS, area)) problems.push(`${at} ${mode} ${area}: ${o}`);
        }
        if (smallest) continue;
        for (const w of await driver.executeScript(TOO_WIDE, [".bottom-bar"])) problems.push(`${mode}: ${JSON.stringify(w)}`);
        if (mode === "eight") for (const n of await driver.executeScript(CUT_NAMES)) problems.push(`${mode}: name cut: ${n}`);
      }
    }
    assert.deepEqual(problems, [], `layout problems:\n${problems.join("\n")}`);
  },
  {
    prepare: (home) => {
      const lib = join(home.home, "ndi-lib");
      mkdirSync(lib, { recursive: true });
      copyFileSync(process.env.KELMAR_NDI_STANDIN, join(lib, "libndi.so"));
      const script = join(home.home, "ndi-script.json");
      // White pictures: the hardest for labels laid over them.
      const video = { width: 640, height: 360, fps: 30, pattern: "white" };
      writeFileSync(script, JSON.stringify({ sources: KINDS.map((_, i) => ({ name: `CAM ${i + 1}`, url: `${host(i)}:5961`, video })) }));
      home.env.LD_LIBRARY_PATH = lib + (home.env.LD_LIBRARY_PATH ? `:${home.env.LD_LIBRARY_PATH}` : "");
      home.env.KELMAR_NDI_STANDIN_SCRIPT = script;
      writeDesk(home.dataFolder, {
        // Nothing listens at these addresses: the strips stay offline and show every row.
        channels: KINDS.map((kind, i) => ({ id: i + 1, name: `Camera ${i + 1}`, host: host(i), isEnabled: true, protocolKind: kind })),
        viewMode: "four",
        // Nothing listens there either: the toolbar shows the tally source's trouble.
        tally: { kind: "vMix", host: "127.0.66.250", port: 8099 },
      });
    },
  },
);
