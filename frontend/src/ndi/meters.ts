// The cameras' NDI audio levels as the page keeps them (the store's levels slice), fed by the
// "ndi-levels" event and by the level messages of the NDI view's binary channel, and the
// channel strips' audio meters that show them.
import type { MeterLevels } from "../backend/types";
export type { LevelReading, MeterLevels } from "../backend/types";
import { listen } from "../backend/backend";
import { CHANNEL_COUNT, store } from "../desk/state";
import { makeElement } from "../kit/widgets";

export const METER_SILENCE_MS = 1000;
export const PEAK_HOLD_MS = 1200;
export const STRIP_FALL_PER_S = 0.5;
export const STRIP_MAX_STEP_S = 0.25;
export const STRIP_HOT = 0.82;

// The levels slice of the store, by the name the meters know it by.
export const levelStore = store.levels;

export function storeLevels(camera: number, levels: MeterLevels, at = performance.now()): void {
  if (!Number.isInteger(camera) || camera < 0 || camera >= CHANNEL_COUNT) return;
  const f = (b: number) => Math.min(1, Math.max(0, Number(b) / 255));
  levelStore[camera] = {
    channels: levels.channels,
    peak: [f(levels.peak[0]), f(levels.peak[1])],
    rms: [f(levels.rms[0]), f(levels.rms[1])],
    at,
  };
}

// A level message of the binary channel ([9, camera, channels, peak L, peak R, rms L,
// rms R]); false when the bytes are not one.
export function storeLevelMessage(bytes: ArrayLike<number>, at = performance.now()): boolean {
  if (bytes.length < 7 || bytes[0] !== 9) return false;
  storeLevels(bytes[1], { channels: bytes[2], peak: [bytes[3], bytes[4]], rms: [bytes[5], bytes[6]] }, at);
  return true;
}

let listening = false;

// Listens to "ndi-levels" for the life of the page; a null entry leaves the old reading,
// which goes quiet after a second.
export function listenMeterLevels(): void {
  if (listening) return;
  listening = true;
  void listen("ndi-levels", (payload) => {
    if (!Array.isArray(payload)) return;
    const at = performance.now();
    payload.forEach((levels, camera) => {
      if (levels) storeLevels(camera, levels, at);
    });
  });
}

// The shown state of one lane of a strip meter.
export interface LaneState {
  shown: number;
  held: number;
  holdUntil: number;
}

// One animation step of a lane: the level rises at once and falls at half the scale per
// second; the peak tick holds 1.2 s, then falls at the same rate, never below the level.
export function stepLane(lane: LaneState, rms: number, peak: number, now: number, stepS: number): void {
  lane.shown = rms >= lane.shown ? rms : Math.max(rms, lane.shown - STRIP_FALL_PER_S * stepS);
  if (peak >= lane.held) {
    lane.held = peak;
    lane.holdUntil = now + PEAK_HOLD_MS;
  } else if (now >= lane.holdUntil) {
    lane.held = Math.max(lane.shown, lane.held - STRIP_FALL_PER_S * stepS);
  }
}

interface StripMeter {
  camera: number;
  root: HTMLElement;
  lanes: { fill: HTMLElement; tick: HTMLElement; state: LaneState }[];
  prev: number | null;
}

const meters = new Map<number, StripMeter>();
let loopRunning = false;

// The audio meter of one camera's strip: two lanes (left, right), each a fill and a peak
// tick. A later meter for the same camera replaces this one.
export function stripMeter(camera: number): HTMLElement {
  const root = makeElement("div", "strip-meter");
  root.title = "Audio in this camera's NDI stream";
  const lanes: StripMeter["lanes"] = [];
  for (let i = 0; i < 2; i++) {
    const lane = makeElement("span", "meter-lane");
    const fill = makeElement("span", "meter-fill");
    const tick = makeElement("span", "meter-tick");
    lane.append(fill, tick);
    root.append(lane);
    lanes.push({ fill, tick, state: { shown: 0, held: 0, holdUntil: 0 } });
  }
  meters.set(camera, { camera, root, lanes, prev: null });
  if (!loopRunning && typeof requestAnimationFrame === "function") {
    loopRunning = true;
    const frame = (now: number) => {
      stepStripMeters(now);
      requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  }
  return root;
}

// One animation frame of every registered strip meter.
export function stepStripMeters(now: number): void {
  for (const m of meters.values()) {
    if (!m.root.isConnected) {
      m.prev = null;
      continue;
    }
    const reading = levelStore[m.camera];
    const quiet = !reading || now - reading.at > METER_SILENCE_MS;
    const stepS = m.prev === null ? 0 : Math.min(STRIP_MAX_STEP_S, Math.max(0, (now - m.prev) / 1000));
    m.prev = now;
    m.root.classList.toggle("quiet", quiet);
    m.root.classList.toggle("mono", !quiet && reading!.channels === 1);
    m.lanes.forEach((lane, i) => {
      const rms = quiet ? 0 : reading!.rms[i];
      const peak = quiet ? 0 : reading!.peak[i];
      stepLane(lane.state, rms, peak, now, stepS);
      lane.fill.style.width = `${(lane.state.shown * 100).toFixed(2)}%`;
      lane.fill.classList.toggle("hot", lane.state.shown > STRIP_HOT);
      lane.tick.style.left = `${(lane.state.held * 100).toFixed(2)}%`;
      lane.tick.hidden = lane.state.held <= 0.001;
    });
  }
}

// Forgets every reading and meter (tests).
export function resetMeters(): void {
  levelStore.fill(null);
  meters.clear();
}
