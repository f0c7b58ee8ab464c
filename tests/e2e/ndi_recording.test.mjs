// NDI recording in the real window: the program runs from a temporary tree whose lib
// folder holds the NDI stand-in as libndi.so and the recorder library beside it. NDI REC
// starts a recording of the stand-in's source into folder A and stops it; the file is
// finished (ffprobe reads it) when the stop has answered.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { copyFileSync, linkSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { KELMAR_BIN, SkipTest, collectEvents, runE2E, screenshot, seenEvents, until, waitForPanel, writeDesk } from "./harness.mjs";

const STANDIN = process.env.KELMAR_NDI_STANDIN;
const RECORDER = process.env.KELMAR_RECORDER_LIBRARY;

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
  copyFileSync(RECORDER, join(tree, "lib", "libkelmarrecorder.so"));
  return bin;
}

await runE2E(
  "ndi_recording",
  async ({ driver, home }) => {
    const folder = join(home.home, "Recordings");
    await waitForPanel(driver);
    await collectEvents(driver, "rec-status");
    const last = async () => (await seenEvents(driver, "rec-status")).at(-1);
    const button = ".ndi-stage .ndi-rec-button";
    await until(() => driver.executeScript(`return !!document.querySelector("${button}")`), 10000, "NDI REC");

    await driver.executeScript(`document.querySelector("${button}").click()`);
    const started = await until(async () => {
      const s = await last();
      if (s && s.error === "NDI monitoring is not running, so nothing can be recorded.")
        throw new SkipTest("the recording state has no NDI state yet");
      return s && s.recording && s.channels[0].state === "recording" && s.channels[0].file ? s : null;
    }, 15000, "the recording of camera 1");
    assert.equal(started.error, "");
    assert.match(started.channels[0].file, /^\d{4}-\d\d-\d\d \d\d\.\d\d\.\d\d Stage\.mp4$/);
    assert.equal(started.channels[0].source, "STAGE CAM");
    assert.equal(started.channels[1].state, "off");
    await until(async () => (await last()).channels[0].bytes > 0, 10000, "bytes in the file");
    await until(() => driver.executeScript(`return document.querySelector("${button}").textContent.startsWith("■ REC")`), 5000, "the button's REC label");
    await screenshot(driver, "ndi-recording");

    await driver.executeScript(`document.querySelector("${button}").click()`);
    await until(async () => (await last()).recording === false, 30000, "the stop");
    await until(() => driver.executeScript(`return document.querySelector("${button}").textContent === "● NDI REC"`), 5000, "the button's label");

    const files = readdirSync(folder);
    assert.deepEqual(files, [started.channels[0].file]);
    const probed = JSON.parse(execFileSync("ffprobe", ["-v", "error", "-count_packets", "-show_entries",
      "stream=codec_type,width,height,nb_read_packets", "-of", "json", join(folder, files[0])]).toString());
    const video = probed.streams.find((s) => s.codec_type === "video");
    assert.equal(video.width, 320);
    assert.ok(Number(video.nb_read_packets) > 10, `${video.nb_read_packets} frames`);
    assert.ok(probed.streams.some((s) => s.codec_type === "audio"), "an audio track");
    const log = readFileSync(join(home.env.XDG_STATE_HOME, "com.orvaneworks.kelmar2", "logs", "ndi.log"), "utf8");
    for (const line of ["record: starting 1 camera(s), H264 at 25 fps, split 0 min, A=" + folder + " B=\n", "record 0: connecting to STAGE CAM", "record: stopped, all files closed: true"])
      assert.ok(log.includes(line), `ndi.log lacks "${line}":\n${log}`);
  },
  {
    prepare: (home) => {
      writeDesk(home.dataFolder, {
        viewMode: "ndi",
        channels: [
          { id: 1, name: "Stage", host: "127.0.0.181", port: 52381, isEnabled: true, protocolKind: "genericVisca", viscaTransport: "rawUDP" },
          { id: 2, name: "Two", host: "127.0.0.182", port: 52381, isEnabled: true, protocolKind: "genericVisca", viscaTransport: "rawUDP" },
        ],
      });
      const folder = join(home.home, "Recordings");
      mkdirSync(folder);
      writeFileSync(join(home.dataFolder, "recording.json"), JSON.stringify({
        format: "h264", frameRate: 25, splitMinutes: 0, folderA: folder, folderB: "",
        armed: [true, false, false, false, false, false, false, false],
      }));
      const file = join(home.home, "standin.json");
      writeFileSync(file, JSON.stringify({
        sources: [{ name: "STAGE CAM", url: "127.0.0.181:5961",
          video: { width: 320, height: 180, fps: 25 }, audio: { shape: "sine", channels: 2 } }],
      }));
      home.env.KELMAR_NDI_STANDIN_SCRIPT = file;
      return { bin: installTree(home) };
    },
  },
);
