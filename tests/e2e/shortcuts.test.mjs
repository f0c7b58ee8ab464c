// A menu item and its keyboard shortcut each act exactly once in the real window: the
// panel lock is a toggle, so acting twice would leave it where it was. While the back end
// has no lock command yet, each refusal shows one error dialog and the lock stays off.
// Shortcuts handed over by the other windows reach the main window's switch.
import assert from "node:assert/strict";
import { Key } from "selenium-webdriver";
import { activateMenu, answerPageDialog, collectEvents, invoke, pageDialog, runE2E, seenEvents, sleep, until, waitForPanel } from "./harness.mjs";

await runE2E("shortcuts", async ({ driver }) => {
  await waitForPanel(driver);
  const lockAvailable = (await invoke(driver, "set_locked", { locked: false })).ok;
  const locked = () => driver.executeScript("return window.__kelmar.store.locked");
  const lockButton = () =>
    driver.executeScript("return document.querySelector('.lock-group button').textContent");

  // Counts what one action did: the lock's state and the error dialogs it raised.
  async function outcome(before) {
    // The action shows once its command has answered: a refusal's dialog or the new lock.
    await until(async () => (await pageDialog(driver)) || (await locked()) !== before, 5000, "the lock's answer");
    await sleep(500);
    let dialogs = 0;
    while (await pageDialog(driver)) {
      const d = await answerPageDialog(driver);
      assert.equal(d.text, "Command set_locked not found");
      dialogs++;
      await sleep(200);
    }
    return { locked: await locked(), dialogs };
  }

  await collectEvents(driver, "menu");
  const steps = [
    ["menu item", () => activateMenu("lock")],
    ["shortcut", () => driver.actions().keyDown(Key.CONTROL).sendKeys("l").keyUp(Key.CONTROL).perform()],
  ];
  let expectLocked = false;
  for (const [what, act] of steps) {
    const before = await locked();
    await act();
    const got = await outcome(before);
    if (lockAvailable) {
      expectLocked = !expectLocked;
      assert.deepEqual(got, { locked: expectLocked, dialogs: 0 }, what);
      assert.equal(await lockButton(), expectLocked ? "On" : "Off", what);
    } else {
      assert.deepEqual(got, { locked: false, dialogs: 1 }, what);
      assert.equal(await lockButton(), "Off", what);
    }
  }
  // Each went through the page's switch once, whichever way the key reached it.
  const menus = await seenEvents(driver, "menu");
  assert.ok(menus.length <= 2 && menus.every((m) => m === "lock"), JSON.stringify(menus));

  // A view-mode shortcut reaches the desk.
  await driver.actions().keyDown(Key.CONTROL).sendKeys("8").keyUp(Key.CONTROL).perform();
  await sleep(300);
  const desk = await invoke(driver, "get_desk");
  assert.equal(desk.value.viewMode, "eight");
  assert.equal(await driver.executeScript("return document.querySelectorAll('.rack .strip').length"), 8);

  // The other windows hand their shortcuts over on the page's broadcast channel; the main
  // window runs them (here sent from a second channel of the same origin).
  await driver.executeScript(`
    const other = new BroadcastChannel("kelmar-shortcuts");
    other.postMessage({ menu: "show-four" });
    setTimeout(() => other.close(), 1000);`);
  await sleep(500);
  assert.equal((await invoke(driver, "get_desk")).value.viewMode, "four");
  assert.equal(await driver.executeScript("return document.querySelectorAll('.rack .strip').length"), 4);
});
