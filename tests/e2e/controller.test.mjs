// The game controller against a simulated VISCA camera (127.0.0.155), with the page's
// navigator.getGamepads replaced by a stand-in controller: the stick drives, its release
// stops once, a face button recalls its preset once however long it is held.
import assert from "node:assert/strict";
import { screenshot, sleep, until, waitForPanel } from "./harness.mjs";
import { probes, runWhenCommandsExist, startTracedCamera, visca, waitForPackets, waitOnline, writeCameraDesk } from "./ptz_support.mjs";

const camera = await startTracedCamera("127.0.0.155");
try {
  await runWhenCommandsExist(
    "controller",
    [probes.act],
    async ({ driver }) => {
      // The channel states come before the panel is laid out.
      await waitForPanel(driver);
      await waitOnline(driver, 0);
      await driver.executeScript(`
        window.__pad = {
          id: "Test Pad (STANDARD GAMEPAD Vendor: 0001)",
          mapping: "standard",
          connected: true,
          axes: [0, 0, 0, 0],
          buttons: Array.from({ length: 17 }, () => ({ pressed: false, value: 0 })),
        };
        Object.defineProperty(navigator, "getGamepads", { configurable: true, value: () => [window.__pad] });
        // Polling started with the page when the web view has the Gamepad API; otherwise now.
        window.__kelmar.controller.startControllerWatch();`);
      await until(
        () => driver.executeScript("const g = document.querySelector('.joystick-group'); return !g.hidden && g.querySelector('.joystick-name').textContent === 'Test Pad'"),
        5000,
        "the toolbar to show the controller",
      );
      await screenshot(driver, "controller-connected");

      // Full right: pan at the desk's pan speed, tilt 1.
      let from = camera.packets.length;
      await driver.executeScript("window.__pad.axes[0] = 1");
      await waitForPackets(camera, visca.drive("right", 12, 1), 1, { from });
      await sleep(300);
      assert.equal(camera.packets.slice(from).filter((p) => p.hex.startsWith("81 01 06 01")).length, 1, "a steady stick sent again");
      from = camera.packets.length;
      await driver.executeScript("window.__pad.axes[0] = 0");
      await waitForPackets(camera, visca.drive("stop"), 1, { from });
      await sleep(400);
      assert.equal(camera.packets.slice(from).filter((p) => p.hex === visca.drive("stop")).length, 1, "the controller stop is sent once");

      // The right trigger zooms in; letting go stops the zoom.
      from = camera.packets.length;
      await driver.executeScript("window.__pad.buttons[7] = { pressed: true, value: 1 }");
      await waitForPackets(camera, visca.zoomTele(4), 1, { from });
      await driver.executeScript("window.__pad.buttons[7] = { pressed: false, value: 0 }");
      await waitForPackets(camera, visca.zoomStop, 1, { from });

      // Face button 0 held for half a second: preset 1 once.
      from = camera.packets.length;
      await driver.executeScript("window.__pad.buttons[0] = { pressed: true, value: 1 }");
      await waitForPackets(camera, visca.presetRecall(1), 1, { from });
      await sleep(500);
      await driver.executeScript("window.__pad.buttons[0] = { pressed: false, value: 0 }");
      await sleep(200);
      assert.equal(camera.packets.slice(from).filter((p) => p.hex === visca.presetRecall(1)).length, 1);

      // Switched off while driving: the drive is stopped at the next poll.
      from = camera.packets.length;
      await driver.executeScript("window.__pad.axes[1] = -1");
      await waitForPackets(camera, visca.drive("up", 1, 10), 1, { from });
      await driver.executeScript("document.querySelector('.joystick-group button').click()");
      await waitForPackets(camera, visca.drive("stop"), 1, { from });
      await driver.executeScript("document.querySelector('.joystick-group button').click(); window.__pad.axes[1] = 0");
    },
    { prepare: ({ dataFolder }) => writeCameraDesk(dataFolder, [camera]) },
  );
} finally {
  camera.stop();
}
