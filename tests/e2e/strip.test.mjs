// The channel strips in the real window: the state the simulated VISCA camera reports
// shows in its strip (status, host, ISO, the Data pane's feedback and counters), and the
// strips of an ONVIF, a Panasonic AW and an OBSBOT Tail 2 channel show the controls their
// kinds have. A screenshot of each pane is kept with the test output.
import assert from "node:assert/strict";
import { runE2E, screenshot, sleep, until, waitForPanel, writeDesk } from "./harness.mjs";
import { deskChannel, startViscaCamera } from "./sim.mjs";

const ADDRESS = "127.0.0.141";

// How each named control of a strip is laid out: "yes", "—" (removed) or "blank" (space kept).
async function presence(driver, index, names) {
  return await driver.executeScript(
    `const strip = document.querySelector('.strip[data-index="' + arguments[0] + '"]');
     const out = {};
     for (const name of arguments[1]) {
       const el = strip.querySelector(name.startsWith(".") ? name : '[data-control="' + name + '"]');
       if (!el) { out[name] = "missing"; continue; }
       const pane = el.closest(".strip-pane");
       const within = (sel) => { const a = el.closest(sel); return !!a && (!pane || (a !== pane && pane.contains(a))); };
       out[name] = within("[hidden]") ? "—" : within(".invisible") ? "blank" : "yes";
     }
     return out;`,
    index,
    names,
  );
}

async function text(driver, index, selector) {
  return await driver.executeScript(
    `const e = document.querySelector('.strip[data-index="' + arguments[0] + '"] ' + arguments[1]); return e ? e.textContent : null;`,
    index,
    selector,
  );
}

async function showTab(driver, index, key) {
  await driver.executeScript(
    `document.querySelector('.strip[data-index="' + arguments[0] + '"] .tab-' + arguments[1]).click()`,
    index,
    key,
  );
  await sleep(100);
}

const camera = await startViscaCamera(ADDRESS);
try {
  await runE2E(
    "strip",
    async ({ driver }) => {
      await waitForPanel(driver);

      // The VISCA camera comes online and its reported state reaches the strip.
      await until(async () => (await text(driver, 0, ".status-label")) === "ONLINE", 15000, "the strip to show ONLINE");
      assert.equal(await text(driver, 0, ".channel-host"), ADDRESS);
      assert.equal(await text(driver, 0, ".status-link"), "LINK OK");
      assert.equal(await text(driver, 0, '[data-control="connect"]'), "Online");
      // The simulated camera's gain step 8 reads as ISO 800 under the fader.
      await until(async () => (await text(driver, 0, '[data-control="fader-readout"] .readout')) === "800", 5000, "ISO 800");
      assert.equal(await text(driver, 0, ".fader-mode"), "AUTO");
      assert.equal(await text(driver, 0, '[data-control="exposure-mode"] button.active'), "Auto");
      assert.equal(await text(driver, 0, '[data-control="shutter-stepper"] .stepper-value'), "1/60");
      await screenshot(driver, "strip-main");

      await showTab(driver, 0, "data");
      const data = await driver.executeScript(`
        const strip = document.querySelector('.strip[data-index="0"]');
        const row = (sel) => strip.querySelector(sel + " .fb-value").textContent;
        return { gain: row('[data-query="Gain"]'), exposure: row('[data-query="ExposureMode"]'), replies: Number(row('[data-row="Replies"]')),
                 bytes: strip.querySelector('[data-control="last-reply-bytes"]').textContent,
                 bytesShown: !strip.querySelector('[data-control="last-reply-bytes"]').hidden,
                 paneShown: !strip.querySelector(".pane-data").hidden };`);
      assert.equal(data.paneShown, true);
      assert.notEqual(data.gain, "—", "the camera's gain answer");
      assert.notEqual(data.exposure, "—", "the camera's exposure answer");
      assert.ok(data.replies > 0, `replies ${data.replies}`);
      assert.equal(data.bytesShown, true);
      assert.match(data.bytes, /^[0-9A-Fa-f ]+$/);
      await screenshot(driver, "strip-data");
      for (const key of ["paint", "ai"]) {
        await showTab(driver, 0, key);
        await screenshot(driver, `strip-${key}`);
      }
      await showTab(driver, 0, "main");

      // ONVIF: exposure time instead of the shutter, no paint extras, the focus group blank,
      // the ISO/IRIS switch.
      assert.deepEqual(
        await presence(driver, 1, [
          "shutter-stepper", "exp-time-stepper", "exp-time-slider", "shutter-slider", "exp-comp", "backlight",
          "gain-stepper", "focus-group", "fader-switch", ".tab-audio",
        ]),
        {
          "shutter-stepper": "—", "exp-time-stepper": "yes", "exp-time-slider": "yes", "shutter-slider": "—", "exp-comp": "blank",
          backlight: "blank", "gain-stepper": "—", "focus-group": "blank", "fader-switch": "yes", ".tab-audio": "—",
        },
      );

      // Panasonic AW: gain and AGC, its own white-balance rows, pedestal, an iris fader.
      assert.deepEqual(
        await presence(driver, 2, [
          "gain-stepper", "agc", "wb-row-a", "wb-row-c", "wb-row-d", "wb-row-e", "shutter-slider", "ct-stepper",
          "focus-slider", "focus-distance", "zoom-slider", "fader-switch", ".tab-audio",
        ]),
        {
          "gain-stepper": "yes", agc: "yes", "wb-row-a": "—", "wb-row-c": "yes", "wb-row-d": "yes", "wb-row-e": "—",
          "shutter-slider": "—", "ct-stepper": "—", "focus-slider": "—", "focus-distance": "yes", "zoom-slider": "—",
          "fader-switch": "blank", ".tab-audio": "—",
        },
      );
      assert.equal(await text(driver, 2, ".fader-title"), "IRIS");
      assert.deepEqual(
        await driver.executeScript(
          `return [...document.querySelectorAll('.strip[data-index="2"] .vfader-scale')].map((e) => e.textContent)`,
        ),
        ["4095", "1365"],
      );
      assert.equal(await text(driver, 2, '[data-control="bright-slider"] .section-caption'), "Pedestal");

      // OBSBOT Tail 2: the Setup tab and the advanced tracking; ISO only.
      assert.deepEqual(await presence(driver, 3, [".tab-audio", "fader-switch", "only-me", "ai-advanced"]), {
        ".tab-audio": "yes", "fader-switch": "blank", "only-me": "yes", "ai-advanced": "yes",
      });
      await showTab(driver, 3, "audio");
      assert.equal(
        await text(driver, 3, '[data-control="audio-note"]'),
        "Give this channel the camera's address to control its audio.",
      );
      await screenshot(driver, "strip-kinds");
    },
    {
      prepare: ({ dataFolder }) =>
        writeDesk(dataFolder, {
          channels: [
            deskChannel(1, "genericVisca", ADDRESS, camera.port),
            // Addresses where nothing answers: these strips are about the kinds alone.
            deskChannel(2, "onvif", "127.0.0.142", 80),
            deskChannel(3, "panasonicAW", "127.0.0.143", 80),
            deskChannel(4, "obsbotTail2", "", 52381, { isEnabled: false }),
          ],
        }),
    },
  );
} finally {
  camera.stop();
}
