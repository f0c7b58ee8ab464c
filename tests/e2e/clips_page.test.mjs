// The Clips page in its own window against the simulated OBSBOT camera: the listing page by
// page, a thumbnail straight from the camera (which only this window's policy allows), the
// views, a copy of picked clips into a folder chosen through the shell's folder dialog, a
// failed copy shown as a failure, delete with its confirmation and format with its typed
// confirmation.
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readdirSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { By } from "selenium-webdriver";
import {
  answerFileDialogs,
  answerPageDialog,
  fileDialogRequests,
  invoke,
  pageDialog,
  runE2E,
  screenshot,
  until,
  writeDesk,
} from "./harness.mjs";
import { startSimCamera } from "./sim.mjs";

const ADDRESS = "127.0.65.1";
const CLIPS = 35;
const CLIP_BYTES = 1024 * 1024;

// What the Clips page shows.
async function view(driver) {
  return await driver.executeScript(`
    const t = (s) => { const e = document.querySelector(s); return e ? e.textContent : null; };
    const status = document.querySelector(".clips-status");
    const button = (label) => [...document.querySelectorAll("button.console")].find((b) => b.textContent.startsWith(label));
    return {
      rows: [...document.querySelectorAll(".clips-row .clips-row-name")].map((e) => e.textContent),
      tiles: document.querySelectorAll(".clips-tile").length,
      card: t(".clips-card"),
      empty: t(".clips-empty"),
      picked: t(".clips-picked"),
      status: status ? status.textContent : null,
      error: status ? status.classList.contains("error") : null,
      more: !!button("Load more") && !button("Load more").hidden,
      download: button("Download") ? button("Download").textContent : null,
    };`);
}

async function clickButton(driver, label) {
  const buttons = await driver.findElements(By.css("button.console"));
  for (const b of buttons) {
    if ((await b.getText()).startsWith(label)) return await b.click();
  }
  throw new Error(`no button ${label}`);
}

async function pickRow(driver, n) {
  const checks = await driver.findElements(By.css(".clips-row .clips-check"));
  await checks[n].click();
}

