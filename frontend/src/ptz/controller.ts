// The game controller: a gamepad or joystick read through the web view's Gamepad API by
// polling drives the selected camera. The stick pans and tilts, a second axis or the
// triggers zoom, the buttons recall presets 1..4, step through the cameras, send the
// camera home and step the focus. Speeds follow the desk's PTZ speeds as upper limits.
//
// Unlike the PTZ bar, a controller stop is sent once; it is never held back by the send
// interval, and a drive that can no longer run (no controller, preference off, panel
// locked, camera offline, selection moved) is stopped at the next poll.
import { invoke } from "../backend/backend";
import { canControl, render, store } from "../desk/state";
import { selectChannel, sendAction } from "../desk/wiring";

export const controllerDeadZone = 0.14;
export const controllerResponseExponent = 1.6;
export const controllerPollMs = 33;
export const controllerResendMs = 60;

export type ButtonAction =
  | "preset1"
  | "preset2"
  | "preset3"
  | "preset4"
  | "previousCamera"
  | "nextCamera"
  | "home"
  | "focusFar"
  | "focusNear";

// Button index → action, in index order. In the standard mapping: the four face buttons,
// the two shoulder buttons, start, and the pad's up and down.
export const standardButtonMap: readonly (readonly [number, ButtonAction])[] = [
  [0, "preset1"],
  [1, "preset2"],
  [2, "preset3"],
  [3, "preset4"],
  [4, "previousCamera"],
  [5, "nextCamera"],
  [9, "home"],
  [12, "focusFar"],
  [13, "focusNear"],
];

export const joystickButtonMap: readonly (readonly [number, ButtonAction])[] = standardButtonMap.slice(0, 6);

export type ControllerLayout = "standard" | "joystick";

export interface ControllerReading {
  x: number;
  y: number;
  zoom: number;
  held: Set<ButtonAction>;
  layout: ControllerLayout;
}

function clamp(v: number, lo: number, hi: number): number {
  return Math.min(hi, Math.max(lo, v));
}

// The id up to its first " (", without a trailing "Extended Gamepad".
export function controllerName(id: string): string {
  const cut = id.indexOf(" (");
  const head = cut >= 0 ? id.slice(0, cut) : id;
  const name = head.replace(/\s+extended gamepad$/i, "").trim();
  return name || "Controller";
}

// No motion up to the dead zone; above it the smallest push gives speed 1 and full
// deflection gives max, along a curve that leaves fine control near the centre.
export function axisSpeed(v: number, max: number): number {
  const a = Math.abs(v);
  if (!(a > controllerDeadZone)) return 0;
  const r = Math.min(1, (a - controllerDeadZone) / (1 - controllerDeadZone));
  return Math.max(1, Math.round(Math.pow(r, controllerResponseExponent) * max));
}

export interface PanTiltDrive {
  direction: string;
  pan: number;
  tilt: number;
}

export function panTiltFromAxes(x: number, y: number, panMax: number, tiltMax: number): PanTiltDrive {
  const p = axisSpeed(x, panMax);
  const t = axisSpeed(y, tiltMax);
  if (p === 0 && t === 0) return { direction: "stop", pan: 0, tilt: 0 };
  const horizontal = p > 0 ? (x > 0 ? "Right" : "Left") : "";
  const vertical = t > 0 ? (y < 0 ? "Up" : "Down") : "";
  const direction =
    horizontal && vertical ? `${vertical.toLowerCase()}${horizontal}` : (vertical || horizontal).toLowerCase();
  return { direction, pan: p || 1, tilt: t || 1 };
}

export interface ZoomDrive {
  direction: number;
  speed: number;
}

export function zoomFromAxis(z: number, zoomMax: number): ZoomDrive {
  const s = axisSpeed(z, zoomMax);
  if (s === 0) return { direction: 0, speed: 0 };
  return { direction: z > 0 ? 1 : -1, speed: s };
}

function buttonValue(pad: Gamepad, i: number): number {
  const b = pad.buttons[i];
  return b ? b.value : 0;
}

export function layoutOf(pad: Gamepad): ControllerLayout {
  return pad.mapping === "standard" ? "standard" : "joystick";
}

export function readController(pad: Gamepad): ControllerReading {
  const layout = layoutOf(pad);
  const axis = (i: number) => {
    const v = pad.axes[i];
    return typeof v === "number" && Number.isFinite(v) ? v : 0;
  };
  // Standard: right stick up or the right trigger zooms in, the left trigger zooms out.
  const zoom =
    layout === "standard"
      ? clamp(-axis(3) + buttonValue(pad, 7) - buttonValue(pad, 6), -1, 1)
      : pad.axes.length > 2
        ? clamp(axis(2), -1, 1)
        : 0;
  const held = new Set<ButtonAction>();
  for (const [i, action] of layout === "standard" ? standardButtonMap : joystickButtonMap) {
    if (pad.buttons[i]?.pressed) held.add(action);
  }
  return { x: axis(0), y: axis(1), zoom, held, layout };
}

// Poll state -------------------------------------------------------------------------------

interface RunningDrive {
  index: number;
  panTilt: string;
  zoom: string;
}

const STOP_KEY = "stop";
const REST_KEY = "rest";

let controllerDrive: RunningDrive | null = null;
let heldBefore = new Set<ButtonAction>();
let lastMotionSend = Number.NEGATIVE_INFINITY;
let lastLoggedId: string | null = null;

