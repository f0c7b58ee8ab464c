// An ONVIF, Panasonic AW or HC ROP channel (the kind is the first argument) reaches
// "online" against its simulated camera, and the camera's values reach the page's store
// through "channel-state" events.
import assert from "node:assert/strict";
import { runE2E, until, writeDesk } from "./harness.mjs";
import { startSimCamera } from "./sim.mjs";

const KINDS = {
  onvif: {
    address: "127.0.0.230",
    protocolKind: "onvif",
    // The camera stands at pan 0.5 and tilt -0.25 of its range.
    shows: (s) => s.panDegrees === 90 && s.tiltDegrees === -45,
  },
  aw: {
    address: "127.0.0.231",
    protocolKind: "panasonicAW",
    // Its lens is at the far telephoto end, and it speaks the newer command set.
    shows: (s) => s.zoomRatio === 12 && s.awLegacy === false && s.shutterLabel === "1/60",
  },
  hcrop: {
    address: "127.0.0.232",
    protocolKind: "panasonicHcRop",
    shows: (s) => s.iris === 2048 && s.exposureAuto === false && s.diagnostics.feedback["White balance"] === "P5600K",
  },
};

const kind = process.argv[2];
const spec = KINDS[kind];
if (!spec) throw new Error(`unknown camera kind ${kind}`);

const camera = await startSimCamera(kind, spec.address);
const port = camera.port;
try {
  await runE2E(
    `channel_${kind}`,
    async ({ driver }) => {
      // The page's own store follows the channel's events.
      const state = await until(
        async () => {
          const s = await driver.executeScript("return window.__kelmar.store.states[0]");
          return s && s.status === "online" && spec.shows(s) ? s : null;
        },
        20000,
        `the ${kind} channel's state to reach the page`,
      );
      assert.equal(state.statusDetail, "");
      assert.ok(state.diagnostics.repliesReceived >= 1);
      const shown = await until(
        async () => {
          const status = await driver.executeScript(
            "return document.querySelector('.strip[data-index=\"0\"]')?.dataset.status",
          );
          return status === "online" ? status : null;
        },
        5000,
        "the strip to show the camera online",
      );
      assert.equal(shown, "online");
    },
    {
      prepare: ({ dataFolder }) =>
        writeDesk(dataFolder, {
          channels: [
            {
              id: 1,
              name: "Sim",
              host: spec.address,
              port,
              isEnabled: true,
              protocolKind: spec.protocolKind,
              username: "admin",
            },
          ],
        }),
    },
  );
} finally {
  camera.stop();
}
