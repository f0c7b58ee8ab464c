// A preset stored on a camera while the Settings dialog is open survives the dialog's
// Apply: the dialog sends only what it shows, over the desk as it is at Apply. The camera
// is the simulated VISCA camera on 127.0.0.181. Skipped while the back end has no
// apply_configs or act command.
import assert from "node:assert/strict";
import { invoke, needCommands, runE2E, until, waitForPanel, writeDesk } from "./harness.mjs";
import { NAME, clickButton, openSettings, readDeskFile, settingsOpen, typeInto } from "./settings.mjs";
import { startViscaCamera } from "./sim.mjs";

const ADDRESS = "127.0.0.181";

const camera = await startViscaCamera(ADDRESS);
const port = camera.port;
try {
  await runE2E(
    "settings_preset",
    async ({ driver, home }) => {
      await waitForPanel(driver);
      await needCommands(driver, "apply_configs", "act");
      await until(
        () => driver.executeScript("return window.__kelmar.store.states[0].status === 'online'"),
        10000,
        "the channel to connect to the simulated camera",
      );

      await openSettings(driver);
      await typeInto(driver, 1, NAME, "Renamed");

      // Stored from elsewhere (the strip, MIDI, the remote control) while the dialog is open.
      const r = await invoke(driver, "act", { index: 0, action: { type: "storePreset", value: 3 } });
      assert.deepEqual(r, { ok: true, value: null });
      await until(() => readDeskFile(home).channels[0].presetStored.includes(3), 5000, "the stored preset in desk.json");

      await clickButton(driver, "Apply");
      await until(async () => !(await settingsOpen(driver)), 5000, "the dialog to close after Apply");
      const channel = readDeskFile(home).channels[0];
      assert.equal(channel.name, "Renamed");
      assert.deepEqual([...channel.presetStored].sort(), [1, 3]);
      assert.equal(channel.presetTracking["1"], true);
      const shown = await driver.executeScript("return window.__kelmar.store.desk.channels[0].presetStored");
      assert.deepEqual([...shown].sort(), [1, 3]);
    },
    {
      prepare: ({ dataFolder }) =>
        writeDesk(dataFolder, {
          channels: [
            {
              id: 1,
              name: "Sim",
              host: ADDRESS,
              port,
              isEnabled: true,
              protocolKind: "genericVisca",
              viscaTransport: "encapsulatedUDP",
              presetStored: [1],
              presetTracking: { "1": true },
            },
          ],
        }),
    },
  );
} finally {
  camera.stop();
}
