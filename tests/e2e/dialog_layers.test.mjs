// The page's overlays in the real window: a dialog taller than the window scrolls whole
// from its top, and a recording-stopped alert stays above the Settings dialog's overlay,
// its × clickable there.
import assert from "node:assert/strict";
import { By } from "selenium-webdriver";
import { pageDialog, runE2E, screenshot, sleep, until, waitForPanel } from "./harness.mjs";
import { openSettings } from "./settings.mjs";

// The element under the centre of the first element matching `selector`.
async function hitAtCentre(driver, selector) {
  return await driver.executeScript(`
    const e = document.querySelector(arguments[0]);
    const r = e.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return hit === e || e.contains(hit);`, selector);
}

await runE2E("dialog_layers", async ({ driver }) => {
  await waitForPanel(driver);

  // An error far taller than the window, as a show named at launch may give.
  const lines = Array.from({ length: 150 }, (_, i) => `line ${i + 1}`).join("\n");
  await driver.executeScript(`window.__kelmar_dispatch("show-error", arguments[0])`, `Could not open the show: ${lines}`);
  await until(() => pageDialog(driver), 5000, "the error dialog");
  const top = await driver.executeScript(`
    const o = document.querySelector(".dialog-overlay");
    o.scrollTop = 0;
    return { title: document.querySelector(".dialog-title").getBoundingClientRect().top,
             box: document.querySelector(".modal.dialog").getBoundingClientRect().height,
             window: window.innerHeight };`);
  assert.ok(top.box > top.window, `the box (${top.box} px) is taller than the window (${top.window} px)`);
  assert.ok(top.title >= 0, `the title is scrolled out of reach at ${top.title} px`);
  assert.ok(await hitAtCentre(driver, ".dialog-title"), "the title is visible at the top");
  await screenshot(driver, "dialog-tall-top");
  await driver.executeScript(`const o = document.querySelector(".dialog-overlay"); o.scrollTop = o.scrollHeight;`);
  await sleep(100);
  assert.ok(await hitAtCentre(driver, ".dialog-ok"), "OK is reachable at the bottom");
  await driver.findElement(By.css(".dialog-ok")).click();
  await until(async () => (await pageDialog(driver)) === null, 5000, "the dialog to close");

  // A camera's card recording stops while the Settings dialog is open: the alert is above
  // the dialog's darkened overlay and its × closes it.
  await openSettings(driver);
  await driver.executeScript(`window.__kelmar_dispatch("recording-stopped-unexpectedly", 0)`);
  await until(() => driver.executeScript("return !!document.querySelector('.record-alert')"), 5000, "the alert");
  await screenshot(driver, "alert-over-settings");
  assert.ok(await hitAtCentre(driver, ".record-alert button"), "the alert's × is under the Settings overlay");
  await driver.findElement(By.css(".record-alert button")).click();
  await until(() => driver.executeScript("return !document.querySelector('.record-alert')"), 5000, "the alert to go");
  assert.ok(await driver.executeScript("return !!document.querySelector('.settings-overlay')"), "Settings stays open");
});
