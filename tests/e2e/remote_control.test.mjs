// The Remote Control section in the real window: the status shows the server listening
// and its clients, a port typed in moves the listener (the client connected stays), and
// the on/off switch stops it and closes the client. The server stays on this computer.
import assert from "node:assert/strict";
import { createConnection, createServer } from "node:net";
import { By, Key } from "selenium-webdriver";
import { invoke, runE2E, screenshot, until, waitForPanel, writeDesk } from "./harness.mjs";
import { openSettings, readDeskFile } from "./settings.mjs";

// A loopback client that collects the lines it receives.
function connect(port) {
  return new Promise((resolve, reject) => {
    const socket = createConnection({ host: "127.0.0.1", port }, () => resolve(client));
    const client = { socket, lines: [], ended: false };
    let buffer = "";
    socket.setEncoding("utf8");
    socket.on("data", (d) => {
      buffer += d;
      let i;
      while ((i = buffer.indexOf("\n")) >= 0) {
        client.lines.push(buffer.slice(0, i));
        buffer = buffer.slice(i + 1);
      }
    });
    socket.on("close", () => (client.ended = true));
    socket.on("error", reject);
  });
}

function freePort() {
  return new Promise((resolve) => {
    const s = createServer();
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

const statusText = (driver) =>
  driver.executeScript("return document.querySelector('.remote-control-section .tally-status-text').textContent");

async function waitStatus(driver, want) {
  return until(async () => ((await statusText(driver)) === want ? want : null), 10000, `the status "${want}"`);
}

await runE2E(
  "remote_control",
  async ({ driver, home }) => {
    await waitForPanel(driver);
    const first = (await invoke(driver, "control_status")).value;
    assert.equal(first.listening, true);
    assert.notEqual(first.port, 0, "port 0 reports the port the system chose");
    assert.deepEqual(first.addresses, []);

    await openSettings(driver);
    const client = await connect(first.port);
    await until(async () => (client.lines.length >= 10 ? true : null), 5000, "the greeting");
    assert.equal(JSON.parse(client.lines[0]).type, "hello");
    await waitStatus(driver, "Listening · 1 client connected");
    const intro = await driver.executeScript("return document.querySelector('.remote-control-section .settings-intro').textContent");
    assert.match(intro, /The server is for this computer only/);
    await screenshot(driver, "remote-control-on");

    const port = await freePort();
    const field = await driver.findElement(By.css(".remote-control-section .tally-port"));
    await field.click();
    await field.sendKeys(Key.chord(Key.CONTROL, "a"));
    await field.sendKeys(Key.BACK_SPACE);
    await field.sendKeys(String(port));
    await field.sendKeys(Key.ENTER);
    await until(async () => ((await invoke(driver, "control_status")).value.port === port ? true : null), 5000, "the new port");
    const moved = await connect(port);
    await waitStatus(driver, "Listening · 2 clients connected");
    assert.equal(client.ended, false, "a port change keeps the client");

    await driver.findElement(By.css(".remote-control-section button[data-control=control-enabled]")).click();
    await waitStatus(driver, "Off");
    await until(async () => (client.ended && moved.ended ? true : null), 5000, "the clients to be closed");
    const off = (await invoke(driver, "control_status")).value;
    assert.equal(off.listening, false);
    assert.equal(off.port, port);
    await screenshot(driver, "remote-control-off");
    assert.deepEqual(readDeskFile(home).control, { enabled: false, port, network: false });
  },
  { prepare: ({ dataFolder }) => writeDesk(dataFolder, { control: { port: 0 } }) },
);
