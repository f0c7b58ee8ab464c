// The show flows in the real window against the real back end, started from the menu and
// from their shortcuts, with the native file dialogs answered by the shell's stand-in:
// Save (which is Save As for a show never saved), New with its confirmation, Open, and
// the Store and Recall camera-state flows with their confirmations. Commands this back end
// does not have yet are refused, and the page shows each refusal.
import assert from "node:assert/strict";
import { existsSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Key } from "selenium-webdriver";
import {
  activateMenu,
  answerFileDialogs,
  answerPageDialog,
  fileDialogRequests,
  pageDialog,
  runE2E,
  screenshot,
  sleep,
  until,
  waitForPanel,
  writeDesk,
} from "./harness.mjs";

const stored = {
  takenAt: "2026-03-01T18:05:00Z",
  cameras: [
    {
      id: 2,
      name: "Wide",
      settings: {
        exposureAuto: true, shutterCode: 30, iso: 100, exposureCompensation: 9, backlight: false, flicker: 1,
        wbMode: 0, colorTemperature: 5600, redGain: 128, blueGain: 128, rbRed: 18, rbBlue: 18, focusAuto: true,
        focusPosition: 50, imageStyle: 0, brightness: 50, contrast: 50, saturation: 50, sharpness: 50, hue: 50,
      },
    },
  ],
};

// Answers the page's dialogs until none comes for a while: a refusal of a loading command
// this back end does not have yet ("Command … not found", shown by the flows that reload)
// with OK, a dialog whose title is in `answers` with the button named there. Answers the
// dialogs that were not refusals.
async function settleDialogs(driver, answers = {}) {
  const seen = [];
  for (let quiet = 0; quiet < 6; ) {
    const d = await pageDialog(driver);
    if (!d) {
      quiet++;
      await sleep(150);
      continue;
    }
    quiet = 0;
    if (/^Command \w+ not found$/.test(d.text) && d.kind === "error") {
      await answerPageDialog(driver, "ok");
      continue;
    }
    assert.ok(d.title in answers, `unexpected dialog: ${JSON.stringify(d)}`);
    seen.push(await answerPageDialog(driver, answers[d.title]));
  }
  return seen;
}

