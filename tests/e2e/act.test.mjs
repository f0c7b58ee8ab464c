// `act` from the page reaches the simulated VISCA camera (VISCA over IP) as the exact
// packet, and its refusals come back to the page as the call's error.
import assert from "node:assert/strict";
import { invoke, runE2E, until, waitForPanel, writeDesk } from "./harness.mjs";
import { deskChannel, startViscaCamera } from "./sim.mjs";

const ADDRESS = "127.0.0.237";

const camera = await startViscaCamera(ADDRESS, { logReceived: true });
try {
  await runE2E(
    "act",
    async ({ driver }) => {
      await waitForPanel(driver);
      await until(
        async () => driver.executeScript(`return window.__kelmar.store.states[0]?.status === "online"`),
        15000,
        "the camera to come online",
      );
      const sent = async (action, hex) => {
        const from = camera.received.length;
        const r = await invoke(driver, "act", { index: 0, action });
        assert.deepEqual(r, { ok: true, value: null }, JSON.stringify(action));
        await until(() => camera.received.slice(from).includes(hex), 5000, `${hex} after ${JSON.stringify(action)}\n${camera.received.slice(from).join("\n")}`);
      };
      await sent({ type: "home" }, "81 01 06 04 FF");
      await sent({ type: "setBrightness", value: 70 }, "81 01 04 4D 00 00 04 06 FF");

      const refused = await invoke(driver, "act", { index: 8, action: { type: "home" } });
      assert.deepEqual(refused, { ok: false, error: "no channel 9" });
      const bad = await invoke(driver, "act", { index: 0, action: { type: "setIris", value: 3.5 } });
      assert.equal(bad.ok, false);
      assert.equal(bad.error, "invalid args `action` for command `act`: invalid type: floating point `3.5`, expected i32");
    },
    {
      prepare: ({ dataFolder }) => writeDesk(dataFolder, { channels: [deskChannel(1, "genericVisca", ADDRESS, camera.port)] }),
    },
  );
} finally {
  camera.stop();
}
