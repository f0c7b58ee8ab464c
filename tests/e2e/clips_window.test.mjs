// The Clips window of a camera: `album_open` makes it once, with its title and page, and a
// second call brings the same window back instead of making another. A camera that has no
// card interface gets the refusal and no window.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { invoke, runE2E, until, writeDesk } from "./harness.mjs";

// Top-level windows with exactly this title.
function windowsTitled(title) {
  const tree = execFileSync("xwininfo", ["-root", "-tree"], { stdio: "pipe", timeout: 5000 }).toString();
  return tree.split("\n").filter((line) => line.includes(`"${title}"`)).length;
}

await runE2E(
  "clips_window",
  async ({ driver }) => {
    const title = "Clips \u2014 Stage left";
    assert.deepEqual(await invoke(driver, "album_open", { index: 0 }), { ok: true, value: null });
    await until(() => windowsTitled(title) > 0, 5000, "the Clips window");
    assert.deepEqual(await invoke(driver, "album_open", { index: 0 }), { ok: true, value: null });
    assert.equal(windowsTitled(title), 1);

    assert.deepEqual(await invoke(driver, "album_open", { index: 1 }), {
      ok: false,
      error: "This camera has no SD card to look at.",
    });
    assert.equal(windowsTitled("Clips \u2014 Visca"), 0);
  },
  {
    prepare: ({ dataFolder }) =>
      writeDesk(dataFolder, {
        channels: [
          // Nothing listens there: opening the window asks the camera nothing.
          { id: 1, name: "Stage left", host: "127.0.63.50", isEnabled: true, protocolKind: "obsbotTail2" },
          { id: 2, name: "Visca", host: "127.0.63.51", isEnabled: true, protocolKind: "genericVisca" },
        ],
      }),
  },
);
