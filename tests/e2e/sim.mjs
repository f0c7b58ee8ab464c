// The simulated VISCA camera as a child process for the end-to-end tests: started on its
// own loopback address, ended with the test (its standard input is a pipe). With
// logReceived it reports every request it receives as "rx" lines, kept in `received`.
import { spawn } from "node:child_process";

export function startViscaCamera(address, { logReceived = false } = {}) {
  return new Promise((resolve, reject) => {
    const args = ["--address", address, "--no-tcp"];
    if (logReceived) args.push("--log-received");
    const camera = spawn(process.env.KELMAR_SIM_VISCA, args, { stdio: ["pipe", "pipe", "inherit"] });
    const received = [];
    let out = "";
    let ready = null;
    const timer = setTimeout(() => reject(new Error("the simulated camera did not start")), 5000);
    camera.stdout.on("data", (d) => {
      out += d;
      let nl;
      while ((nl = out.indexOf("\n")) >= 0) {
        const line = out.slice(0, nl).trim();
        out = out.slice(nl + 1);
        if (line.startsWith("rx ")) received.push(line.slice(3));
        const m = /^ready address=\S+ udp=(\d+)/.exec(line);
        if (m && !ready) {
          clearTimeout(timer);
          ready = {
            port: Number(m[1]),
            received,
            stop() {
              camera.stdin.end();
              camera.kill("SIGTERM");
            },
          };
          resolve(ready);
        }
      }
    });
    camera.on("exit", (code) => {
      if (!ready) reject(new Error(`the simulated camera ended (${code})`));
    });
  });
}

// A desk channel for a camera of this kind at this address.
export function deskChannel(id, kind, host, port, extra = {}) {
  return { id, name: `CAM ${id}`, host, port, isEnabled: true, protocolKind: kind, viscaTransport: "encapsulatedUDP", ...extra };
}
