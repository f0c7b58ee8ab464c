// A page command answered through the real bridge: answers, rejections with the back
// end's own texts, and the pages' content security policy.
import assert from "node:assert/strict";
import { invoke, runE2E } from "./harness.mjs";

await runE2E("bridge", async ({ driver }) => {
  const desk = await invoke(driver, "get_desk");
  assert.equal(desk.ok, true, JSON.stringify(desk));
  assert.equal(desk.value.channels.length, 8);
  assert.equal(desk.value.channels[3].name, "CAM 4");

  const states = await invoke(driver, "snapshot_all");
  assert.equal(states.ok, true);
  assert.deepEqual(
    states.value.map((s) => s.status),
    Array(8).fill("offline"),
  );

  // Unknown names are refused with the exact text, as the page receives it.
  assert.deepEqual(await invoke(driver, "get_desk2"), { ok: false, error: "Command get_desk2 not found" });
  assert.deepEqual(await invoke(driver, "GET_DESK"), { ok: false, error: "Command GET_DESK not found" });

  // The link opener takes only mailto, tel, http and https.
  const file = await invoke(driver, "plugin:opener|open_url", { url: "file:///etc/passwd" });
  assert.equal(file.ok, false);
  assert.match(file.error, /Not allowed to open/);
  assert.deepEqual(await invoke(driver, "plugin:app|version"), { ok: true, value: "0.8.4" });

  // Only the page's own files run: an inline script is blocked.
  const inline = await driver.executeScript(
    `const s = document.createElement("script");
     s.textContent = "window.__inlineRan = true";
     document.head.append(s);
     return window.__inlineRan === true;`,
  );
  assert.equal(inline, false, "an inline script ran");

  // The main panel shows the channels the page loaded.
  await driver.wait(async () => driver.executeScript("return document.querySelectorAll('.rack .strip').length === 4"), 5000);
  const names = await driver.executeScript(
    "return [...document.querySelectorAll('.rack .channel-name')].map((e) => e.textContent)",
  );
  assert.deepEqual(names, ["CAM 1", "CAM 2", "CAM 3", "CAM 4"]);
});
