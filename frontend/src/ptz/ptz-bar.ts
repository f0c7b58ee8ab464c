// The PTZ bar: drives the selected camera from the arrow pad, the drag joystick, the
// keyboard's arrow keys, the zoom buttons and the mouse wheel over the NDI pictures; the
// rack-wide speeds; presets 1..16, Home and the exposure-recall switch; the preset
// tracking delay; and readouts of the selected camera.
//
// Every motion is a drive while a control is held and a stop when it is let go. A camera
// that misses the stop keeps moving, so each release sends the stop twice, 150 ms apart,
// to the camera that was driven, even when the selection has moved meanwhile. Only the
// wheel zoom ends by itself (160 ms after the last wheel event); every other motion runs
// until its stop.
import {
  altKeyName,
  capabilitiesOf,
  currentTrackingDelay,
  presetTrackingDelayRange,
  shutterLabelOf,
  speedRanges,
} from "../desk/capabilities";
import { confirmDialog } from "../services/dialogs";
import { canControl, store } from "../desk/state";
import type { Speeds } from "../backend/types";
import {
  consoleButton,
  fixedWidth,
  holdButton,
  iconButton,
  joystickPad,
  labeledSlider,
  makeColumn,
  makeElement,
  makeRow,
  readout,
  sectionCaption,
  setText,
  type Direction,
  type Updaters,
} from "../kit/widgets";
import { errorText, sendAction, setExpRecall, setPresetTrackingDelay, setSpeed } from "../desk/wiring";
import { pad2 } from "../kit/format";
import { captionFit } from "../desk/captions";

export const STOP_REPEAT_MS = 150;
export const WHEEL_SPEED_DIVISOR = 10;
export const WHEEL_LINE_UNITS = 16;
export const WHEEL_PAGE_UNITS = 100;
export const WHEEL_RESEND_MS = 120;
export const WHEEL_STOP_MS = 160;

export function ptzAvailable(index: number): boolean {
  return canControl(index) && capabilitiesOf(index).panTilt;
}

// Transient drive state: lives only between a press and its release.
let drivenChannel = -1;
let lastJoystickKey: string | null = null;
const heldArrows = new Set<Direction>();
let keyDirection: Direction | null = null;
let zoomChannel = -1;
const wheel = {
  channel: -1,
  direction: 0,
  speed: 0,
  sentAt: 0,
  timer: null as ReturnType<typeof setTimeout> | null,
};
// The pad's arrow buttons by direction, for the pressed look of a key drive.
const padButtons = new Map<Direction, HTMLButtonElement>();

function speeds(): Speeds {
  return store.desk.speeds;
}

// Pan and tilt -----------------------------------------------------------------------------

function sendStop(index: number): void {
  void sendAction(index, "drivePanTilt", { direction: "stop", pan: speeds().pan, tilt: speeds().tilt });
}

// The stop at once and again 150 ms later (the speeds are read at each send).
function stopTwice(index: number): void {
  sendStop(index);
  setTimeout(() => sendStop(index), STOP_REPEAT_MS);
}

// A camera still driven from before a change of selection gets its stops before the
// selected one moves: otherwise the next release would stop only the selected camera.
function stopOtherDriven(): boolean {
  if (drivenChannel < 0 || drivenChannel === store.selected) return false;
  releaseDrive();
  return true;
}

export function pressDirection(direction: Direction): void {
  stopOtherDriven();
  drivenChannel = store.selected;
  void sendAction(drivenChannel, "drivePanTilt", { direction, pan: speeds().pan, tilt: speeds().tilt });
}

// However a hold ends: the camera that was driven, or the selected one when none was.
export function releaseDrive(): void {
  const target = drivenChannel >= 0 ? drivenChannel : store.selected;
  drivenChannel = -1;
  stopTwice(target);
}

// A joystick reading: only a change of direction or of a whole speed step sends anything.
export function joystickDrive(direction: Direction, magnitude: number): void {
  const pan = Math.round(magnitude * speeds().pan);
  const tilt = Math.round(magnitude * speeds().tilt);
  const key = direction === "stop" ? "stop" : `${direction}:${pan}:${tilt}`;
  if (key === lastJoystickKey) return;
  lastJoystickKey = key;
  if (direction === "stop") {
    releaseDrive();
    return;
  }
  if (drivenChannel < 0) drivenChannel = store.selected;
  void sendAction(drivenChannel, "drivePanTilt", { direction, pan: Math.max(1, pan), tilt: Math.max(1, tilt) });
}

