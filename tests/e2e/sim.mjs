// Simulated cameras as child processes for the end-to-end tests, each on its own loopback
// address and ended with the test (its standard input is a pipe). Every "rx" line a
// camera prints (a request it received) is kept in `received`.
import { spawn } from "node:child_process";

function startSimProgram(program, args, readyLine) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, args, { stdio: ["pipe", "pipe", "inherit"] });
    const received = [];
    let out = "";
    let started = false;
    const timer = setTimeout(() => reject(new Error("the simulated camera did not start")), 5000);
    child.stdout.on("data", (d) => {
      out += d;
      let nl;
      while ((nl = out.indexOf("\n")) >= 0) {
        const line = out.slice(0, nl).trim();
        out = out.slice(nl + 1);
        if (line.startsWith("rx ")) received.push(line.slice(3));
        const m = readyLine.exec(line);
        if (m && !started) {
          started = true;
          clearTimeout(timer);
          resolve({
            port: Number(m[1]),
            received,
            // A line to the program's standard input (the switchers take commands there).
            send(line) {
              child.stdin.write(line + "\n");
            },
            stop() {
              child.stdin.end();
              child.kill("SIGTERM");
            },
          });
        }
      }
    });
    child.on("exit", (code) => {
      if (!started) reject(new Error(`the simulated camera ended (${code})`));
    });
  });
}

// The simulated VISCA camera; with logReceived it reports every request it receives.
export function startViscaCamera(address, { logReceived = false } = {}) {
  const args = ["--address", address, "--no-tcp"];
  if (logReceived) args.push("--log-received");
  return startSimProgram(process.env.KELMAR_SIM_VISCA, args, /^ready address=\S+ udp=(\d+)/);
}

// The simulated camera program of another kind ("onvif", "aw", "hcrop", "obsbot"), with
// that kind's own options.
export function startSimCamera(kind, address, options = []) {
  return startSimProgram(
    process.env.KELMAR_SIM_CAMERA,
    ["--kind", kind, "--address", address, ...options],
    /^ready address=\S+ port=(\d+)/,
  );
}

// The simulated switcher program ("atem", "vmix").
export function startSimSwitcher(kind, address) {
  return startSimProgram(
    process.env.KELMAR_SIM_SWITCHER,
    ["--kind", kind, "--address", address],
    /^ready address=\S+ port=(\d+)/,
  );
}

// A desk channel for a camera of this kind at this address.
export function deskChannel(id, kind, host, port, extra = {}) {
  return { id, name: `CAM ${id}`, host, port, isEnabled: true, protocolKind: kind, viscaTransport: "encapsulatedUDP", ...extra };
}
