// A motion's stops go to the camera that was driven even when the selection moved before
// the release: a held arrow button while the selection moves (as MIDI or a remote-control
// client would move it), and a held arrow key while the operator clicks another strip.
// Cameras: 127.0.0.153 (channel 1) and 127.0.0.154 (channel 2).
import assert from "node:assert/strict";
import { By, Key } from "selenium-webdriver";
import { invoke, sleep, until, waitForPanel } from "./harness.mjs";
import { probes, runWhenCommandsExist, startTracedCamera, visca, waitForPackets, waitOnline, writeCameraDesk } from "./ptz_support.mjs";

const first = await startTracedCamera("127.0.0.153");
const second = await startTracedCamera("127.0.0.154");
const drives = (camera, from = 0) => camera.packets.slice(from).filter((p) => p.hex.startsWith("81 01 06 01"));
try {
  await runWhenCommandsExist(
    "ptz_selection",
    [probes.act, probes.set_selected],
    async ({ driver }) => {
      // The channel states come before the panel is laid out.
      await waitForPanel(driver);
      await waitOnline(driver, 0);
      await waitOnline(driver, 1);
      const selected = (i) => until(() => driver.executeScript(`return window.__kelmar.store.selected === ${i}`), 5000, `channel ${i + 1} selected`);
      const up = await driver.findElement(By.css('.ptz-bar button.pad[data-direction="up"]'));

      // The arrow button held on channel 1; the selection moves to channel 2.
      let from = first.packets.length;
      await driver.actions().move({ origin: up }).press().perform();
      await waitForPackets(first, visca.drive("up"), 1, { from });
      assert.deepEqual(await invoke(driver, "set_selected", { index: 1 }), { ok: true, value: null });
      await selected(1);
      from = first.packets.length;
      const secondFrom = second.packets.length;
      await driver.actions().release().perform();
      await waitForPackets(first, visca.drive("stop"), 2, { from });
      await sleep(400);
      assert.deepEqual(drives(second, secondFrom), [], "the newly selected camera was sent a drive or stop");

      // Back to channel 1; an arrow key held there while the operator clicks strip 2.
      assert.deepEqual(await invoke(driver, "set_selected", { index: 0 }), { ok: true, value: null });
      await selected(0);
      await sleep(300);
      from = first.packets.length;
      await driver.actions().keyDown(Key.ARROW_UP).perform();
      await waitForPackets(first, visca.drive("up"), 1, { from });
      const strip = await driver.findElement(By.css('.strip[data-index="1"] .strip-header'));
      await driver.actions().move({ origin: strip }).press().release().perform();
      await selected(1);
      from = first.packets.length;
      const before = second.packets.length;
      await driver.actions().keyUp(Key.ARROW_UP).perform();
      await waitForPackets(first, visca.drive("stop"), 2, { from });
      await sleep(400);
      assert.deepEqual(drives(second, before), [], "the newly selected camera was sent a drive or stop");
    },
    { prepare: ({ dataFolder }) => writeCameraDesk(dataFolder, [first, second]) },
  );
} finally {
  first.stop();
  second.stop();
}