// Arrow keys ----------------------------------------------------------------------------------

const arrowKeys: Readonly<Record<string, Direction>> = {
  ArrowUp: "up",
  ArrowDown: "down",
  ArrowLeft: "left",
  ArrowRight: "right",
};

export function combinedDirection(held: ReadonlySet<Direction>): Direction | null {
  const up = held.has("up");
  const down = held.has("down");
  const left = held.has("left");
  const right = held.has("right");
  const vertical = up !== down ? (up ? "up" : "down") : null;
  const horizontal = left !== right ? (left ? "Left" : "Right") : null;
  if (vertical && horizontal) return `${vertical}${horizontal}` as Direction;
  if (vertical) return vertical;
  if (horizontal) return horizontal.toLowerCase() as Direction;
  return null;
}

function showKeyPressed(previous: Direction | null, next: Direction | null): void {
  if (previous) padButtons.get(previous)?.classList.remove("pressed");
  if (next) padButtons.get(next)?.classList.add("pressed");
}

function applyKeyDirection(): void {
  const next = combinedDirection(heldArrows);
  if (next === keyDirection) return;
  const stopped = stopOtherDriven();
  const previous = keyDirection;
  keyDirection = next;
  // The camera that was driven has just had its stops; none other was moving.
  if (next === null) {
    if (!stopped) releaseDrive();
  } else {
    pressDirection(next);
  }
  showKeyPressed(previous, next);
}

// Lets go of every arrow key (focus lost, page hidden, drive no longer possible).
export function releaseKeys(): void {
  if (heldArrows.size === 0 && keyDirection === null) return;
  heldArrows.clear();
  applyKeyDirection();
}

function isTyping(target: EventTarget | null): boolean {
  const el = target instanceof Element ? target : null;
  const focus = document.activeElement;
  for (const e of [el, focus]) {
    if (!e) continue;
    if (e instanceof HTMLInputElement || e instanceof HTMLTextAreaElement || e instanceof HTMLSelectElement) return true;
    if (e instanceof HTMLElement && e.isContentEditable) return true;
  }
  return false;
}

function modalOpen(): boolean {
  return document.querySelector(".modal-overlay") !== null;
}

function onKeyDown(e: KeyboardEvent): void {
  const direction = arrowKeys[e.key];
  if (!direction) return;
  if (e.ctrlKey || e.metaKey || e.altKey || e.shiftKey) return;
  if (isTyping(e.target) || modalOpen() || !ptzAvailable(store.selected)) return;
  e.preventDefault();
  if (e.repeat || heldArrows.has(direction)) return;
  heldArrows.add(direction);
  applyKeyDirection();
}

function onKeyUp(e: KeyboardEvent): void {
  const direction = arrowKeys[e.key];
  if (!direction || !heldArrows.has(direction)) return;
  heldArrows.delete(direction);
  applyKeyDirection();
}

// Zoom ------------------------------------------------------------------------------------------

function sendZoomStop(index: number): void {
  void sendAction(index, "zoomDrive", { direction: 0, speed: 0 });
}

function zoomStopTwice(index: number): void {
  sendZoomStop(index);
  setTimeout(() => sendZoomStop(index), STOP_REPEAT_MS);
}

export function pressZoom(direction: number): void {
  zoomChannel = store.selected;
  void sendAction(zoomChannel, "zoomDrive", { direction, speed: speeds().zoom });
}

export function releaseZoom(): void {
  const target = zoomChannel >= 0 ? zoomChannel : store.selected;
  zoomChannel = -1;
  zoomStopTwice(target);
}

// The wheel over the NDI pictures: a grid thumbnail zooms its camera, the big picture the
// selected one. Anywhere else the wheel scrolls as usual.
function wheelTarget(e: WheelEvent): number | null {
  const el = e.target instanceof Element ? e.target : null;
  const thumb = el?.closest(".ndi-thumbs.grid .ndi-thumb[data-camera]");
  if (thumb instanceof HTMLElement) {
    const camera = Number(thumb.dataset.camera);
    return Number.isInteger(camera) && camera >= 0 && camera < store.desk.channels.length ? camera : null;
  }
  if (el?.closest(".ndi-stage")) return store.selected;
  return null;
}

