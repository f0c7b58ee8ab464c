// A strip's controls reach the simulated VISCA camera as the exact packets: a mode row
// (exposure Manual), a stepper (exposure compensation up), a slider (brightness at its right
// end) and focus (Manual); the state the camera then reports shows in the strip.
//
// Needs the back end's `act` command; while the back end answers "Command act not found"
// the test is skipped (exit code 77).
import assert from "node:assert/strict";
import { invoke, runE2E, screenshot, sleep, until, waitForPanel, writeDesk } from "./harness.mjs";
import { deskChannel, startViscaCamera } from "./sim.mjs";

const ADDRESS = "127.0.0.144";
const SKIP = 77;

const strip = (sel) => `document.querySelector('.strip[data-index="0"] ${sel}')`;

async function clickChoice(driver, control, label) {
  await driver.executeScript(
    `[...${strip(`[data-control="${control}"]`)}.querySelectorAll("button")].find((b) => b.textContent === arguments[0]).click()`,
    label,
  );
}

const camera = await startViscaCamera(ADDRESS, { logReceived: true });
let skipped = null;
try {
  await runE2E(
    "strip_actions",
    async ({ driver }) => {
      await waitForPanel(driver);
      const probe = await invoke(driver, "act", { index: 0, action: { type: "setInteracting", value: false } });
      if (!probe.ok && probe.error === "Command act not found") {
        skipped = "the back end has no `act` command yet (\"Command act not found\")";
        return;
      }
      await until(
        async () => driver.executeScript(`return ${strip(".status-label")}.textContent === "ONLINE"`),
        15000,
        "the camera to come online",
      );
      // Waits for a packet that arrived after `from`.
      const packet = async (hex, from, what) =>
        await until(() => camera.received.slice(from).includes(hex), 5000, `${what}: ${hex}\n${camera.received.slice(from).join("\n")}`);

      let from = camera.received.length;
      await clickChoice(driver, "exposure-mode", "Manual");
      await packet("81 01 04 39 03 FF", from, "exposure Manual");
      // The camera's answer comes back into the strip: the fader's mode text follows.
      await until(async () => driver.executeScript(`return ${strip(".fader-mode")}.textContent === "MANUAL"`), 5000, "MANUAL");

      from = camera.received.length;
      const expComp = await driver.executeScript(`return window.__kelmar.store.states[0].exposureCompensation`);
      await driver.executeScript(`${strip('[data-control="exp-comp"]')}.querySelector("button").click()`);
      const v = expComp + 1;
      await packet(`81 01 04 4E 00 00 0${(v >> 4) & 15} 0${(v & 15).toString(16).toUpperCase()} FF`, from, "exposure compensation up");

      await driver.executeScript(`${strip(".tab-paint")}.click()`);
      await sleep(100);
      from = camera.received.length;
      const slider = await driver.findElement({ css: '.strip[data-index="0"] [data-control="bright-slider"] .cslider' });
      const { width } = await slider.getRect();
      // Pressed near the right end and dragged past it: 100 whatever the slider's width (a
      // click 1 px inside the end of a slider under 200 px wide reads 99).
      await driver
        .actions()
        .move({ origin: slider, x: Math.floor(width / 2) - 1, y: 0 })
        .press()
        .move({ origin: slider, x: Math.floor(width / 2) + 30, y: 0 })
        .release()
        .perform();
      await packet("81 01 04 4D 00 00 06 04 FF", from, "brightness 100");
      await until(async () => driver.executeScript(`return ${strip('[data-control="bright-slider"] .slider-value')}.textContent === "100"`), 5000, "Bright 100");

      await driver.executeScript(`${strip(".tab-main")}.click()`);
      await sleep(100);
      from = camera.received.length;
      await clickChoice(driver, "focus-mode", "Manual");
      await packet("81 01 04 38 03 FF", from, "focus Manual");
      await until(
        async () => driver.executeScript(`return ${strip('[data-control="focus-mode"] button.active')}.textContent === "Manual"`),
        5000,
        "focus Manual shown",
      );
      await screenshot(driver, "strip-actions");
    },
    {
      prepare: ({ dataFolder }) => writeDesk(dataFolder, { channels: [deskChannel(1, "genericVisca", ADDRESS, camera.port)] }),
    },
  );
} finally {
  camera.stop();
}
if (skipped && !process.exitCode) {
  console.log(`strip_actions: SKIPPED: ${skipped}`);
  process.exitCode = SKIP;
}
