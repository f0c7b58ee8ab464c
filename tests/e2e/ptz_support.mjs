// What the PTZ and controller tests share: simulated VISCA cameras that report every
// request they receive, a desk of such cameras, and the skip for a back end that does not
// have a command the test needs yet.
import { spawn } from "node:child_process";
import { invoke, runE2E, until, writeDesk } from "./harness.mjs";

// CTest's SKIP_RETURN_CODE for these tests.
export const SKIP = 77;

// A simulated VISCA camera (VISCA over IP on UDP) started with --trace; `packets` fills
// with {ms, hex} as the camera receives requests.
export function startTracedCamera(address) {
  return new Promise((resolve, reject) => {
    // Its standard input is a pipe: the camera ends with this process.
    const camera = spawn(process.env.KELMAR_SIM_VISCA, ["--address", address, "--no-tcp", "--trace"], {
      stdio: ["pipe", "pipe", "inherit"],
    });
    const packets = [];
    let port = 0;
    let buffer = "";
    const timer = setTimeout(() => reject(new Error(`the simulated camera at ${address} did not start`)), 5000);
    camera.stdout.on("data", (d) => {
      buffer += d;
      const lines = buffer.split("\n");
      buffer = lines.pop();
      for (const line of lines) {
        const ready = /^ready address=\S+ udp=(\d+)/.exec(line);
        const got = /^received (-?\d+) (.*)$/.exec(line);
        if (ready) {
          port = Number(ready[1]);
          clearTimeout(timer);
          resolve({
            address,
            port,
            packets,
            // Commands only (81 01 ...): the engine's polling inquiries (81 09 ...) left out.
            commands: () => packets.filter((p) => p.hex.startsWith("81 01 ")),
            stop: () => {
              camera.stdin.end();
              camera.kill("SIGTERM");
            },
          });
        } else if (got) {
          packets.push({ ms: Number(got[1]), hex: got[2] });
        }
      }
    });
    camera.on("exit", (code) => {
      if (!port) reject(new Error(`the simulated camera at ${address} ended (${code})`));
    });
  });
}

// A desk whose first channels are the given cameras, as genericVisca over VISCA over IP.
export function writeCameraDesk(dataFolder, cameras, extra = {}) {
  writeDesk(dataFolder, {
    channels: cameras.map((c, i) => ({
      id: i + 1,
      name: `Sim ${i + 1}`,
      host: c.address,
      port: c.port,
      isEnabled: true,
      protocolKind: "genericVisca",
      viscaTransport: "encapsulatedUDP",
    })),
    ...extra,
  });
}

export async function waitOnline(driver, index) {
  await until(
    () => driver.executeScript(`return window.__kelmar.store.states[${index}].status === "online"`),
    10000,
    `channel ${index + 1} to come online`,
  );
}

// The commands of `probes` ([name, harmless arguments]) that the back end does not know.
// The arguments name no channel that exists, where the command takes one, so a command
// that is there refuses them without acting.
export async function missingCommands(driver, probes) {
  const missing = [];
  for (const [name, args] of probes) {
    const r = await invoke(driver, name, args);
    if (!r.ok && r.error === `Command ${name} not found`) missing.push(name);
  }
  return missing;
}

export const probes = {
  act: ["act", { index: 99, action: { type: "home" } }],
  set_selected: ["set_selected", { index: 99 }],
};

// Runs an end-to-end test that needs back-end commands which may not exist yet: when one
// is missing the test is skipped (exit code 77) with the reason, and runs by itself once
// the command is there.
export async function runWhenCommandsExist(name, needed, body, options) {
  let missing = [];
  await runE2E(
    name,
    async (session) => {
      missing = await missingCommands(session.driver, needed);
      if (missing.length === 0) await body(session);
    },
    options,
  );
  if (missing.length > 0 && process.exitCode !== 1) {
    const answers = missing.map((m) => `"Command ${m} not found"`).join(", ");
    console.log(`${name}: SKIPPED: the back end does not have ${missing.join(" and ")} yet (it answers ${answers})`);
    process.exitCode = SKIP;
  }
}

// The packets from index `from` on that match `hex`, waiting up to `ms` for `count` of them.
export async function waitForPackets(camera, hex, count, { from = 0, ms = 5000 } = {}) {
  return await until(
    () => {
      const found = camera.packets.slice(from).filter((p) => p.hex === hex);
      return found.length >= count ? found : null;
    },
    ms,
    `${count} × ${hex} at ${camera.address}`,
  );
}

// VISCA packets the page's actions become (the camera's commands).
const directionBytes = {
  up: "03 01",
  down: "03 02",
  left: "01 03",
  right: "02 03",
  upLeft: "01 01",
  upRight: "02 01",
  downLeft: "01 02",
  downRight: "02 02",
  stop: "03 03",
};
const hex2 = (n) => n.toString(16).toUpperCase().padStart(2, "0");
export const visca = {
  drive: (direction, pan = 12, tilt = 10) => `81 01 06 01 ${hex2(pan)} ${hex2(tilt)} ${directionBytes[direction]} FF`,
  zoomTele: (speed) => `81 01 04 07 ${hex2(0x20 | speed)} FF`,
  zoomWide: (speed) => `81 01 04 07 ${hex2(0x30 | speed)} FF`,
  zoomStop: "81 01 04 07 00 FF",
  presetRecall: (n) => `81 01 04 3F 02 ${hex2(n - 1)} FF`,
  presetSet: (n) => `81 01 04 3F 01 ${hex2(n - 1)} FF`,
  presetReset: (n) => `81 01 04 3F 00 ${hex2(n - 1)} FF`,
};
