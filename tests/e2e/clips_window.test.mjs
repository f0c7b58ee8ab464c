// The Clips window of a camera: `album_open` makes it once, with its title and page, and a
// second call brings the same window back instead of making another. A camera that has no
// card interface gets the refusal and no window. Shortcuts pressed in the Clips window act
// in the main window, which comes forward when one opens a dialog there.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { Key } from "selenium-webdriver";
import { answerPageDialog, invoke, pageDialog, runE2E, sleep, until, waitForPanel, writeDesk } from "./harness.mjs";

// Top-level windows with exactly this title.
function windowsTitled(title) {
  const tree = execFileSync("xwininfo", ["-root", "-tree"], { stdio: "pipe", timeout: 5000 }).toString();
  return tree.split("\n").filter((line) => line.includes(`"${title}"`)).length;
}

await runE2E(
  "clips_window",
  async ({ driver }) => {
    const title = "Clips \u2014 Stage left";
    assert.deepEqual(await invoke(driver, "album_open", { index: 0 }), { ok: true, value: null });
    await until(() => windowsTitled(title) > 0, 5000, "the Clips window");
    assert.deepEqual(await invoke(driver, "album_open", { index: 0 }), { ok: true, value: null });
    assert.equal(windowsTitled(title), 1);

    assert.deepEqual(await invoke(driver, "album_open", { index: 1 }), {
      ok: false,
      error: "This camera has no SD card to look at.",
    });
    assert.equal(windowsTitled("Clips \u2014 Visca"), 0);

    // Real key presses in the Clips window.
    await waitForPanel(driver);
    const main = await driver.getWindowHandle();
    const handles = await until(async () => {
      const all = await driver.getAllWindowHandles();
      return all.length === 2 ? all : null;
    }, 10000, "the Clips window's handle");
    await driver.switchTo().window(handles.find((h) => h !== main));
    await until(() => driver.executeScript("return document.readyState === 'complete' && !!window.__kelmar"), 10000, "the Clips page");
    await sleep(300);
    const ctrl = (key) => driver.actions().keyDown(Key.CONTROL).sendKeys(key).keyUp(Key.CONTROL).perform();
    await ctrl("8");
    await until(async () => (await invoke(driver, "get_desk")).value.viewMode === "eight", 5000, "view 1–8 from the Clips window");
    assert.equal(await pageDialog(driver), null);
    assert.equal(await driver.executeScript("return document.hasFocus()"), true, "the Clips window has the focus");

    // Ctrl+N asks its question in the main window, which takes the focus.
    await ctrl("n");
    await until(async () => !(await driver.executeScript("return document.hasFocus()")), 5000, "the main window to come forward");
    assert.equal(await pageDialog(driver), null, "no dialog in the Clips window");
    await driver.switchTo().window(main);
    assert.equal(await driver.executeScript("return document.querySelectorAll('.rack .strip').length"), 8);
    const asked = await answerPageDialog(driver, "cancel");
    assert.equal(asked.title, "Start a new show?");
  },
  {
    prepare: ({ dataFolder }) =>
      writeDesk(dataFolder, {
        channels: [
          // Nothing listens there: opening the window asks the camera nothing.
          { id: 1, name: "Stage left", host: "127.0.63.50", isEnabled: true, protocolKind: "obsbotTail2" },
          { id: 2, name: "Visca", host: "127.0.63.51", isEnabled: true, protocolKind: "genericVisca" },
        ],
      }),
  },
);
