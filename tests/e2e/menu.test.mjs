// A menu item reaches the page as "menu": the item is activated through the
// application's own action (the one its menu item and accelerator trigger), reached on
// the private session bus of the test.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { activateMenu as activate, collectEvents, runE2E, seenEvents, until } from "./harness.mjs";

// One X property of the top-level window with this title, as xprop prints it (its start
// only; `format` as xprop reads it, e.g. "32c" for numbers).
function windowProperty(title, property, format = []) {
  return execFileSync("xprop", ["-name", title, "-len", "16", ...format, property], { stdio: "pipe", timeout: 5000 })
    .toString()
    .trim();
}

await runE2E("menu", async ({ driver }) => {
  await collectEvents(driver, "menu");
  activate("lock");
  const seen = await until(async () => {
    const s = await seenEvents(driver, "menu");
    return s.length ? s : null;
  }, 5000, "the menu event");
  assert.deepEqual(seen, ["lock"]);

  // Natively handled items send nothing to the page.
  activate("recording-settings");
  activate("store-state");
  await until(async () => (await seenEvents(driver, "menu")).length === 2, 5000, "the second menu event");
  assert.deepEqual(await seenEvents(driver, "menu"), ["lock", "store-state"]);

  // The main window alone is dark; the run-time window opened above takes the default.
  // Both show the 32 x 32 window icon.
  const recording = await until(async () => {
    try {
      return windowProperty("Recording Settings", "_GTK_THEME_VARIANT");
    } catch {
      return null;
    }
  }, 5000, "the Recording Settings window");
  assert.doesNotMatch(recording, /dark/);
  assert.match(windowProperty("Kelmar", "_GTK_THEME_VARIANT"), /= "dark"/);
  for (const title of ["Kelmar", "Recording Settings"])
    assert.match(windowProperty(title, "_NET_WM_ICON", ["32c"]), /= 32, 32/, title);
});
