// The hold button and the joystick in the real window: they keep their pointer capture
// when the pointer leaves them, and the release guard ends a hold on pointer cancel, window
// blur (synthetic, and a real one when another window of the application takes the focus)
// and a hidden page, each release exactly once.
import assert from "node:assert/strict";
import { Origin } from "selenium-webdriver/lib/input.js";
import { activateMenu, runE2E, screenshot, sleep, until } from "./harness.mjs";

await runE2E("widgets", async ({ driver }) => {
  await driver.executeScript(`
    const w = window.__kelmar.widgets;
    const log = (window.__log = []);
    const updaters = (window.__updaters = []);
    window.__enabled = true;
    const hold = w.holdButton(updaters, {
      name: "HOLD",
      enabled: () => window.__enabled,
      onPress: () => log.push("press"),
      onRelease: () => log.push("release"),
    });
    hold.id = "hold";
    const pad = w.joystickPad(updaters, {
      size: 60,
      enabled: () => window.__enabled,
      onDrive: (d, m) => log.push(d + ":" + m.toFixed(2)),
      onRelease: () => log.push("pad-release"),
    });
    pad.id = "pad";
    const box = document.createElement("div");
    box.id = "kit";
    box.style.position = "fixed";
    box.style.left = "100px";
    box.style.top = "200px";
    box.style.zIndex = "100";
    box.style.display = "flex";
    box.style.gap = "40px";
    box.style.padding = "20px";
    box.style.background = "#161220";
    box.append(hold, pad);
    document.body.append(box);
  `);
  const hold = await driver.findElement({ id: "hold" });
  const pad = await driver.findElement({ id: "pad" });
  const log = () => driver.executeScript("return window.__log.splice(0)");
  const pressed = (id) => driver.executeScript(`return document.getElementById('${id}').classList.contains('pressed')`);

  // Pressed, dragged far off the button and released there: one press, one release.
  await driver.actions().move({ origin: hold }).press().perform();
  await driver.actions().move({ origin: Origin.VIEWPORT, x: 900, y: 600 }).perform();
  assert.equal(await pressed("hold"), true, "the hold ended when the pointer left the button");
  assert.equal(await driver.executeScript("return document.getElementById('hold').hasPointerCapture(1)"), true);
  await screenshot(driver, "widgets-held");
  await driver.actions().release().perform();
  assert.deepEqual(await log(), ["press", "release"]);
  assert.equal(await pressed("hold"), false);

  // The joystick follows the pointer off the pad: full deflection right, then up-left.
  await driver.actions().move({ origin: pad }).press().perform();
  await driver.actions().move({ origin: pad, x: 48, y: 0 }).perform();
  await driver.actions().move({ origin: pad, x: -150, y: -150 }).perform();
  assert.equal(await pressed("pad"), true, "the pad was released when the pointer left it");
  await driver.actions().release().perform();
  const drives = await log();
  assert.equal(drives[0], "stop:0.00", drives.join(" "));
  assert.ok(drives.includes("right:1.00"), drives.join(" "));
  assert.ok(drives.includes("upLeft:1.00"), drives.join(" "));
  assert.deepEqual(drives.slice(-2), ["stop:0.00", "pad-release"]);

  // The guard: each way of letting go ends the hold once; the later real release is idle.
  const endings = {
    "pointer cancel": "document.getElementById('hold').dispatchEvent(new PointerEvent('pointercancel', { pointerId: 1, bubbles: true }))",
    "window blur": "window.dispatchEvent(new FocusEvent('blur'))",
    "hidden page": "document.dispatchEvent(new Event('visibilitychange'))",
  };
  for (const [what, script] of Object.entries(endings)) {
    await driver.actions().move({ origin: hold }).press().perform();
    await driver.executeScript(script);
    assert.equal(await pressed("hold"), false, what);
    await driver.actions().release().perform();
    assert.deepEqual(await log(), ["press", "release"], what);

    await driver.actions().move({ origin: pad }).press().perform();
    await driver.executeScript(script.replace("'hold'", "'pad'"));
    assert.equal(await pressed("pad"), false, what);
    await driver.actions().release().perform();
    assert.deepEqual(await log(), ["stop:0.00", "stop:0.00", "pad-release"], what);
  }

  // A real loss of focus: another window of the application opens while the button is held.
  await driver.actions().move({ origin: hold }).press().perform();
  await driver.executeScript("window.__blurs = 0; window.addEventListener('blur', () => window.__blurs++)");
  activateMenu("recording-settings");
  await until(() => driver.executeScript("return window.__blurs > 0"), 5000, "the window to lose the focus");
  assert.equal(await pressed("hold"), false, "the hold outlived the window's focus");
  await driver.actions().release().perform();
  assert.deepEqual(await log(), ["press", "release"], "real blur");
  await sleep(100);

  // A hold whose control turns disabled (the camera went offline) is released at the next update.
  await driver.actions().move({ origin: hold }).press().perform();
  await driver.executeScript("window.__enabled = false; window.__updaters.forEach((u) => u())");
  await driver.actions().release().perform();
  assert.deepEqual(await log(), ["press", "release"]);
});
