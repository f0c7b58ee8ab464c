// The show flows in the real window against the real back end, started from the menu and
// from their shortcuts, with the native file dialogs answered by the shell's stand-in:
// Save (which is Save As for a show never saved), New with its confirmation, Open, and
// the Store and Recall camera-state flows with their confirmations. Commands this back end
// does not have yet are refused, and the page shows the refusal.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { Key } from "selenium-webdriver";
import {
  activateMenu,
  answerFileDialogs,
  answerPageDialog,
  fileDialogRequests,
  invoke,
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

// True when the back end has the command (its refusal is anything but "not found").
async function has(driver, cmd, args) {
  const r = await invoke(driver, cmd, args);
  return !(r.ok === false && r.error === `Command ${cmd} not found`);
}

await runE2E(
  "shows",
  async ({ driver, home }) => {
    await waitForPanel(driver);
    const show = () => driver.executeScript("return window.__kelmar.store.show");
    const showName = () => driver.executeScript("return document.querySelector('.show-name').textContent");
    assert.equal(await showName(), "Untitled");

    // Save on a show never saved: the Save As dialog with the show's name.
    const target = join(home.home, "Gala.kshw");
    answerFileDialogs(home, target);
    await driver.actions().keyDown(Key.CONTROL).sendKeys("s").keyUp(Key.CONTROL).perform();
    await until(() => fileDialogRequests(home).length === 1, 5000, "the save dialog");
    assert.deepEqual(fileDialogRequests(home)[0], {
      dialog: "save",
      options: { title: "Save Kelmar Show", defaultPath: "Untitled.kshw", filters: [{ name: "Kelmar Show", extensions: ["kshw"] }] },
    });
    const canSave = await until(
      async () => ((await show()).path ? "saved" : (await pageDialog(driver)) ? "refused" : null),
      5000,
      "the save",
    );
    if (canSave === "saved") {
      assert.ok(existsSync(target));
      assert.deepEqual(await show(), { name: "Gala", path: target, dirty: false });
      assert.equal(await showName(), "Gala");
    } else {
      const d = await answerPageDialog(driver);
      assert.deepEqual([d.title, d.kind, d.text], ["Kelmar", "error", "Command save_show not found"]);
      assert.equal((await show()).path, null, "a refused save changes nothing");
    }

    // New Show from the menu asks first; Cancel keeps everything.
    activateMenu("new-show");
    let d = await answerPageDialog(driver, "cancel");
    assert.equal(d.title, "Start a new show?");
    assert.equal(d.text, "This clears all eight channels, their addresses and MIDI bindings.");
    assert.deepEqual([d.ok, d.cancel], ["New Show", "Cancel"]);
    await sleep(200);
    assert.equal(await pageDialog(driver), null);
    assert.equal(await driver.executeScript("return window.__kelmar.store.desk.channels[0].name"), "Front");

    activateMenu("new-show");
    await answerPageDialog(driver, "ok");
    if (await has(driver, "new_show")) {
      await until(async () => (await driver.executeScript("return window.__kelmar.store.desk.channels[0].name")) === "CAM 1", 5000, "the new desk");
      assert.equal((await show()).name, "Untitled");
    } else {
      d = await answerPageDialog(driver);
      assert.equal(d.text, "Command new_show not found");
    }

    // Open: the open dialog for one show file; cancelled, nothing happens.
    answerFileDialogs(home, null);
    await driver.actions().keyDown(Key.CONTROL).sendKeys("o").keyUp(Key.CONTROL).perform();
    await until(() => fileDialogRequests(home).length === 2, 5000, "the open dialog");
    assert.deepEqual(fileDialogRequests(home)[1], {
      dialog: "open",
      options: { title: "Open Kelmar Show", multiple: false, directory: false, filters: [{ name: "Kelmar Show", extensions: ["kshw"] }] },
    });
    await sleep(300);
    assert.equal(await pageDialog(driver), null);
    if (canSave === "saved") {
      answerFileDialogs(home, target);
      activateMenu("open-show");
      await until(async () => (await show()).path === target, 5000, "the opened show");
      // The show holds the stored camera state: the page offers to send it.
      d = await answerPageDialog(driver, "cancel");
      assert.equal(d.title, "Camera settings in this show");
      assert.match(d.text, /^This show has saved camera settings for 1 camera \(Wide\), stored .*\. Send them to the cameras now\?$/);
      assert.deepEqual([d.ok, d.cancel], ["Send", "Just load"]);
    }
    await screenshot(driver, "shows-after-open");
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
    d = await answerPageDialog(driver);
    assert.equal(d.title, "Recall Camera State");
    if (d.kind === "warning") assert.equal(d.text, "Sent to no cameras. Not online, so skipped: Wide.");
    else assert.equal(d.text, "Command recall_camera_state not found");
    await sleep(200);
    assert.equal(await pageDialog(driver), null);
  },
  {
    prepare: ({ dataFolder }) => writeDesk(dataFolder, { channels: [], viewMode: "four", cameraState: stored }),
  },
);
