// The main panel at the window's default size (1440 × 1000) in every view mode, with
// strips of every kind: no text is drawn over other text, and neither bottom bar is wider
// than the window. A screenshot of each view is kept with the test output.
import assert from "node:assert/strict";
import { TEXT_OVERLAPS, TOO_WIDE } from "./layout_support.mjs";
import { runE2E, screenshot, sleep, waitForPanel, writeDesk } from "./harness.mjs";

const KINDS = ["obsbotTail2", "genericVisca", "panasonicAW", "katoVision", "onvif", "obsbotTailAir", "panasonicHcRop", "obsbotTail2"];
const VIEWS = [["1–4", "four"], ["1–8", "eight"], ["NDI", "ndi"], ["2×2 1–4", "ndiGrid1"], ["2×2 5–8", "ndiGrid2"]];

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
      await screenshot(driver, `layout-${mode}`);
      for (const area of [".toolbar", ".rack", ".bottom-stack"]) {
        for (const o of await driver.executeScript(TEXT_OVERLAPS, area)) problems.push(`${mode} ${area}: ${o}`);
      }
      for (const w of await driver.executeScript(TOO_WIDE, [".bottom-bar"])) problems.push(`${mode}: ${JSON.stringify(w)}`);
    }
    assert.deepEqual(problems, []);
  },
  {
    prepare: ({ dataFolder }) =>
      writeDesk(dataFolder, {
        // Nothing listens at these addresses: the strips stay offline and show every row.
        channels: KINDS.map((kind, i) => ({ id: i + 1, name: `Camera ${i + 1}`, host: `127.0.66.${i + 1}`, isEnabled: true, protocolKind: kind })),
        viewMode: "four",
      }),
  },
);