await runE2E(
  "shows",
  async ({ driver, home }) => {
    await waitForPanel(driver);
    await settleDialogs(driver);
    const show = () => driver.executeScript("return window.__kelmar.store.show");
    const showName = () => driver.executeScript("return document.querySelector('.show-name').textContent");
    const firstName = () => driver.executeScript("return window.__kelmar.store.desk.channels[0].name");
    assert.equal(await showName(), "Untitled");
    const filters = [{ name: "Kelmar Show", extensions: ["kshw"] }];

    // Save on a show never saved: the Save As dialog with the show's name, then the file.
    const target = join(home.home, "Gala.kshw");
    answerFileDialogs(home, target);
    await driver.actions().keyDown(Key.CONTROL).sendKeys("s").keyUp(Key.CONTROL).perform();
    await until(() => fileDialogRequests(home).length === 1, 5000, "the save dialog");
    assert.deepEqual(fileDialogRequests(home)[0], {
      dialog: "save",
      options: { title: "Save Kelmar Show", defaultPath: "Untitled.kshw", filters },
    });
    await until(async () => (await show()).path === target, 5000, "the saved show");
    assert.ok(existsSync(target));
    assert.deepEqual(await show(), { name: "Gala", path: target, dirty: false });
    assert.equal(await showName(), "Gala");
    assert.deepEqual(await settleDialogs(driver), []);

    // New Show from the menu asks first; Cancel keeps everything.
    activateMenu("new-show");
    let d = await answerPageDialog(driver, "cancel");
    assert.deepEqual(d, {
      title: "Start a new show?",
      text: "This clears all eight channels, their addresses and MIDI bindings.",
      kind: "warning",
      ok: "New Show",
      cancel: "Cancel",
    });
    assert.deepEqual(await settleDialogs(driver), []);
    assert.equal(await firstName(), "Front");

    // Confirmed: a new desk and an untitled show.
    activateMenu("new-show");
    await answerPageDialog(driver, "ok");
    await until(async () => (await firstName()) === "CAM 1", 5000, "the new desk");
    await settleDialogs(driver);
    assert.deepEqual(await show(), { name: "Untitled", path: null, dirty: false });
    await screenshot(driver, "shows-new");

    // Open: the open dialog for one show file; cancelled, nothing happens.
    answerFileDialogs(home, null);
    await driver.actions().keyDown(Key.CONTROL).sendKeys("o").keyUp(Key.CONTROL).perform();
    await until(() => fileDialogRequests(home).length === 2, 5000, "the open dialog");
    assert.deepEqual(fileDialogRequests(home)[1], {
      dialog: "open",
      options: { title: "Open Kelmar Show", multiple: false, directory: false, filters },
    });
    assert.deepEqual(await settleDialogs(driver), []);
    assert.equal(await firstName(), "CAM 1");

    // Opened from the menu: the saved desk is back, and the show's stored camera state is
    // offered, in the singular, with "Send" and "Just load".
    answerFileDialogs(home, target);
    activateMenu("open-show");
    await until(async () => (await show()).path === target, 5000, "the opened show");
    const asked = await settleDialogs(driver, { "Camera settings in this show": "cancel" });
    assert.equal(asked.length, 1, JSON.stringify(asked));
    assert.match(asked[0].text, /^This show has saved camera settings for 1 camera \(Wide\), stored .*\. Send them to the cameras now\?$/);
    assert.deepEqual([asked[0].ok, asked[0].cancel, asked[0].kind], ["Send", "Just load", "warning"]);
    assert.equal(await firstName(), "Front");
    assert.equal(await showName(), "Gala");
    await screenshot(driver, "shows-opened");

    // A file that is not a show: the back end's text in the error dialog, nothing changed.
    const notShow = join(home.home, "notes.kshw");
    writeFileSync(notShow, "not json");
    answerFileDialogs(home, notShow);
    activateMenu("open-show");
    d = await answerPageDialog(driver);
    assert.equal(d.title, "Kelmar");
    assert.equal(d.kind, "error");
    assert.match(d.text, /^That file is not a Kelmar show: /);
    assert.equal((await show()).path, target);
  },
  {
    prepare: ({ dataFolder }) =>
      writeDesk(dataFolder, {
        channels: [{ id: 1, name: "Front", host: "", port: 52381, isEnabled: false, protocolKind: "genericVisca" }],
        viewMode: "four",
        cameraState: stored,
      }),
  },
);

// Store and Recall with their confirmations, from the menu.
await runE2E(
  "camera_state",
  async ({ driver }) => {
    await waitForPanel(driver);
    // A state is stored: Store asks before replacing it.
    activateMenu("store-state");
    let d = await answerPageDialog(driver, "cancel");
    assert.equal(d.title, "Store Camera State");
    assert.match(d.text, /^Replace the camera state stored at .* \(Wide\) with what the cameras show now\?$/);
    assert.deepEqual([d.ok, d.cancel, d.kind], ["Replace", "Cancel", "warning"]);

    activateMenu("store-state");
    await answerPageDialog(driver, "ok");
    d = await answerPageDialog(driver);
    assert.equal(d.title, "Store Camera State");
    assert.ok(
      ["No cameras are online, so there is nothing to store.", "Command store_camera_state not found"].includes(d.text),
      d.text,
    );

    // Recall asks before changing the live picture.
    activateMenu("recall-state");
    d = await answerPageDialog(driver, "ok");
    assert.equal(d.title, "Recall Camera State");
    assert.match(d.text, /^Send the camera state stored at .* to Wide\? This changes the live picture\.$/);
    // The recall gives a camera about 10 s to come online before it is skipped.
    d = await answerPageDialog(driver, "ok", 20000);
    assert.equal(d.title, "Recall Camera State");
    // The camera is named as the desk names its slot now (the desk's default for slot 2).
    if (d.kind === "warning") assert.equal(d.text, "Sent to no cameras. Not online, so skipped: CAM 2.");
    else assert.equal(d.text, "Command recall_camera_state not found");
    await sleep(200);
    assert.equal(await pageDialog(driver), null);
  },
  {
    prepare: ({ dataFolder }) => writeDesk(dataFolder, { channels: [], viewMode: "four", cameraState: stored }),
  },
);
