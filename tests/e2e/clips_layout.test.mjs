// The Clips window at 1440 × 1000 and at its minimum size, in both views, against the
// simulated OBSBOT camera whose list holds a clip twice and a clip with a long name (both
// without a start time and empty): nothing scrolls sideways or is drawn over other text,
// long names are cut with an ellipsis, each of the two rows of the same clip is marked
// playing for itself, the player's buttons are drawn icons, a tile shows its mark only
// while picked, a failed thumbnail keeps its frame, and the Delete and Format questions
// start on Cancel, so Enter answers them without touching the card. Screenshots of each
// size and view are kept.
import assert from "node:assert/strict";
import { By, Key } from "selenium-webdriver";
import { invoke, pageDialog, runE2E, screenshot, sleep, until, writeDesk } from "./harness.mjs";
import { TEXT_OVERLAPS } from "./layout_support.mjs";
import { startSimCamera } from "./sim.mjs";

const ADDRESS = "127.0.65.2";
const LONG = "100/Stage_left_wide_shot_of_the_band_during_the_encore_take_042.MP4";
const NAMES = ["KLM00001.MP4", "KLM00002.MP4", "KLM00003.MP4", "KLM00002.MP4", LONG.slice(4)];

const rowsMarked = (driver, mark) =>
  driver.executeScript(`return [...document.querySelectorAll(".clips-row")].map((r) => r.classList.contains(arguments[0]))`, mark);

async function clickButton(driver, label) {
  for (const b of await driver.findElements(By.css("button.console"))) {
    if ((await b.getText()).startsWith(label)) return await b.click();
  }
  throw new Error(`no button ${label}`);
}

// What is wrong with the layout of the view on show.
const LAYOUT = `
  const out = [];
  const scroll = document.querySelector(".clips-scroll");
  if (scroll.scrollWidth > scroll.clientWidth) out.push("the clips scroll sideways");
  if (document.documentElement.scrollWidth > innerWidth) out.push("the window scrolls sideways");
  for (const n of document.querySelectorAll(".clips-row-name, .clips-tile-name")) {
    const box = n.closest(".clips-row, .clips-tile").getBoundingClientRect();
    if (n.getBoundingClientRect().right > box.right) out.push("a name runs out of its row: " + n.textContent);
    if (n.scrollWidth > n.clientWidth && getComputedStyle(n).textOverflow !== "ellipsis") out.push("cut without an ellipsis: " + n.textContent);
  }
  for (const t of document.querySelectorAll(".clips-row-meta, .clips-tile-meta, .clips-video-info")) {
    if (/^\\s*·/.test(t.textContent)) out.push("a line starts with a dot: " + t.textContent);
  }
  for (const b of document.querySelectorAll(".clips-bar button")) {
    const r = b.getBoundingClientRect();
    if (r.right > innerWidth || r.bottom > innerHeight) out.push("a player button is out of the window");
  }
  return out;`;