export function wheelAmount(e: Pick<WheelEvent, "deltaY" | "deltaMode">): number {
  if (e.deltaMode === 1) return e.deltaY * WHEEL_LINE_UNITS;
  if (e.deltaMode === 2) return e.deltaY * WHEEL_PAGE_UNITS;
  return e.deltaY;
}

export function wheelSpeed(amount: number, zoomMax: number): number {
  return Math.min(Math.max(1, zoomMax), Math.max(1, Math.ceil(Math.abs(amount) / WHEEL_SPEED_DIVISOR)));
}

export function stopWheel(): void {
  if (wheel.timer !== null) clearTimeout(wheel.timer);
  wheel.timer = null;
  if (wheel.channel < 0) return;
  const target = wheel.channel;
  wheel.channel = -1;
  wheel.direction = 0;
  wheel.speed = 0;
  zoomStopTwice(target);
}

function onWheel(e: WheelEvent): void {
  if (e.ctrlKey || e.metaKey || e.altKey || e.deltaY === 0) return;
  if (modalOpen()) return;
  const camera = wheelTarget(e);
  if (camera === null || !canControl(camera)) return;
  e.preventDefault();
  const amount = wheelAmount(e);
  const direction = amount < 0 ? 1 : -1;
  const speed = wheelSpeed(amount, speeds().zoom);
  if (wheel.channel >= 0 && wheel.channel !== camera) stopWheel();
  const now = Date.now();
  if (
    wheel.channel < 0 ||
    direction !== wheel.direction ||
    (speed !== wheel.speed && now - wheel.sentAt > WHEEL_RESEND_MS)
  ) {
    wheel.channel = camera;
    wheel.direction = direction;
    wheel.speed = speed;
    wheel.sentAt = now;
    void sendAction(camera, "zoomDrive", { direction, speed });
  }
  if (wheel.timer !== null) clearTimeout(wheel.timer);
  wheel.timer = setTimeout(stopWheel, WHEEL_STOP_MS);
}

// Presets ---------------------------------------------------------------------------------------

export function deletePresetText(index: number, n: number): string {
  const channel = store.desk.channels[index];
  const stored = channel?.presetStored?.includes(n) === true;
  const what = stored ? "Its saved position and what Kelmar stored with it (tracking, focus, exposure)" : "Its saved position";
  return `Delete preset ${n} on ${channel?.name ?? ""}? ${what} will be removed. This cannot be undone.`;
}

// The target is the channel selected at the click, whatever is selected when the operator
// answers.
export async function deletePresetFlow(n: number): Promise<void> {
  const index = store.selected;
  const ok = await confirmDialog(deletePresetText(index, n), {
    title: "Delete Preset",
    kind: "warning",
    okLabel: "Delete",
    cancelLabel: "Cancel",
    danger: true,
  });
  if (ok) void sendAction(index, "clearPreset", n);
}

export function presetClick(n: number, e: Pick<MouseEvent, "shiftKey" | "altKey">): void {
  if (e.shiftKey) void deletePresetFlow(n);
  else if (e.altKey) void sendAction(store.selected, "storePreset", n);
  else void sendAction(store.selected, "recallPreset", n);
}

function presetButton(updaters: Updaters, n: number): HTMLButtonElement {
  const channel = () => store.desk.channels[store.selected];
  return fixedWidth(
    consoleButton(updaters, {
      name: String(n),
      tint: () => (channel()?.presetTracking?.[String(n)] === true ? "var(--auto-amber)" : "var(--accent)"),
      active: () => channel()?.presetStored?.includes(n) === true,
      justTriggered: () => store.states[store.selected]?.lastPreset === n,
      enabled: () => ptzAvailable(store.selected),
      onClick: (e) => presetClick(n, e),
    }),
    34,
  );
}

// Readouts -------------------------------------------------------------------------------------

export function isoText(index: number): string {
  const s = store.states[index];
  return s.gainLabel ? s.gainLabel : String(s.iso);
}

