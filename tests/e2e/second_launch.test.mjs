// A second launch hands its arguments and working folder to the running instance and
// ends with status 0; the running instance brings "main" forward and keeps the show.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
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
  const started = Date.now();
  const second = await launch(home.env, ["--flag", "notes.txt", "Shows/Gala.KSHW", "Other.kshw"], home.home);
  assert.equal(second.code, 0, second.out);
  assert.ok(Date.now() - started < 5000);
  // The later process opened no window and read nothing of its own.
  assert.doesNotMatch(second.out, /desk|error/i);

  // The running instance received the hand-over and kept the first show path.
  await until(() => /second launch from .* with 4 argument/.test(log.text), 5000, "the hand-over");
  await until(() => /show Shows\/Gala\.KSHW named by a launch \(handed over\) is kept/.test(log.text), 5000,
    "the kept show");
  assert.doesNotMatch(log.text, /Other\.kshw/);

  // The running instance goes on answering its page.
  const desk = await invoke(driver, "get_desk");
  assert.equal(desk.ok, true);
});
