// Apply in the real window: a camera set up by typing in the table reaches desk.json and
// its channel connects to the simulated VISCA camera (127.0.0.171); cameras from a
// stand-in search result, added with Add and Add all, reach desk.json the same way and
// the one that is a simulated camera (127.0.0.172) comes online. Skipped while the back
// end has no apply_configs command.
import assert from "node:assert/strict";
import { needCommands, runE2E, screenshot, until, waitForPanel } from "./harness.mjs";
import {
  HOST,
  NAME,
  PORT,
  chooseProtocol,
  clickButton,
  clickSwitch,
  openSettings,
  readDeskFile,
  settingsOpen,
  standInDiscovery,
  typeInto,
} from "./settings.mjs";
import { startViscaCamera } from "./sim.mjs";

const FIRST = "127.0.0.171";
const SECOND = "127.0.0.172";

const status = (driver, index) => driver.executeScript(`return window.__kelmar.store.states[${index}].status`);

const cameras = [await startViscaCamera(FIRST), await startViscaCamera(SECOND)];
try {
  await runE2E("settings_apply", async ({ driver, home }) => {
    await waitForPanel(driver);
    await needCommands(driver, "apply_configs");

    // Channel 1 typed in by hand: VISCA over Sony UDP on the camera's port, switched on.
    await openSettings(driver);
    await typeInto(driver, 1, NAME, "  Sim one ");
    await typeInto(driver, 1, HOST, FIRST);
    await chooseProtocol(driver, 1, "VISCA");
    await typeInto(driver, 1, PORT, String(cameras[0].port));
    await clickSwitch(driver, 1);
    await clickButton(driver, "Apply");
    await until(async () => !(await settingsOpen(driver)), 5000, "the dialog to close after Apply");

    let file = readDeskFile(home);
    assert.deepEqual(
      (({ id, name, host, port, isEnabled, protocolKind, viscaTransport }) => ({ id, name, host, port, isEnabled, protocolKind, viscaTransport }))(file.channels[0]),
      { id: 1, name: "Sim one", host: FIRST, port: cameras[0].port, isEnabled: true, protocolKind: "genericVisca", viscaTransport: "encapsulatedUDP" },
    );
    assert.equal(await driver.executeScript("return window.__kelmar.store.desk.channels[0].name"), "Sim one");
    await until(async () => (await status(driver, 0)) === "online", 10000, "channel 1 to connect to the simulated camera");

    // Found cameras: the simulated one with Add, the other two with Add all (offered only
    // while more than one found camera is still to be added).
    await openSettings(driver);
    await standInDiscovery(driver, {
      found: [
        { host: SECOND, name: "Sim two", matches: [{ kind: "genericVisca", port: cameras[1].port, viscaTransport: "encapsulatedUDP", detail: "VISCA over UDP" }] },
        { host: "127.0.0.173", name: "", matches: [{ kind: "panasonicAW", port: 80, viscaTransport: "encapsulatedUDP", detail: "AW-UE150" }] },
        { host: "127.0.0.174", name: "Porch", matches: [{ kind: "onvif", port: 80, viscaTransport: "encapsulatedUDP", detail: "ONVIF" }] },
      ],
      scanned: 252,
      networks: ["127.0.0.1/24"],
    });
    await clickButton(driver, "Find cameras on the network");
    await until(() => driver.executeScript("return document.querySelectorAll('.discover-row').length === 3"), 5000, "the found cameras");
    assert.deepEqual(await driver.executeScript("return window.__skipped"), [[FIRST]]);
    await clickButton(driver, "Add", ".discover-row");
    await clickButton(driver, "Add all", ".discover");
    assert.deepEqual(
      await driver.executeScript("return [...document.querySelectorAll('.discover button')].map((b) => b.textContent)"),
      ["Added", "Added", "Added"],
    );
    await screenshot(driver, "settings-apply-found");
    await clickButton(driver, "Apply");
    await until(async () => !(await settingsOpen(driver)), 5000, "the dialog to close after Apply");

    file = readDeskFile(home);
    assert.deepEqual(
      file.channels.slice(1, 4).map((c) => [c.name, c.host, c.port, c.isEnabled, c.protocolKind]),
      [
        ["Sim two", SECOND, cameras[1].port, true, "genericVisca"],
        ["CAM 3", "127.0.0.173", 80, true, "panasonicAW"],
        ["Porch", "127.0.0.174", 80, true, "onvif"],
      ],
    );
    assert.equal(file.channels[0].name, "Sim one");
    await until(async () => (await status(driver, 1)) === "online", 10000, "channel 2 to connect to the second simulated camera");
  });
} finally {
  for (const camera of cameras) camera.stop();
}