const camera = await startSimCamera("obsbot", ADDRESS, ["--clips", "3", "--extra-clip", "100/KLM00002.MP4", "--extra-clip", LONG]);
try {
  await runE2E(
    "clips_layout",
    async ({ driver }) => {
      const main = await driver.getWindowHandle();
      assert.deepEqual(await invoke(driver, "album_open", { index: 0 }), { ok: true, value: null });
      const handles = await until(async () => {
        const all = await driver.getAllWindowHandles();
        return all.length === 2 ? all : null;
      }, 10000, "the Clips window");
      await driver.switchTo().window(handles.find((h) => h !== main));
      await until(
        () => driver.executeScript("return document.querySelectorAll('.clips-row').length === 5"),
        10000,
        "the clips",
      );
      assert.deepEqual(
        await driver.executeScript("return [...document.querySelectorAll('.clips-row-name')].map((e) => e.textContent)"),
        NAMES,
      );
      // Without a start time and empty: the line leaves the time out, and the size is 0 MB.
      assert.equal(await driver.executeScript("return document.querySelectorAll('.clips-row-meta')[4].textContent"), "0:05 · 0 MB · 1080p30 h264");

      // The two rows of the same clip are each their own.
      let rows = await driver.findElements(By.css(".clips-row"));
      await rows[1].click();
      await until(async () => (await rowsMarked(driver, "playing")).some(Boolean), 5000, "a playing row");
      assert.deepEqual(await rowsMarked(driver, "playing"), [false, true, false, false, false]);
      await rows[3].click();
      await sleep(100);
      assert.deepEqual(await rowsMarked(driver, "playing"), [false, false, false, true, false]);
      const checks = await driver.findElements(By.css(".clips-row .clips-check"));
      await checks[1].click();
      assert.equal(await driver.executeScript("return document.querySelector('.clips-picked').textContent"), "1 picked · 1 MB");
      await checks[1].click();

      // The player's buttons: drawn icons, no text of a font; mute turns the speaker.
      const icons = () =>
        driver.executeScript(`return [...document.querySelectorAll(".clips-bar button")].map((b) => {
          const svg = b.querySelector("svg.drawn-icon");
          const r = svg ? svg.getBoundingClientRect() : { width: 0, height: 0 };
          return b.textContent.trim() === "" && r.width >= 14 && r.height >= 14 ? svg.dataset.icon : "no icon: " + b.textContent;
        })`);
      // (The stand-in clips are no video: the player may still be trying to start.)
      assert.deepEqual((await icons()).map((i) => i.replace("pause", "play")), ["play", "speaker", "fullScreen"]);
      await driver.findElement(By.css(".clips-bar button[title='Mute (M)']")).click();
      await until(async () => (await icons())[1] === "muted", 5000, "the muted icon");

      // A thumbnail that fails keeps its dark frame, with the picture symbol in it.
      await driver.executeScript(`document.querySelector(".clips-thumb").src = "http://${ADDRESS}/camera/album/thumbnail?path=100/GONE.MP4"`);
      const failed = await until(
        () =>
          driver.executeScript(`const box = document.querySelector(".clips-thumb-box.failed");
            if (!box) return null;
            const r = box.getBoundingClientRect(), icon = box.querySelector(".drawn-icon").getBoundingClientRect();
            return { width: r.width, height: r.height, fill: getComputedStyle(box).backgroundColor, icon: icon.width > 0 };`),
        5000,
        "the failed thumbnail",
      );
      assert.deepEqual(failed, { width: 112, height: 63, fill: "rgb(0, 0, 0)", icon: true });

      // Both views at the default size of the main window and at the Clips window's minimum.
      const problems = [];
      for (const [width, height] of [[1440, 1000], [820, 520]]) {
        await driver.manage().window().setRect({ width, height });
        await until(async () => (await driver.executeScript("return innerWidth")) === width, 5000, `width ${width}`);
        for (const view of ["List", "Thumbnails"]) {
          await clickButton(driver, view);
          await sleep(200);
          const size = `${width}x${height} ${view}`;
          await screenshot(driver, `clips_layout-${width}x${height}-${view.toLowerCase()}`);
          for (const p of await driver.executeScript(LAYOUT)) problems.push(`${size}: ${p}`);
          for (const o of await driver.executeScript(TEXT_OVERLAPS, ".clips-app")) problems.push(`${size}: ${o}`);
        }
      }
      assert.deepEqual(problems, []);

      // A tile shows its mark only while picked.
      const marks = () => driver.executeScript("return [...document.querySelectorAll('.clips-tile-check')].map((m) => m.textContent)");
      assert.deepEqual(await marks(), ["", "", "", "", ""]);
      await driver.findElements(By.css(".clips-tile")).then((t) => t[2].click());
      assert.deepEqual(await marks(), ["", "", "✓", "", ""]);
      await screenshot(driver, "clips_layout-picked");

      // Enter in the Delete and Format questions is Cancel: the card is never touched.
      await clickButton(driver, "Delete");
      await until(() => pageDialog(driver), 5000, "the Delete question");
      assert.equal(await driver.executeScript("return document.activeElement.className"), "dialog-cancel");
      await driver.actions().sendKeys(Key.ENTER).perform();
      await until(async () => (await pageDialog(driver)) === null, 5000, "the question to close");
      await clickButton(driver, "Format card");
      const format = await until(() => pageDialog(driver), 5000, "the Format question");
      assert.equal(format.ok, "Continue");
      assert.equal(await driver.executeScript("return document.activeElement.className"), "dialog-cancel");
      await driver.actions().sendKeys(Key.ENTER).perform();
      await sleep(300);
      assert.equal(await pageDialog(driver), null);
      assert.deepEqual(camera.received.filter((r) => r.includes("/album/delete") || r.includes("format_sd")), []);
      assert.equal(await driver.executeScript("return document.querySelectorAll('.clips-tile').length"), 5);
    },
    {
      prepare: ({ dataFolder }) =>
        writeDesk(dataFolder, {
          channels: [{ id: 1, name: "CAM 1", host: ADDRESS, isEnabled: true, protocolKind: "obsbotTail2" }],
        }),
    },
  );
} finally {
  camera.stop();
}
