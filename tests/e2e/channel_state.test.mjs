// "channel-state" events reach the page while a channel connects to the simulated VISCA
// camera (127.0.0.140), and the page's store follows them.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { collectEvents, invoke, runE2E, seenEvents, until, writeDesk } from "./harness.mjs";

const ADDRESS = "127.0.0.140";

function startCamera() {
  return new Promise((resolve, reject) => {
    // Its standard input is a pipe: the camera ends with this process.
    const camera = spawn(process.env.KELMAR_SIM_VISCA, ["--address", ADDRESS, "--no-tcp"], {
      stdio: ["pipe", "pipe", "inherit"],
    });
    let out = "";
    const timer = setTimeout(() => reject(new Error("the simulated camera did not start")), 5000);
    camera.stdout.on("data", (d) => {
      out += d;
      const m = /ready address=\S+ udp=(\d+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve({ camera, port: Number(m[1]) });
      }
    });
    camera.on("exit", (code) => reject(new Error(`the simulated camera ended (${code})`)));
  });
}

const { camera, port } = await startCamera();
try {
  await runE2E(
    "channel_state",
    async ({ driver }) => {
      await collectEvents(driver, "channel-state");
      // Restart the channel while the page listens.
      const r = await invoke(driver, "connect_channel", { index: 0 });
      assert.deepEqual(r, { ok: true, value: null });
      const events = await until(async () => {
        const seen = await seenEvents(driver, "channel-state");
        return seen.some((e) => e.index === 0 && e.state.status === "online") ? seen : null;
      }, 10000, "the channel to come online");
      const statuses = events.filter((e) => e.index === 0).map((e) => e.state.status);
      assert.ok(statuses.includes("connecting"), statuses.join(","));
      assert.ok(events.every((e) => e.index === 0), "only the restarted channel changed");
      // The page's own wiring stored the state.
      const stored = await driver.executeScript("return window.__kelmar.store.states[0].status");
      assert.equal(stored, "online");
      const shown = await until(
        async () => {
          const status = await driver.executeScript(
            "return document.querySelector('.strip[data-index=\"0\"] .status-label')?.textContent",
          );
          return status !== "OFFLINE" && status !== "CONNECTING" ? status : null;
        },
        5000,
        "the strip to show the camera online",
      );
      assert.ok(shown.length > 0);
      assert.equal(await driver.executeScript("return document.querySelector('.strip[data-index=\"0\"]').dataset.status"), "online");
    },
    {
      prepare: ({ dataFolder }) =>
        writeDesk(dataFolder, {
          channels: [
            {
              id: 1,
              name: "Sim",
              host: ADDRESS,
              port,
              isEnabled: true,
              protocolKind: "genericVisca",
              viscaTransport: "encapsulatedUDP",
            },
          ],
        }),
    },
  );
} finally {
  camera.stdin.end();
  camera.kill("SIGTERM");
}
