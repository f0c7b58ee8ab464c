// NDI recording settings in the real window: a camera armed from the NDI view's red dot,
// the Recording Settings window opened by REC SETTINGS, a folder picked through the
// file-dialog stand-in, the file length and format fields, all kept in recording.json.
// There is no NDI runtime here: both windows say so where recording is started, and offer
// no start. A refusal made in the main window does not greet the settings window, and at
// its smallest size (560 × 520) the window scrolls to its last line.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import {
  answerFileDialogs,
  invoke,
  collectEvents,
  fileDialogRequests,
  runE2E,
  screenshot,
  seenEvents,
  sleep,
  until,
  waitForPanel,
  writeDesk,
} from "./harness.mjs";

function windowsTitled(title) {
  const tree = execFileSync("xwininfo", ["-root", "-tree"], { stdio: "pipe", timeout: 5000 }).toString();
  return tree.split("\n").filter((line) => line.includes(`"${title}"`)).length;
}

await runE2E(
  "recording",
  async ({ driver, home }) => {
    const settingsFile = join(home.dataFolder, "recording.json");
    const saved = () => JSON.parse(readFileSync(settingsFile, "utf8"));
    await waitForPanel(driver);
    await collectEvents(driver, "rec-config");

    // Arm camera 2 with its dot: the click does not select the camera.
    const dot = ".ndi-thumb[data-camera='1'] .ndi-rec-dot";
    await until(() => driver.executeScript(`return !!document.querySelector("${dot}") && !document.querySelector(".ndi-thumb[data-camera='1']").hidden`), 10000, "camera 2's thumbnail");
    assert.equal(await driver.executeScript(`return document.querySelector("${dot}").title`), "Arm camera 2 for NDI recording");
    await driver.executeScript(`document.querySelector("${dot}").click()`);
    await until(async () => (await seenEvents(driver, "rec-config")).length === 1, 5000, "rec-config");
    await until(() => driver.executeScript(`return document.querySelector("${dot}").classList.contains("armed")`), 5000, "the armed dot");
    assert.equal(await driver.executeScript(`return document.querySelector("${dot}").title`),
      "Camera 2 is armed for NDI recording — click to disarm");
    assert.deepEqual(saved().armed, [false, true, false, false, false, false, false, false]);
    await sleep(200);

    // Without NDI nothing can be recorded, and NDI REC says so rather than offering a start.
    const NDI_MISSING = "NDI is not available on this computer, so nothing can be recorded.";
    const rec = await until(() => driver.executeScript(`
      const b = document.querySelector(".ndi-stage .ndi-rec-button");
      const note = document.querySelector(".ndi-stage .ndi-rec-note");
      return b.disabled ? { title: b.title, note: note.hidden ? "" : note.textContent } : null;`), 10000, "NDI REC to say NDI is missing");
    assert.ok(rec.title.startsWith(`${NDI_MISSING} The NDI runtime was not found`), rec.title);
    assert.equal(rec.note, NDI_MISSING);
    // The window's picture lags its page a moment.
    await sleep(1000);
    await screenshot(driver, "recording-ndi-view");
    // A start refused from the main window (here through its command).
    const refused = await invoke(driver, "rec_start");
    assert.deepEqual(refused, { ok: false, error: "Choose folder A in Recording Settings first." });

    // REC SETTINGS opens the window, once.
    const main = await driver.getWindowHandle();
    await driver.executeScript(`document.querySelector(".ndi-stage .ndi-rec-settings").click()`);
    await until(() => windowsTitled("Recording Settings") > 0, 5000, "the Recording Settings window");
    const handles = await until(async () => {
      const all = await driver.getAllWindowHandles();
      return all.length === 2 ? all : null;
    }, 10000, "the window's handle");
    await driver.executeScript(`document.querySelector(".ndi-stage .ndi-rec-settings").click()`);
    await sleep(300);
    assert.equal(windowsTitled("Recording Settings"), 1);

    await driver.switchTo().window(handles.find((h) => h !== main));
    const text = (sel) => driver.executeScript(`const e = document.querySelector(arguments[0]); return e ? e.textContent : null`, sel);
    await until(async () => (await text(".rec-status")) === "02  armed", 10000, "the armed camera in the status list");
    assert.equal(await text(".rec-title"), "NDI Recording");
    assert.equal(await text(".rec-folder-block[data-slot='A'] .rec-path"), "Not chosen");
    assert.equal(await text(".rec-folder-block[data-slot='B'] .rec-path"), "Not used");
    assert.equal(await text(".rec-start"), "● START NDI RECORDING");
    // The main window's refusal is not news here; that NDI is missing is.
    assert.equal(await driver.executeScript(`return document.querySelector(".rec-message").hidden`), true);
    await until(() => driver.executeScript(`return !document.querySelector(".rec-ndi-missing").hidden`), 10000, "the note that NDI is missing");
    assert.equal(await text(".rec-ndi-missing-title"), NDI_MISSING);
    assert.equal(await driver.executeScript(`return document.querySelector(".rec-start").disabled`), true);

    // Folder A through the dialog stand-in.
    const folder = join(home.home, "Recordings");
    mkdirSync(folder);
    answerFileDialogs(home, folder);
    await driver.executeScript(`[...document.querySelectorAll(".rec-folder-block[data-slot='A'] button")].find((b) => b.textContent === "Choose…").click()`);
    await until(async () => (await text(".rec-folder-block[data-slot='A'] .rec-path")) === folder, 5000, "folder A");
    await until(async () => / GB free$/.test(await text(".rec-folder-block[data-slot='A'] .rec-free")), 5000, "A's free space");
    const asked = fileDialogRequests(home);
    assert.equal(asked.length, 1);
    assert.equal(asked[0].dialog, "open");
    assert.equal(asked[0].options.directory, true);
    assert.equal(asked[0].options.title, "Folder A");
    assert.equal(saved().folderA, folder);

    // File length: made whole, and the hint follows.
    await driver.executeScript(`const i = document.querySelector(".rec-split"); i.value = "2.5"; i.dispatchEvent(new Event("change"))`);
    await until(async () => (await text(".rec-split-hint")) === "A new file starts every 3 minutes, named “part 2”, “part 3”…", 5000, "the split hint");
    assert.equal(saved().splitMinutes, 3);

    // The formats this installation records; pass-through keeps the file at the camera's rate.
    const formats = await driver.executeScript(`return [...document.querySelectorAll(".rec-format option")].map((o) => o.value)`);
    assert.ok(formats.includes("proRes422") && formats.includes("h264"), formats.join());
    assert.equal(await driver.executeScript(`return document.querySelector(".rec-rate").disabled`), true);
    // A menu that cannot be changed looks it.
    assert.ok(Number(await driver.executeScript(`return getComputedStyle(document.querySelector(".rec-rate")).opacity`)) < 1);
    await driver.executeScript(`const s = document.querySelector(".rec-format"); s.value = "proRes422"; s.dispatchEvent(new Event("change"))`);
    await until(() => driver.executeScript(`return !document.querySelector(".rec-rate").disabled`), 5000, "the frame rate to open");
    assert.equal(saved().format, "proRes422");
    await screenshot(driver, "recording-settings");

    // At its smallest the panel is taller than the window: the page scrolls to its end.
    await driver.manage().window().setRect({ width: 300, height: 300 });
    // (The page gets the window's 560 × 520 less what the shell draws above it.)
    await until(async () => {
      const s = await driver.executeScript("return [innerWidth, innerHeight]");
      return s[0] === 560 && s[1] <= 520 && s[1] > 400;
    }, 5000, "the window's smallest size (560 × 520)");
    const end = await driver.executeScript(`
      const page = document.querySelector(".rec-page");
      const tall = page.scrollHeight > page.clientHeight;
      page.scrollTop = page.scrollHeight;
      const last = [...document.querySelectorAll(".rec-status .rec-line")].at(-1).getBoundingClientRect();
      return { tall, top: last.top, bottom: last.bottom, height: innerHeight };`);
    assert.ok(end.tall, "the panel is taller than the smallest window");
    assert.ok(end.top >= 0 && end.bottom <= end.height, `the last status line is in view: ${JSON.stringify(end)}`);
    await sleep(100);
    await screenshot(driver, "recording-settings-smallest");

    // The main window's store followed every change.
    await driver.switchTo().window(main);
    assert.equal((await seenEvents(driver, "rec-config")).at(-1).format, "proRes422");
  },
  {
    prepare: ({ dataFolder }) =>
      writeDesk(dataFolder, {
        viewMode: "ndi",
        channels: [
          // Nothing listens there.
          { id: 1, name: "One", host: "127.0.66.1", isEnabled: true, protocolKind: "genericVisca" },
          { id: 2, name: "Two", host: "127.0.66.2", isEnabled: true, protocolKind: "genericVisca" },
        ],
      }),
  },
);
