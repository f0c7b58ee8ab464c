// Runs kelmar with its real window under WebKitWebDriver (the app's --automation mode) and
// drives the page through the page's own client. Every run gets a fresh home folder; a
// failing test keeps a screenshot of the window.
//
// Environment: KELMAR_BIN (the program), KELMAR_E2E_ARTIFACTS (where screenshots go).
// The caller provides the display and a private session bus (xvfb-run, dbus-run-session).
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Builder } from "selenium-webdriver";

export const KELMAR_BIN = process.env.KELMAR_BIN;
const ARTIFACTS = process.env.KELMAR_E2E_ARTIFACTS || tmpdir();

export function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

async function freePort() {
  return await new Promise((resolve, reject) => {
    const srv = createServer();
    srv.on("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// A fresh home folder with the XDG folders inside it.
export function makeHome() {
  const home = mkdtempSync(join(tmpdir(), "kelmar-e2e-"));
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: join(home, "data"),
    XDG_STATE_HOME: join(home, "state"),
    XDG_CONFIG_HOME: join(home, "config"),
    XDG_CACHE_HOME: join(home, "cache"),
    // The native file dialogs are answered by the shell's stand-in from this folder.
    KELMAR_DIALOG_STANDIN: join(home, "dialogs"),
  };
  mkdirSync(env.KELMAR_DIALOG_STANDIN);
  return { home, env, dataFolder: join(home, "data", "com.orvaneworks.kelmar2"), dialogs: env.KELMAR_DIALOG_STANDIN };
}

// Queues answers for the native file dialogs: a path, or null for a cancelled dialog.
export function answerFileDialogs(home, ...answers) {
  writeFileSync(join(home.dialogs, "answers.jsonl"), answers.map((a) => JSON.stringify(a) + "\n").join(""));
}

// The file dialogs the page asked for: [{dialog: "open" | "save", options}].
export function fileDialogRequests(home) {
  const file = join(home.dialogs, "requests.jsonl");
  if (!existsSync(file)) return [];
  return readFileSync(file, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l));
}

// Activates a menu item through the application's own action (the one its menu item and
// accelerator trigger), on the private session bus of the test.
export function activateMenu(item) {
  execFileSync("gdbus", [
    "call", "--session",
    "--dest", "com.orvaneworks.kelmar2",
    "--object-path", "/com/orvaneworks/kelmar2",
    "--method", "org.gtk.Actions.Activate",
    "menu", `[<'${item}'>]`, "{}",
  ], { stdio: "pipe", timeout: 5000 });
}

// Waits until the main panel is built and its event handlers are registered.
export async function waitForPanel(driver) {
  await driver.wait(
    async () => driver.executeScript("return document.querySelectorAll('.toolbar').length === 1 && document.querySelectorAll('.rack').length === 1"),
    10000,
    "the main panel was not built",
  );
  // The handlers register right after the panel is laid out.
  await sleep(300);
}

// The page's open dialog: {title, text, kind, ok, cancel}, or null.
export async function pageDialog(driver) {
  return await driver.executeScript(`
    const d = document.querySelector(".modal.dialog");
    if (!d) return null;
    const t = (s) => { const e = d.querySelector(s); return e ? e.textContent : null; };
    return { title: t(".dialog-title"), text: t(".dialog-text"), kind: ["info", "warning", "error"].find((k) => d.classList.contains(k)),
             ok: t(".dialog-ok"), cancel: t(".dialog-cancel") };`);
}

// Waits for the page's dialog, answers it with its OK or Cancel button, and returns what it showed.
export async function answerPageDialog(driver, button = "ok", ms = 5000) {
  const shown = await until(() => pageDialog(driver), ms, "a dialog");
  await driver.executeScript(`document.querySelector(".modal.dialog .dialog-${button}").click()`);
  await sleep(150);
  return shown;
}

export function writeDesk(dataFolder, desk) {
  mkdirSync(dataFolder, { recursive: true });
  writeFileSync(join(dataFolder, "desk.json"), JSON.stringify(desk, null, 2));
}

// Every kelmar would listen for remote control on port 9110, and of the tests running side
// by side all but one would find it taken: unless a test's desk names its own remote
// control settings, its kelmar listens on a free port of the system's choosing.
function remoteControlOnAFreePort(dataFolder) {
  const file = join(dataFolder, "desk.json");
  let desk = {};
  if (existsSync(file)) {
    try {
      desk = JSON.parse(readFileSync(file, "utf8"));
    } catch {
      return; // a desk file a test made unreadable on purpose stays as it is
    }
    if (desk === null || typeof desk !== "object" || Array.isArray(desk) || "control" in desk) return;
  }
  writeDesk(dataFolder, { ...desk, control: { port: 0 } });
}

// Starts WebKitWebDriver and a session on kelmar (the program at `bin`, KELMAR_BIN by
// default); answers {driver, log, stop}.
export async function startKelmar({ env, args = [], bin = KELMAR_BIN }) {
  if (!bin) throw new Error("KELMAR_BIN is not set");
  const port = await freePort();
  const wd = spawn("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], {
    env,
    stdio: ["ignore", "pipe", "pipe"],
  });
  const log = { text: "" };
  wd.stdout.on("data", (d) => (log.text += d));
  wd.stderr.on("data", (d) => (log.text += d));
  const url = `http://127.0.0.1:${port}`;
  for (let i = 0; ; i++) {
    try {
      const r = await fetch(`${url}/status`);
      if (r.ok) break;
    } catch {
      // not listening yet
    }
    if (i > 100) throw new Error("WebKitWebDriver did not start");
    await sleep(50);
  }
  const driver = await new Builder()
    .usingServer(url)
    .withCapabilities({
      browserName: "kelmar",
      "webkitgtk:browserOptions": { binary: bin, args: ["--automation", ...args] },
    })
    .build();
  await driver.manage().setTimeouts({ script: 10000 });
  // The page's client is there once the page has run its entry.
  await driver.wait(async () => driver.executeScript("return !!window.__kelmar"), 10000, "the page did not load");
  // Ending the session is bounded: a quit that does not come back (seen under heavy load,
  // with a second window open) must not hold the test until its time-out.
  const stop = async () => {
    let quit = false;
    try {
      quit = await Promise.race([driver.quit().then(() => true), sleep(10000).then(() => false)]);
    } catch {
      // the window may already be gone
    }
    if (!quit && wd.pid) {
      // kelmar is WebKitWebDriver's child: end it with its parent.
      try {
        execFileSync("pkill", ["-KILL", "-P", String(wd.pid)]);
      } catch {
        // no child left
      }
    }
    if (wd.exitCode === null) {
      const ended = new Promise((r) => wd.once("exit", r));
      wd.kill("SIGTERM");
      if (!(await Promise.race([ended.then(() => true), sleep(3000).then(() => false)]))) wd.kill("SIGKILL");
    }
    // kelmar and its web processes write into WebDriver's pipes too: one of them that is
    // slow to end must not keep this test process waiting for the pipes to close.
    wd.stdout.destroy();
    wd.stderr.destroy();
    wd.unref();
  };
  return { driver, log, stop };
}

// Invokes a command through the page's own client: {ok, value} or {ok: false, error}.
export async function invoke(driver, cmd, args) {
  return await driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window.__kelmar.invoke(arguments[0], arguments[1])
       .then((value) => done({ ok: true, value }), (error) => done({ ok: false, error }));`,
    cmd,
    args ?? {},
  );
}

// Starts collecting one event's payloads in the page.
export async function collectEvents(driver, event) {
  await driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window.__seen = window.__seen || {};
     window.__seen[arguments[0]] = [];
     window.__kelmar.listen(arguments[0], (p) => window.__seen[arguments[0]].push(p)).then(() => done());`,
    event,
  );
}