export function shutterText(index: number): string {
  const s = store.states[index];
  return s.shutterLabel ? s.shutterLabel : shutterLabelOf(index, s.shutterCode);
}

// The bar ---------------------------------------------------------------------------------------

const padLayout: readonly (readonly (readonly [string, Direction] | null)[])[] = [
  [["↖", "upLeft"], ["↑", "up"], ["↗", "upRight"]],
  [["←", "left"], null, ["→", "right"]],
  [["↙", "downLeft"], ["↓", "down"], ["↘", "downRight"]],
];

let listening = false;

function installWindowListeners(): void {
  if (listening) return;
  listening = true;
  window.addEventListener("keydown", onKeyDown, true);
  window.addEventListener("keyup", onKeyUp, true);
  // Without the capture phase only the window's own blur arrives here.
  window.addEventListener("blur", () => releaseKeys());
  document.addEventListener("visibilitychange", () => releaseKeys());
  window.addEventListener("wheel", onWheel, { capture: true, passive: false });
  window.addEventListener("blur", () => stopWheel());
}

const available = () => ptzAvailable(store.selected);
const selected = () => store.selected;

function selectedCamera(updaters: Updaters): HTMLElement {
  const name = makeElement("div", "selected-name");
  const updateName = () => {
    setText(name, `${pad2(selected() + 1)}  ${store.desk.channels[selected()]?.name ?? ""}`);
  };
  updateName();
  updaters.push(updateName);
  return makeColumn("bar-group selected-block", [sectionCaption("Selected"), name]);
}

// Eight hold buttons around the joystick.
function directionPad(updaters: Updaters): HTMLElement {
  padButtons.clear();
  return makeColumn(
    "pad-grid",
    padLayout.map((row) =>
      makeRow(
        "pad-row",
        row.map((cell) => {
          if (!cell) {
            return joystickPad(updaters, {
              enabled: available,
              onDrive: joystickDrive,
              onRelease: () => {},
            });
          }
          const [label, direction] = cell;
          const b = holdButton(updaters, {
            name: label,
            className: "pad",
            enabled: available,
            onPress: () => pressDirection(direction),
            onRelease: releaseDrive,
          });
          b.dataset.direction = direction;
          padButtons.set(direction, b);
          return b;
        }),
      ),
    ),
  );
}

function zoomButtons(updaters: Updaters): HTMLElement {
  const canZoom = () => canControl(selected());
  return makeColumn("bar-group zoom-group", [
    sectionCaption("Zoom"),
    makeRow("zoom-row", [
      holdButton(updaters, {
        name: "− Wide",
        className: "zoom-wide",
        enabled: canZoom,
        onPress: () => pressZoom(-1),
        onRelease: releaseZoom,
      }),
      holdButton(updaters, {
        name: "+ Tele",
        className: "zoom-tele",
        enabled: canZoom,
        onPress: () => pressZoom(1),
        onRelease: releaseZoom,
      }),
    ]),
  ]);
}

// Always usable, also while locked.
function speedSliders(updaters: Updaters): HTMLElement {
  const speedSlider = (axis: keyof Speeds, caption: string, tint: string) =>
    labeledSlider(updaters, {
      name: `${caption} Speed · all`,
      valueText: () => String(speeds()[axis]),
      min: speedRanges[axis].min,
      max: speedRanges[axis].max,
      tint,
      value: () => speeds()[axis],
      onChange: (v) => setSpeed(axis, v),
      onGesture: (dragging) => {
        if (!dragging && canControl(selected())) void sendAction(selected(), "confirmPtzSpeed");
      },
    });
  return makeColumn("speed-column", [
    speedSlider("pan", "Pan", "var(--brand-purple)"),
    speedSlider("tilt", "Tilt", "var(--brand-purple)"),
    speedSlider("zoom", "Zoom", "var(--brand-teal)"),
  ]);
}

function expRecallButton(updaters: Updaters): HTMLElement {
  const exp = fixedWidth(
    consoleButton(updaters, {
      name: () => (store.desk.channels[selected()]?.expRecallEnabled ? "Exp On" : "Exp Off"),
      title: "Also restore this preset's saved exposure (shutter, ISO, exposure comp, backlight, flicker) on recall",
      tint: "var(--auto-amber)",
      active: () => store.desk.channels[selected()]?.expRecallEnabled === true,
      enabled: () => canControl(selected()),
      onClick: () => {
        const index = selected();
        const on = store.desk.channels[index]?.expRecallEnabled === true;
        setExpRecall(index, !on).catch((e) => console.warn("set_exp_recall", errorText(e)));
      },
    }),
    58,
  );
  exp.classList.add("exp-button");
  return exp;
}