const camera = await startSimCamera("obsbot", ADDRESS, ["--clips", String(CLIPS), "--clip-bytes", String(CLIP_BYTES)]);
const folder = mkdtempSync(join(tmpdir(), "kelmar-clips-"));
try {
  await runE2E(
    "clips_page",
    async ({ driver, home }) => {
      const main = await driver.getWindowHandle();
      // The main window keeps its policy: nothing from the camera.
      const mainThumb = await driver.executeAsyncScript(`
        const done = arguments[arguments.length - 1];
        const img = new Image();
        img.onload = () => done("loaded");
        img.onerror = () => done("refused");
        img.src = "http://${ADDRESS}/camera/album/thumbnail?path=100/KLM00001.MP4";`);
      assert.equal(mainThumb, "refused");

      assert.deepEqual(await invoke(driver, "album_open", { index: 0 }), { ok: true, value: null });
      const handles = await until(
        async () => {
          const all = await driver.getAllWindowHandles();
          return all.length === 2 ? all : null;
        },
        10000,
        "the Clips window",
      );
      await driver.switchTo().window(handles.find((h) => h !== main));
      await until(async () => (await view(driver)).rows.length === 30, 10000, "the first page of clips");
      assert.equal(await driver.getTitle(), "Clips — CAM 1");

      // The listing: 30, then 5 more, and the button goes.
      let v = await view(driver);
      assert.match(v.card, /^35 clips · 0\.0 GB free of 0\.0 GB · 1:00:00 of recording left$/);
      assert.equal(v.rows[0], "KLM00001.MP4");
      assert.equal(v.picked, "Click clips to pick them · Shift-click a range");
      assert.ok(v.more);
      await clickButton(driver, "Load more");
      await until(async () => (await view(driver)).rows.length === 35, 5000, "the second page");
      v = await view(driver);
      assert.equal(v.more, false);
      assert.equal(new Set(v.rows).size, 35);

      // A thumbnail comes straight from the camera.
      await until(
        () => driver.executeScript("const i = document.querySelector('.clips-thumb'); return i.complete && i.naturalWidth > 0;"),
        5000,
        "a thumbnail",
      );
      await screenshot(driver, "clips_page-list");

      // The thumbnail view, remembered for the next Clips window.
      await clickButton(driver, "Thumbnails");
      assert.equal((await view(driver)).tiles, 35);
      assert.equal(await driver.executeScript("return localStorage.getItem('kelmar.clips.view')"), "thumbs");
      await screenshot(driver, "clips_page-thumbs");
      await clickButton(driver, "List");

      // Copy the 1st and 3rd clips (the 720p copies) into the folder the dialog answers.
      await pickRow(driver, 0);
      await pickRow(driver, 2);
      v = await view(driver);
      assert.equal(v.picked, "2 picked · 1 MB");
      assert.equal(v.download, "Download 2 clips (1 MB)…");
      answerFileDialogs(home, folder);
      await clickButton(driver, "Download");
      await until(async () => (await view(driver)).status === `Saved 2 clips to ${folder}`, 10000, "the copies");
      assert.equal((await view(driver)).error, false);
      const request = fileDialogRequests(home).at(-1);
      assert.equal(request.dialog, "open");
      assert.equal(request.options.title, "Save clips to…");
      assert.equal(request.options.directory, true);
      const files = readdirSync(folder).sort();
      assert.equal(files.length, 2, files.join(", "));
      for (const f of files) {
        assert.match(f, /^2025-03-0[23] \d\d\.\d\d\.09 CAM 1 720p\.MP4$/);
        assert.equal(statSync(join(folder, f)).size, CLIP_BYTES / 4);
      }
      assert.equal(await driver.executeScript("return localStorage.getItem('kelmar.clips.folder')"), folder);

      // A failed copy is shown as a failure, whatever its first word.
      const gone = join(folder, "not-there");
      answerFileDialogs(home, gone);
      await clickButton(driver, "Download");
      await until(async () => (await view(driver)).status === "That folder is not there.", 10000, "the refusal");
      assert.equal((await view(driver)).error, true);
      assert.equal(existsSync(gone), false);

      // Delete the first clip, after the question.
      await clickButton(driver, "None");
      await pickRow(driver, 0);
      await clickButton(driver, "Delete");
      const asked = await answerPageDialog(driver, "ok");
      assert.equal(asked.title, "Delete from the camera");
      assert.equal(asked.kind, "warning");
      assert.equal(asked.ok, "Delete");
      assert.equal(asked.text, "Delete 1 clip (1 MB) from CAM 1's SD card?\n\nKLM00001.MP4\n\nThis cannot be undone.");
      await until(async () => (await view(driver)).status === "Deleted 1 clip.", 10000, "the deletion");
      v = await view(driver);
      assert.equal(v.error, false);
      assert.equal(v.rows.length, 30);
      assert.equal(v.rows[0], "KLM00002.MP4");
      assert.match(v.card, /^34 clips · /);

      // The player plays from the camera: the 720p copy, then the full file. These
      // clips are no video, so the player says so, as a failure (until the format below
      // empties the player).
      const rows = await driver.findElements(By.css(".clips-row"));
      await rows[0].click();
      await until(() => camera.received.includes("GET /camera/album/SD/0/LRV/100/KLM00002.MP4"), 5000, "the preview copy");
      await until(
        async () => (await view(driver)).status === "The player could not open this clip. Save a copy to watch it in another player.",
        5000,
        "the player's failure",
      );
      assert.equal((await view(driver)).error, true);
      assert.equal(await driver.executeScript("return document.querySelector('.clips-row.playing .clips-row-name').textContent"), "KLM00002.MP4");
      await clickButton(driver, "Full quality");
      await until(() => camera.received.includes("GET /camera/album/SD/0/100/KLM00002.MP4"), 5000, "the full file");
      await clickButton(driver, "720p preview");

      // Format: a question, then the typed word.
      await clickButton(driver, "Format card");
      const first = await answerPageDialog(driver, "ok");
      assert.equal(first.title, "Format the SD card");
      assert.equal(first.ok, "Continue");
      assert.equal(
        first.text,
        "Format CAM 1's SD card?\n\nEverything on it will be erased — 34 clips, 0.0 GB used. This cannot be undone.",
      );
      const second = await until(() => pageDialog(driver), 5000, "the second question");
      assert.equal(second.text, "Last check: this erases the whole card in CAM 1.");
      assert.equal(second.ok, "Format Card");
      const ok = await driver.findElement(By.css(".modal.dialog .dialog-ok"));
      assert.equal(await ok.isEnabled(), false);
      await driver.findElement(By.css(".dialog-confirm-input")).sendKeys(" FORMAT ");
      assert.equal(await ok.isEnabled(), true);
      await ok.click();
      await until(async () => (await view(driver)).status === "The card was formatted.", 10000, "the format");
      v = await view(driver);
      assert.equal(v.rows.length, 0);
      assert.equal(v.empty, "The card was formatted.");
      assert.match(v.card, /^0 clips · /);
      await screenshot(driver, "clips_page-formatted");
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
  rmSync(folder, { recursive: true, force: true });
}