export async function seenEvents(driver, event) {
  return await driver.executeScript("return (window.__seen || {})[arguments[0]] || []", event);
}

// Polls `fn` until it answers something truthy.
export async function until(fn, ms, what) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

// Keeps a screenshot of the window with the test output.
export async function screenshot(driver, name) {
  const png = await driver.takeScreenshot();
  mkdirSync(ARTIFACTS, { recursive: true });
  const file = join(ARTIFACTS, `${name}.png`);
  writeFileSync(file, png, "base64");
  return file;
}

// Thrown by a test that cannot run against this back end (a command it needs is not
// there yet): the test ends with exit code 77, which CTest counts as skipped.
export const SKIP_EXIT_CODE = 77;
export class SkipTest extends Error {}

// Skips the test when the back end refuses one of `commands` as unknown. Each is called
// with no arguments, which a command that exists refuses before doing anything.
export async function needCommands(driver, ...commands) {
  for (const cmd of commands) {
    const r = await invoke(driver, cmd, {});
    if (!r.ok && r.error === `Command ${cmd} not found`) {
      throw new SkipTest(`the back end has no ${cmd} command yet`);
    }
  }
}

// Runs one end-to-end test: a fresh home, kelmar under WebDriver, a screenshot on failure.
// `prepare` may answer {bin}: the program to run in place of KELMAR_BIN.
export async function runE2E(name, body, { args = [], prepare } = {}) {
  const home = makeHome();
  const prepared = prepare ? await prepare(home) : undefined;
  remoteControlOnAFreePort(home.dataFolder);
  const bin = prepared?.bin ?? KELMAR_BIN;
  let session;
  try {
    session = await startKelmar({ env: home.env, args, bin });
    await body({ ...session, home });
    console.log(`${name}: ok`);
  } catch (e) {
    if (e instanceof SkipTest) {
      console.log(`${name}: skipped: ${e.message}`);
      if (!process.exitCode) process.exitCode = SKIP_EXIT_CODE;
      return;
    }
    console.error(`${name}: ${e && e.stack ? e.stack : e}`);
    if (session) {
      try {
        const file = await screenshot(session.driver, `${name}-failed`);
        console.error(`screenshot: ${file}`);
      } catch (s) {
        console.error(`no screenshot: ${s}`);
      }
      console.error(`--- WebDriver and kelmar output ---\n${session.log.text}`);
    }

    process.exitCode = 1;
  } finally {
    if (session) await session.stop();
    // Best effort: the web process may still be writing its caches for a moment.
    try {
      rmSync(home.home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    } catch {
      // left for the system's temporary-file clean-up
    }
  }
}
