// One MIDI learn in the real window through the real MIDI back end: a JACK server and a
// virtual source that this test runs itself, Learn pressed on an action of the Settings
// dialog's MIDI Control section, a control moved on the source, the binding shown and kept.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { By } from "selenium-webdriver";
import { invoke, runE2E, screenshot, sleep, until, waitForPanel } from "./harness.mjs";
import { openSettings } from "./settings.mjs";

// A server name of this run's own; kelmar and the source find it through the environment.
const server = `kelmar-e2e-${process.pid}`;
process.env.JACK_DEFAULT_SERVER = server;
const jackd = spawn("jackd", ["-n", server, "--no-realtime", "-d", "dummy", "-r", "48000", "-p", "2048"], {
  env: { ...process.env, JACK_NO_AUDIO_RESERVATION: "1" },
  stdio: "ignore",
});
const source = spawn(process.env.KELMAR_MIDI_SOURCE, [], { stdio: ["pipe", "pipe", "inherit"] });
const sourceReady = new Promise((resolve) => {
  let text = "";
  source.stdout.on("data", (d) => {
    text += d;
    if (text.includes("ready")) resolve(true);
  });
  source.once("exit", () => resolve(false));
});

const label = (driver) =>
  driver.executeScript(`return document.querySelector('.midi-action[data-key="zoomAxis"] .midi-label').textContent`);

try {
  assert.ok(await Promise.race([sourceReady, sleep(12000).then(() => false)]), "the virtual MIDI source did not start");
  await runE2E("midi_learn", async ({ driver }) => {
    await waitForPanel(driver);
    // The page's start-up loading stops at its first missing command: load the MIDI part
    // here when it did not get that far.
    await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
      const k = window.__kelmar;
      if (k.store.midi.catalogue.length) return done();
      k.invoke("get_midi").then((m) => { k.store.midi = m; done(); }, () => done());`);
    await until(
      () => driver.executeScript(`return window.__kelmar.store.midi.status.sources.includes("KelmarTest:Pad")`),
      10000,
      "the virtual source in the MIDI status",
    );
    await openSettings(driver);
    assert.equal(await label(driver), "—");
    await driver.findElement(By.css('.midi-action[data-key="zoomAxis"] .learn')).click();
    await until(async () => (await label(driver)) === "move a control…", 5000, "learning to show");

    // A connection takes effect within a few cycles of the server: move the control until
    // the learn completes.
    await until(async () => {
      source.stdin.write("b0 15 40\n");
      await sleep(150);
      return (await label(driver)) === "CC 21 · CH 1";
    }, 10000, "the learned binding");
    const midi = await until(async () => {
      const r = await invoke(driver, "get_midi");
      return r.ok && r.value.map.bindings.zoomAxis ? r.value : null;
    }, 5000, "the saved map");
    assert.deepEqual(midi.map.bindings.zoomAxis, { kind: "controlChange", channel: 0, number: 21 });
    assert.equal(midi.status.learningFor, null);
    assert.equal(midi.status.lastReceived, "CC 21 · CH 1");
    await screenshot(driver, "midi_learn");
  });
} finally {
  source.stdin.end();
  source.kill();
  jackd.kill("SIGTERM");
  await Promise.race([new Promise((r) => jackd.once("exit", r)), sleep(3000)]);
  if (jackd.exitCode === null && jackd.signalCode === null) jackd.kill("SIGKILL");
}
