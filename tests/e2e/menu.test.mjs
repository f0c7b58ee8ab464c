// A menu item reaches the page as "menu": the item is activated through the
// application's own action (the one its menu item and accelerator trigger), reached on
// the private session bus of the test.
import assert from "node:assert/strict";
import { activateMenu as activate, collectEvents, runE2E, seenEvents, until } from "./harness.mjs";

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
});
