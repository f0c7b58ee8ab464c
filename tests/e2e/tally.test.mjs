// The Tally Source section in the real window against the simulated vMix: choosing vMix
// asks for its address, typing the address connects, the status shows in the section and
// the toolbar, and program and preview light the strips by their tally keys as the
// switcher changes.
import assert from "node:assert/strict";
import { By, Key } from "selenium-webdriver";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { invoke, runE2E, screenshot, until, waitForPanel, writeDesk } from "./harness.mjs";
import { clickButton, openSettings } from "./settings.mjs";
import { startSimSwitcher } from "./sim.mjs";

const ADDRESS = "127.0.72.1";
const vmix = await startSimSwitcher("vmix", ADDRESS);

async function commit(driver, css, text) {
  const field = await driver.findElement(By.css(css));
  await field.click();
  await field.sendKeys(Key.chord(Key.CONTROL, "a"));
  await field.sendKeys(Key.BACK_SPACE);
  await field.sendKeys(text);
  await field.sendKeys(Key.ENTER);
}

// The tally class of the first three strips.
function stripTallies(driver) {
  return driver.executeScript(`return [0, 1, 2].map((i) => {
    const s = document.querySelector('.strip[data-index="' + i + '"]');
    return s.classList.contains("tally-program") ? "program" : s.classList.contains("tally-preview") ? "preview" : "";
  });`);
}

async function waitTallies(driver, want, what) {
  return await until(
    async () => {
      const got = await stripTallies(driver);
      return JSON.stringify(got) === JSON.stringify(want) ? got : null;
    },
    10000,
    what,
  );
}

try {
  await runE2E(
    "tally",
    async ({ driver, home }) => {
      await waitForPanel(driver);
      await openSettings(driver);
      await clickButton(driver, "vMix", ".tally-kinds");
      // Lit, but with no address yet: the status says what is missing.
      await until(
        async () => (await driver.executeScript("return document.querySelector('.tally-status-text').textContent")) ===
          "No address: type the vMix address",
        5000,
        "the status to ask for the address",
      );
      await commit(driver, ".tally-host", ADDRESS);
      await commit(driver, ".tally-port", String(vmix.port));

      const status = await until(
        async () => {
          const t = await driver.executeScript("return document.querySelector('.tally-status-text').textContent");
          return t === "vMix connected" ? t : null;
        },
        10000,
        "the section to show the connection",
      );
      assert.equal(status, "vMix connected");
      const head = await driver.executeScript("return document.querySelector('.settings-row.head').children[6].textContent");
      assert.equal(head, "INPUT NO.");
      // "0120": input 2 on program (channel 1's key), input 3 on preview (channel 2's).
      await waitTallies(driver, ["program", "preview", ""], "the strips to show the switcher's tally");
      await screenshot(driver, "tally-settings");

      await clickButton(driver, "Cancel");
      const toolbar = await driver.executeScript("return document.querySelector('.tally-status').textContent");
      assert.equal(toolbar, "vMix connected");

      vmix.send("tally 0211");
      await waitTallies(driver, ["preview", "program", "program"], "the strips to follow the switcher");
      const badge = await driver.executeScript(
        "return document.querySelector('.strip[data-index=\"0\"] .tally-badge').textContent",
      );
      assert.equal(badge, "PVW");
      await screenshot(driver, "tally-strips");

      // The source in force is the one typed, and desk.json keeps it.
      const tally = await invoke(driver, "get_tally");
      assert.deepEqual(tally.value.config, { kind: "vMix", host: ADDRESS, port: vmix.port, password: "" });
      const saved = JSON.parse(readFileSync(join(home.dataFolder, "desk.json"), "utf8"));
      assert.deepEqual(saved.tally, { kind: "vMix", host: ADDRESS, port: vmix.port });
    },
    {
      prepare: ({ dataFolder }) =>
        writeDesk(dataFolder, {
          channels: [
            { id: 1, name: "Wide", tallyKey: "2" },
            { id: 2, name: "Close", tallyKey: " 3 " },
            { id: 3, name: "Jib", tallyKey: "4" },
          ],
        }),
    },
  );
} finally {
  vmix.stop();
}