function homeButton(updaters: Updaters): HTMLElement {
  const home = fixedWidth(
    consoleButton(updaters, { name: "Home", enabled: available, onClick: () => void sendAction(selected(), "home") }),
    58,
  );
  home.classList.add("home-button");
  return home;
}

// Presets 1-8 over Exp, then 9-16 and Home.
function presetGrid(updaters: Updaters): HTMLElement {
  const presetRange = (from: number, to: number) =>
    Array.from({ length: to - from + 1 }, (_, i) => presetButton(updaters, from + i));
  const firstRow = presetRange(1, 8);
  const exp = expRecallButton(updaters);
  const secondRow = presetRange(9, 16);
  const home = homeButton(updaters);
  return makeColumn("bar-group", [
    captionFit(updaters, `Presets — click recalls, ${altKeyName()}+click stores, Shift+click deletes`, "Presets"),
    makeColumn("preset-grid", [
      makeRow("mode-row", firstRow),
      makeRow("mode-row", [makeElement("span", "grow"), exp]),
      makeRow("mode-row", [...secondRow, home]),
    ]),
  ]);
}

function trackDelay(updaters: Updaters): HTMLElement {
  const step = presetTrackingDelayRange.step;
  const delayValue = makeElement("span", "delay-value");
  const updateDelay = () => {
    setText(delayValue, `${currentTrackingDelay().toFixed(2)}s`);
  };
  updateDelay();
  updaters.push(updateDelay);
  return makeColumn("bar-group", [
    captionFit(updaters, "Track Delay — after a preset recall", "Track Delay"),
    makeRow("mode-row delay-row", [
      iconButton(updaters, {
        name: "−",
        enabled: () => currentTrackingDelay() > presetTrackingDelayRange.min,
        onClick: () => void setPresetTrackingDelay(currentTrackingDelay() - step),
      }),
      delayValue,
      iconButton(updaters, {
        name: "+",
        enabled: () => currentTrackingDelay() < presetTrackingDelayRange.max,
        onClick: () => void setPresetTrackingDelay(currentTrackingDelay() + step),
      }),
    ]),
  ]);
}

function selectedReadouts(updaters: Updaters): HTMLElement {
  const state = () => store.states[selected()];
  const cell = (name: string, width: number, text: () => string) => readout(updaters, { name, text, width, fontSize: 11 });
  return makeRow("readouts", [
    cell("Pan", 56, () => `${state().panDegrees.toFixed(1)}°`),
    cell("Tilt", 56, () => `${state().tiltDegrees.toFixed(1)}°`),
    cell("Zoom", 56, () => `${state().zoomRatio.toFixed(1)}×`),
    cell("ISO", 56, () => isoText(selected())),
    cell("Shutter", 60, () => shutterText(selected())),
    cell("Temp", 60, () => `${state().colorTemperature}K`),
  ]);
}

export function buildPtzBar(updaters: Updaters): HTMLElement {
  const parts = [
    selectedCamera(updaters),
    directionPad(updaters),
    zoomButtons(updaters),
    speedSliders(updaters),
    presetGrid(updaters),
    trackDelay(updaters),
    makeElement("span", "grow"),
    selectedReadouts(updaters),
  ];
  // A key drive ends when the selected camera can no longer be driven.
  updaters.push(() => {
    if (keyDirection !== null && !available()) releaseKeys();
  });
  installWindowListeners();
  return makeRow("bottom-bar ptz-bar", parts);
}

// Forgets every drive without sending anything (tests).
export function resetPtzBar(): void {
  drivenChannel = -1;
  lastJoystickKey = null;
  heldArrows.clear();
  keyDirection = null;
  zoomChannel = -1;
  if (wheel.timer !== null) clearTimeout(wheel.timer);
  Object.assign(wheel, { channel: -1, direction: 0, speed: 0, sentAt: 0, timer: null });
}
