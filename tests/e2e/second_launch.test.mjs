// A second launch hands its arguments and working folder to the running instance and
// ends with status 0; the running instance brings "main" forward and opens the show.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { KELMAR_BIN, invoke, runE2E, until } from "./harness.mjs";

function launch(env, args, cwd) {
  return new Promise((resolve, reject) => {
    const child = spawn(KELMAR_BIN, args, { env, cwd, stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    child.stdout.on("data", (d) => (out += d));
    child.stderr.on("data", (d) => (out += d));
    const timer = setTimeout(() => {
      child.kill("SIGKILL");
      reject(new Error(`the second launch did not end: ${out}`));
    }, 10000);
    child.on("exit", (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, out });
    });
  });
}

await runE2E("second_launch", async ({ driver, log, home }) => {
  const shows = join(home.home, "Shows");
  mkdirSync(shows, { recursive: true });
  const gala = join(shows, "Gala.KSHW");
  writeFileSync(gala, JSON.stringify({
    version: 1, savedAt: "2026-01-01T00:00:00Z", appVersion: "0.8.4", viewMode: "eight",
    tally: { kind: "none", host: "", port: 0 },
    channels: [{ id: 2, name: "Pulpit", host: "", port: 52381, isEnabled: false }],
  }));

  const started = Date.now();
  const second = await launch(home.env, ["--flag", "notes.txt", gala, join(shows, "Other.kshw")], home.home);
  assert.equal(second.code, 0, second.out);
  assert.ok(Date.now() - started < 5000);
  // The later process opened no window and read nothing of its own.
  assert.doesNotMatch(second.out, /desk|error/i);

  // The running instance received the hand-over and opened the first show.
  await until(() => /second launch from .* with 4 argument/.test(log.text), 5000, "the hand-over");
  let state;
  await until(async () => {
    state = await invoke(driver, "show_state");
    return state.ok && state.value.name === "Gala";
  }, 5000, "the opened show");
  assert.equal(state.value.path, gala);
  assert.equal(state.value.dirty, false);
  assert.doesNotMatch(log.text, /Other\.kshw/);

  const desk = await invoke(driver, "get_desk");
  assert.equal(desk.ok, true);
  assert.equal(desk.value.channels[1].name, "Pulpit");
  assert.equal(desk.value.viewMode, "eight");
});
