// NDI monitoring in the real window, with the stand-in runtime: the program runs from a
// temporary tree whose lib folder holds the stand-in as libndi.so, the first place the
// program looks. The Settings dialog lists the stand-in's sources, and the strips' audio
// meters move with the stand-in's audio.
import assert from "node:assert/strict";
import { copyFileSync, linkSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { KELMAR_BIN, invoke, runE2E, screenshot, until, waitForPanel, writeDesk } from "./harness.mjs";
import { openSettings } from "./settings.mjs";

const STANDIN = process.env.KELMAR_NDI_STANDIN;

function installTree(home) {
  const tree = join(home.home, "tree");
  mkdirSync(join(tree, "bin"), { recursive: true });
  mkdirSync(join(tree, "lib"));
  const bin = join(tree, "bin", "kelmar");
  try {
    linkSync(KELMAR_BIN, bin);
  } catch {
    copyFileSync(KELMAR_BIN, bin);
  }
  copyFileSync(STANDIN, join(tree, "lib", "libndi.so"));
  return bin;
}

const script = {
  sources: [
    // Matched to channel 1 by its host; stereo at full scale.
    { name: "STUDIO (Cam One)", url: "127.0.0.171:5961", audio: { shape: "sine", channels: 2 } },
    // Chosen for channel 2 by name; mono at -30 dBFS.
    { name: "audio desk", url: null, audio: { shape: "square", dbfs: -30, channels: 1 } },
    { name: "Nothing Heard", url: "127.0.0.179:5961" },
  ],
};

await runE2E(
  "ndi",
  async ({ driver, home }) => {
    await waitForPanel(driver);

    // The finder's list, sorted by name without regard to case.
    const sources = await until(async () => {
      const r = await invoke(driver, "ndi_sources");
      assert.equal(r.ok, true, `ndi_sources: ${r.error}`);
      return r.value.length === 3 ? r.value : null;
    }, 10000, "the stand-in's sources");
    assert.deepEqual(sources, [
      { name: "audio desk", url: "" },
      { name: "Nothing Heard", url: "127.0.0.179:5961" },
      { name: "STUDIO (Cam One)", url: "127.0.0.171:5961" },
    ]);

    // The strip meters: channel 1 in stereo, channel 2 in mono, channel 3 quiet.
    const meters = async () =>
      await driver.executeScript(`
        return [0, 1, 2].map((i) => {
          const m = document.querySelector('.strip[data-index="' + i + '"] .strip-meter');
          if (!m) return null;
          return { quiet: m.classList.contains("quiet"), mono: m.classList.contains("mono"),
                   width: parseFloat(m.querySelector(".meter-fill").style.width || "0") };
        });`);
    const moving = await until(async () => {
      const m = await meters();
      return m[0] && !m[0].quiet && m[0].width > 90 && m[1] && !m[1].quiet && m[1].mono ? m : null;
    }, 15000, "the strip meters to move");
    assert.ok(Math.abs(moving[1].width - 50.2) < 1, `channel 2 at -30 dBFS: ${moving[1].width}`);
    assert.equal(moving[0].mono, false);
    assert.equal(moving[2].quiet, true);
    await screenshot(driver, "ndi-strip-meters");

    // The Settings dialog offers the sources by name; a source added later shows up too.
    await openSettings(driver);
    const listed = async () =>
      await driver.executeScript(
        `return [...document.querySelector('.settings-row[data-channel="2"] .ndi-source-select').options].map((o) => o.text)`,
      );
    await until(async () => (await listed()).length === 4, 5000, "the sources in the dialog");
    assert.deepEqual(await listed(), ["Auto — this camera's address", "audio desk", "Nothing Heard", "STUDIO (Cam One)"]);
    writeFileSync(join(home.home, "standin.json"), JSON.stringify({ sources: [...script.sources, { name: "Late Arrival", url: "127.0.0.180:5961" }] }));
    await until(async () => (await listed()).includes("Late Arrival"), 8000, "the source added later");
    await screenshot(driver, "ndi-settings-sources");

    const log = readFileSync(join(home.env.XDG_STATE_HOME, "com.orvaneworks.kelmar2", "logs", "ndi.log"), "utf8");
    for (const line of [`NDI runtime loaded from ${join(home.home, "tree", "bin")}/../lib/libndi.so`, "finder: running", "meters: listening for audio only", "meter 0: listening to STUDIO (Cam One)", "meter 1: listening to audio desk"])
      assert.ok(log.includes(line), `ndi.log lacks "${line}":\n${log}`);
  },
  {
    prepare: (home) => {
      writeDesk(home.dataFolder, {
        channels: [
          { id: 1, name: "CAM 1", host: "127.0.0.171", port: 52381, isEnabled: true, protocolKind: "genericVisca", viscaTransport: "rawUDP" },
          { id: 2, name: "CAM 2", host: "127.0.0.172", port: 52381, isEnabled: true, protocolKind: "genericVisca", viscaTransport: "rawUDP", ndiSource: "audio desk" },
          { id: 3, name: "CAM 3", host: "127.0.0.173", port: 52381, isEnabled: true, protocolKind: "genericVisca", viscaTransport: "rawUDP" },
        ],
      });
      const file = join(home.home, "standin.json");
      writeFileSync(file, JSON.stringify(script));
      home.env.KELMAR_NDI_STANDIN_SCRIPT = file;
      return { bin: installTree(home) };
    },
  },
);
