// The PTZ bar against two simulated VISCA cameras (127.0.0.151 and .152): a held arrow
// drives the selected camera and its release sends the stop twice, about 150 ms apart; the
// zoom buttons likewise; presets are recalled with a click, stored with Alt and deleted
// with Shift after the page's confirmation; the other camera receives nothing.
import assert from "node:assert/strict";
import { By, Key } from "selenium-webdriver";
import { screenshot, sleep, until, waitForPanel } from "./harness.mjs";
import { probes, runWhenCommandsExist, startTracedCamera, visca, waitForPackets, waitOnline, writeCameraDesk } from "./ptz_support.mjs";

const first = await startTracedCamera("127.0.0.151");
const second = await startTracedCamera("127.0.0.152");
try {
  await runWhenCommandsExist(
    "ptz_bar",
    [probes.act],
    async ({ driver }) => {
      // The channel states come before the panel is laid out.
      await waitForPanel(driver);
      await waitOnline(driver, 0);
      await waitOnline(driver, 1);
      const pad = (d) => driver.findElement(By.css(`.ptz-bar button.pad[data-direction="${d}"]`));
      const button = (label) =>
        driver.findElement(By.xpath(`//div[contains(@class,"ptz-bar")]//button[normalize-space(.)="${label}"]`));
      const mark = () => first.packets.length;

      // Hold up, let go: one drive, then the stop twice.
      let from = mark();
      await driver.actions().move({ origin: await pad("up") }).press().perform();
      await waitForPackets(first, visca.drive("up"), 1, { from });
      await screenshot(driver, "ptz_bar-holding");
      await sleep(300);
      const released = mark();
      await driver.actions().release().perform();
      const stops = await waitForPackets(first, visca.drive("stop"), 2, { from: released });
      const gap = stops[1].ms - stops[0].ms;
      assert.ok(gap >= 100 && gap < 1000, `the second stop came ${gap} ms after the first`);
      await sleep(400);
      assert.equal(first.packets.slice(released).filter((p) => p.hex === visca.drive("stop")).length, 2, "more than two stops");

      // The zoom buttons: tele at the desk's zoom speed 4, stopped twice.
      from = mark();
      await driver.actions().move({ origin: await button("+ Tele") }).press().perform();
      await waitForPackets(first, visca.zoomTele(4), 1, { from });
      await driver.actions().release().perform();
      await waitForPackets(first, visca.zoomStop, 2, { from });

      // Presets: click recalls, Alt+click stores, Shift+click deletes after the question.
      from = mark();
      await (await button("3")).click();
      await waitForPackets(first, visca.presetRecall(3), 1, { from });
      await driver.actions().keyDown(Key.ALT).move({ origin: await button("4") }).click().keyUp(Key.ALT).perform();
      await waitForPackets(first, visca.presetSet(4), 1, { from });
      await driver.actions().keyDown(Key.SHIFT).move({ origin: await button("5") }).click().keyUp(Key.SHIFT).perform();
      const question = await until(
        () => driver.executeScript("const d = document.querySelector('.modal.dialog'); return d && d.querySelector('.dialog-text').textContent"),
        5000,
        "the delete question",
      );
      assert.equal(question, "Delete preset 5 on Sim 1? Its saved position will be removed. This cannot be undone.");
      await screenshot(driver, "ptz_bar-delete-question");
      await driver.executeScript("document.querySelector('.modal.dialog .dialog-ok').click()");
      await waitForPackets(first, visca.presetReset(5), 1, { from });
      from = mark();
      await driver.actions().keyDown(Key.SHIFT).move({ origin: await button("6") }).click().keyUp(Key.SHIFT).perform();
      await until(() => driver.executeScript("return !!document.querySelector('.modal.dialog')"), 5000, "the second question");
      await driver.executeScript("document.querySelector('.modal.dialog .dialog-cancel').click()");
      await sleep(500);
      assert.equal(first.packets.slice(from).filter((p) => p.hex === visca.presetReset(6)).length, 0, "a cancelled delete reached the camera");

      // Everything went to the selected camera only.
      assert.deepEqual(
        second.commands().filter((p) => p.hex.startsWith("81 01 06 01") || p.hex.startsWith("81 01 04 3F") || p.hex.startsWith("81 01 04 07")),
        [],
      );
    },
    { prepare: ({ dataFolder }) => writeCameraDesk(dataFolder, [first, second]) },
  );
} finally {
  first.stop();
  second.stop();
}