function log(text: string): void {
  invoke("ndi_log", { line: `joystick: ${text}` }).catch(() => {});
}

function stopDrive(): void {
  const drive = controllerDrive;
  if (!drive) return;
  controllerDrive = null;
  const { pan, tilt } = store.desk.speeds;
  if (drive.panTilt !== STOP_KEY) void sendAction(drive.index, "drivePanTilt", { direction: "stop", pan, tilt });
  if (drive.zoom !== REST_KEY) void sendAction(drive.index, "zoomDrive", { direction: 0, speed: 0 });
}

// The enabled channels, or all eight when none is; a selection outside them counts as the
// first.
export function stepSelection(step: number): void {
  const count = store.desk.channels.length;
  let candidates = store.desk.channels.flatMap((c, i) => (c.isEnabled ? [i] : []));
  if (candidates.length === 0) candidates = Array.from({ length: count }, (_, i) => i);
  const p = Math.max(0, candidates.indexOf(store.selected));
  const n = candidates.length;
  void selectChannel(candidates[(((p + step) % n) + n) % n]);
}

function runButton(action: ButtonAction): void {
  const index = store.selected;
  switch (action) {
    case "preset1":
    case "preset2":
    case "preset3":
    case "preset4":
      void sendAction(index, "recallPreset", Number(action.slice(6)));
      break;
    case "previousCamera":
      stepSelection(-1);
      break;
    case "nextCamera":
      stepSelection(1);
      break;
    case "home":
      void sendAction(index, "home");
      break;
    case "focusFar":
      void sendAction(index, "stepFocus", true);
      break;
    case "focusNear":
      void sendAction(index, "stepFocus", false);
      break;
  }
}

function firstController(): Gamepad | null {
  let pads: (Gamepad | null)[] = [];
  try {
    pads = Array.from(navigator.getGamepads());
  } catch {
    return null;
  }
  return pads.find((p): p is Gamepad => !!p && p.connected !== false) ?? null;
}

export function pollController(): void {
  const pad = firstController();
  const name = pad ? controllerName(pad.id) : "";
  if (name !== store.joystick.name) {
    store.joystick.name = name;
    if (pad) {
      log(`connected: ${pad.id} — mapping "${pad.mapping}", ${pad.axes.length} axes, ${pad.buttons.length} buttons`);
    } else {
      log("controller gone");
    }
    render();
  }
  if (!pad || !store.joystick.enabled) {
    stopDrive();
    heldBefore = new Set();
    return;
  }

  const reading = readController(pad);
  if (pad.id !== lastLoggedId) {
    lastLoggedId = pad.id;
    log(`using the ${reading.layout} layout`);
  }

  const selected = store.selected;
  if (!canControl(selected)) {
    stopDrive();
    // Buttons held now must not act when control comes back.
    heldBefore = reading.held;
    return;
  }
  if (controllerDrive && controllerDrive.index !== selected) stopDrive();

  const { pan, tilt, zoom } = store.desk.speeds;
  const pt = panTiltFromAxes(reading.x, reading.y, pan, tilt);
  const z = zoomFromAxis(reading.zoom, zoom);
  const ptKey = pt.direction === "stop" ? STOP_KEY : `${pt.direction}:${pt.pan}:${pt.tilt}`;
  const zoomKey = z.direction === 0 ? REST_KEY : `${z.direction}:${z.speed}`;
  const drive = controllerDrive ?? { index: selected, panTilt: STOP_KEY, zoom: REST_KEY };

  // A change held back by the interval is sent at a later poll: the keys still differ.
  const now = Date.now();
  if (ptKey !== drive.panTilt && (ptKey === STOP_KEY || now - lastMotionSend >= controllerResendMs)) {
    const value = ptKey === STOP_KEY ? { direction: "stop", pan, tilt } : pt;
    void sendAction(selected, "drivePanTilt", value);
    drive.panTilt = ptKey;
    lastMotionSend = now;
  }
  if (zoomKey !== drive.zoom && (zoomKey === REST_KEY || now - lastMotionSend >= controllerResendMs)) {
    void sendAction(selected, "zoomDrive", z);
    drive.zoom = zoomKey;
    lastMotionSend = now;
  }
  controllerDrive = drive.panTilt === STOP_KEY && drive.zoom === REST_KEY ? null : drive;

  for (const action of reading.held) {
    if (!heldBefore.has(action)) runButton(action);
  }
  heldBefore = reading.held;
}

let pollTimer: ReturnType<typeof setInterval> | null = null;

export function startControllerWatch(): void {
  if (typeof navigator === "undefined" || typeof navigator.getGamepads !== "function") {
    log("the Gamepad API is not available in this web view");
    return;
  }
  if (pollTimer !== null) return;
  log("watching for a controller");
  pollTimer = setInterval(pollController, controllerPollMs);
  window.addEventListener("gamepadconnected", pollController);
  window.addEventListener("gamepaddisconnected", pollController);
}

// Stops polling and forgets the poll state without sending anything (tests).
export function resetController(): void {
  if (pollTimer !== null) clearInterval(pollTimer);
  pollTimer = null;
  window.removeEventListener("gamepadconnected", pollController);
  window.removeEventListener("gamepaddisconnected", pollController);
  controllerDrive = null;
  heldBefore = new Set();
  lastMotionSend = Number.NEGATIVE_INFINITY;
  lastLoggedId = null;
}
