// The NDI view in the real window with the stand-in NDI runtime: pictures come through
// the page channel for each layout and are drawn, the selected camera becomes the big
// picture, and a source that stops sending shows "NO SIGNAL".
//
// Environment: KELMAR_NDI_STANDIN (the stand-in library, loaded as libndi.so).
import assert from "node:assert/strict";
import { copyFileSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { runE2E, screenshot, sleep, until, waitForPanel, writeDesk } from "./harness.mjs";

const video = { width: 640, height: 360, fps: 30, pattern: "edges" };
const audio = { shape: "sine", channels: 2 };
const sources = (secondSends = true) => ({
  sources: [
    { name: "CAM 1", url: "127.0.0.1:5961", video, audio },
    { name: "CAM 2", url: "127.0.0.2:5961", ...(secondSends ? { video } : {}) },
    { name: "CAM 5", url: "127.0.0.5:5961", video },
  ],
});

let scriptFile = "";

function channel(i, host) {
  return { id: i + 1, name: `Cam ${i + 1}`, host, port: 52381, isEnabled: host !== "", protocolKind: "genericVisca" };
}

async function view(driver) {
  return await driver.executeScript(`
    const q = (s) => document.querySelector(s);
    const thumbs = [...document.querySelectorAll(".ndi-thumb")];
    // The stage is in the page in the big-picture layout only.
    const stage = q(".ndi-stage");
    return {
      bigLive: !!stage && q(".ndi-big").classList.contains("live"),
      bigWidth: stage ? q(".ndi-big").width : 0,
      chip: !stage || q(".ndi-chip").hidden ? "" : q(".ndi-chip").textContent,
      title: !stage || q(".ndi-message").hidden ? "" : q(".ndi-message-title").textContent,
      detail: stage ? q(".ndi-message-detail").textContent : "",
      thumbWidths: thumbs.map((t) => t.querySelector("canvas").width),
      shown: thumbs.filter((t) => !t.hidden).map((t) => Number(t.dataset.camera)),
      live: thumbs.filter((t) => t.classList.contains("live")).map((t) => Number(t.dataset.camera)),
      selected: window.__kelmar.store.selected,
    };`);
}

// Which canvases show anything: the big picture, and the cameras whose thumbnail does.
async function drawn(driver) {
  return await driver.executeScript(`
    const painted = (c) => c.width > 0 && c.height > 0 &&
      c.getContext("2d").getImageData(0, 0, c.width, c.height).data.some((v, i) => i % 4 === 3 && v !== 0);
    const big = document.querySelector(".ndi-big");
    return {
      big: !!big && painted(big),
      thumbs: [...document.querySelectorAll(".ndi-thumb")].filter((t) => painted(t.querySelector("canvas")))
        .map((t) => Number(t.dataset.camera)),
    };`);
}

async function clickView(driver, label) {
  await driver.executeScript(
    `[...document.querySelectorAll(".view-group button")].find((b) => b.textContent === arguments[0]).click()`,
    label,
  );
}

await runE2E(
  "ndi_view",
  async ({ driver }) => {
    await waitForPanel(driver);

    // Layout 0: camera 1 big (640 wide: never wider than its source), the others small
    // from their senders' low-resolution streams (the stand-in's are half size).
    let v = await until(async () => {
      const s = await view(driver);
      // Camera 1's small picture is made from the big one's full frames (384 wide).
      const all = s.bigWidth === 640 && s.thumbWidths[0] === 384 && s.thumbWidths[1] === 320 && s.thumbWidths[4] === 320;
      return s.bigLive && all && s.chip ? s : null;
    }, 20000, "the big picture and the small ones");
    assert.match(v.chip, /^01 {2}Cam 1 {3}CAM 1 {3}640×360 {2}camera \d+ fps · shown \d+ fps$/);
    assert.deepEqual(v.shown, [0, 1, 4]);
    await screenshot(driver, "ndi-view-big");

    // Selecting camera 2 makes it the big picture.
    await driver.executeScript(`document.querySelector('.ndi-thumb[data-camera="1"]').click()`);
    v = await until(async () => {
      const s = await view(driver);
      return s.chip.includes("CAM 2") ? s : null;
    }, 10000, "camera 2 as the big picture");
    assert.equal(v.selected, 1);

    // Camera 2's source stops sending: the stage says so and names the source.
    writeFileSync(scriptFile, JSON.stringify(sources(false)));
    v = await until(async () => {
      const s = await view(driver);
      return s.title === "NO SIGNAL" ? s : null;
    }, 15000, "NO SIGNAL");
    assert.equal(v.detail, "CAM 2");
    await screenshot(driver, "ndi-view-no-signal");

    // The 2×2 grid of cameras 5-8: camera 5 alone, drawn 640 wide (a full picture).
    await clickView(driver, "2×2 5–8");
    v = await until(async () => {
      const s = await view(driver);
      return s.thumbWidths[4] === 640 && s.selected === 4 ? s : null;
    }, 15000, "camera 5 in the grid");
    assert.deepEqual(v.shown, [4]);
    await screenshot(driver, "ndi-view-grid");

    // Back to the big picture with camera 5 selected.
    await clickView(driver, "NDI");
    await until(async () => (await view(driver)).chip.includes("CAM 5"), 10000, "camera 5 big");

    // A restart of the view draws nothing until new pictures come: every source stops
    // sending, the view is left and opened again, and the last pictures are not shown.
    assert.ok((await drawn(driver)).big, "camera 5's picture is drawn");
    writeFileSync(scriptFile, JSON.stringify({ sources: sources(true).sources.map(({ name, url }) => ({ name, url })) }));
    await until(async () => ((await view(driver)).title === "NO SIGNAL" ? true : null), 15000, "NO SIGNAL from camera 5");
    assert.ok((await drawn(driver)).big, "the last picture stays until the restart");
    await clickView(driver, "1–4");
    await clickView(driver, "NDI");
    await until(async () => ((await view(driver)).title === "NO SIGNAL" ? true : null), 15000, "the view open again");
    for (let i = 0; i < 5; ++i) {
      assert.deepEqual(await drawn(driver), { big: false, thumbs: [] }, "nothing drawn after the restart");
      await sleep(200);
    }
    await screenshot(driver, "ndi-view-restarted");
    writeFileSync(scriptFile, JSON.stringify(sources(true)));
    await until(async () => ((await drawn(driver)).big ? true : null), 20000, "new pictures after the restart");
    await sleep(100);
  },
  {
    prepare: (home) => {
      const lib = join(home.home, "ndi-lib");
      mkdirSync(lib, { recursive: true });
      copyFileSync(process.env.KELMAR_NDI_STANDIN, join(lib, "libndi.so"));
      scriptFile = join(home.home, "ndi-script.json");
      writeFileSync(scriptFile, JSON.stringify(sources(true)));
      home.env.LD_LIBRARY_PATH = lib + (home.env.LD_LIBRARY_PATH ? `:${home.env.LD_LIBRARY_PATH}` : "");
      home.env.KELMAR_NDI_STANDIN_SCRIPT = scriptFile;
      const hosts = ["127.0.0.1", "127.0.0.2", "", "", "127.0.0.5", "", "", ""];
      writeDesk(home.dataFolder, {
        channels: hosts.map((h, i) => channel(i, h)),
        viewMode: "ndi",
        speeds: { pan: 12, tilt: 10, zoom: 4 },
      });
    },
  },
);
