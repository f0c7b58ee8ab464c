// The page's one state store, UiState: what the back end knows (desk, channel states,
// the cameras' audio, stream and link readings, tally, MIDI, the open show, remote
// control) plus three view preferences of the page itself. Filled at start by loadAll
// and kept current by the back end's events (wiring.ts); every panel reads it on each
// render.
import { defaultChannelState } from "./capabilities";
import type {
  CameraAudio,
  CameraStream,
  ChannelConfig,
  ChannelState,
  ControlStatus,
  Desk,
  LinkReading,
  MidiBinding,
  MidiState,
  ShowState,
  TallyReport,
  TallyState,
} from "./types";

export const CHANNEL_COUNT = 8;

// Local storage keys of the view preferences; each holds "1" or "0".
export const STORAGE_DETAILS_HIDDEN = "kelmar.detailsHidden";
export const STORAGE_JOYSTICK = "kelmar.joystick";
export const STORAGE_FIT_SCREEN = "kelmar.fitScreen";

export interface UiState {
  audio: (CameraAudio | null)[];
  link: (LinkReading | null)[];
  stream: (CameraStream | null)[];
  streamBusy: boolean[];
  streamError: string[];
  desk: Desk;
  states: ChannelState[];
  locked: boolean;
  selected: number;
  page: number;
  tally: TallyReport;
  show: ShowState;
  control: ControlStatus;
  midi: MidiState;
  detailsHidden: boolean;
  joystick: { enabled: boolean; name: string };
  fitScreen: boolean;
}

export function defaultChannelConfig(i: number): ChannelConfig {
  return {
    id: i + 1,
    name: `CAM ${i + 1}`,
    host: "",
    port: 52381,
    isEnabled: false,
    recordArmed: false,
    protocolKind: "obsbotTail2",
    viscaTransport: "encapsulatedUDP",
    tallyKey: null,
    midiBinding: null,
    username: "",
    password: "",
    ndiSource: "",
    expRecallEnabled: false,
  };
}

// No presetTrackingDelay, tally, midiMap, control or cameraState: readers take their
// own defaults.
export function defaultDesk(): Desk {
  return {
    channels: Array.from({ length: CHANNEL_COUNT }, (_, i) => defaultChannelConfig(i)),
    viewMode: "four",
    speeds: { pan: 12, tilt: 10, zoom: 4 },
  };
}

export function readStored(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

// A switch is stored as "1" or "0", any other choice as its text.
export function writeStored(key: string, value: boolean | string): void {
  const text = typeof value === "string" ? value : value ? "1" : "0";
  try {
    window.localStorage.setItem(key, text);
  } catch {
    // storage unavailable: the preference lasts for this page only
  }
}

export function initialState(): UiState {
  return {
    audio: new Array(CHANNEL_COUNT).fill(null),
    link: new Array(CHANNEL_COUNT).fill(null),
    stream: new Array(CHANNEL_COUNT).fill(null),
    streamBusy: new Array(CHANNEL_COUNT).fill(false),
    streamError: new Array(CHANNEL_COUNT).fill(""),
    desk: defaultDesk(),
    states: Array.from({ length: CHANNEL_COUNT }, defaultChannelState),
    locked: false,
    selected: 0,
    page: 0,
    tally: {
      config: { kind: "none", host: "", port: 8099, password: "" },
      snapshot: { status: "Off", states: {}, discoveredTarvo: [] },
    },
    show: { name: "Untitled", path: null, dirty: false },
    control: { listening: false, port: 9110, clients: 0, error: null, addresses: [], network: false },
    midi: {
      map: { bindings: {} },
      status: { sources: [], learningFor: null, lastReceived: null },
      catalogue: [],
    },
    detailsHidden: readStored(STORAGE_DETAILS_HIDDEN) === "1",
    joystick: { enabled: readStored(STORAGE_JOYSTICK) !== "0", name: "" },
    fitScreen: readStored(STORAGE_FIT_SCREEN) === "1",
  };
}

// The one store. Its members are replaced, never the object itself, so every module
// holds the same reference.
export const store: UiState = initialState();

// Puts the store back to its initial values (tests).
export function resetState(): void {
  Object.assign(store, initialState());
}

// Render scheme: a call with an index says that only that channel changed.
export type RenderListener = (index?: number) => void;
const renderListeners: RenderListener[] = [];

export function onRender(fn: RenderListener): void {
  renderListeners.push(fn);
}

export function offRender(fn: RenderListener): void {
  const i = renderListeners.indexOf(fn);
  if (i >= 0) renderListeners.splice(i, 1);
}

export function render(index?: number): void {
  for (const fn of [...renderListeners]) {
    if (index === undefined) fn();
    else fn(index);
  }
}

export type MidiLearnedSubscriber = (slot: number, binding: MidiBinding) => void;
const midiLearnedSubscribers: MidiLearnedSubscriber[] = [];

export function onMidiLearned(fn: MidiLearnedSubscriber): () => void {
  midiLearnedSubscribers.push(fn);
  return () => {
    const i = midiLearnedSubscribers.indexOf(fn);
    if (i >= 0) midiLearnedSubscribers.splice(i, 1);
  };
}

export function notifyMidiLearned(slot: number, binding: MidiBinding): void {
  for (const fn of [...midiLearnedSubscribers]) fn(slot, binding);
}

// Helpers that read the store (index = channel index 0..7).

export function tallyOf(index: number): TallyState | null {
  if (store.tally.config.kind === "none") return null;
  const key = store.desk.channels[index]?.tallyKey;
  if (key == null) return null;
  const trimmed = key.trim();
  if (!trimmed) return null;
  // Only the snapshot's own keys: a camera keyed "constructor" or "toString" is off.
  const states = store.tally.snapshot.states;
  return Object.hasOwn(states, trimmed) ? states[trimmed] : "off";
}

export function isOnline(index: number): boolean {
  return store.states[index]?.status === "online";
}

export function canControl(index: number): boolean {
  return isOnline(index) && !store.locked;
}

export function onlineCount(): number {
  return store.states.filter((s) => s.status === "online").length;
}

export function isConfigured(config: ChannelConfig): boolean {
  return config.isEnabled === true && typeof config.host === "string" && config.host.trim() !== "";
}

export function configuredCount(): number {
  return store.desk.channels.filter(isConfigured).length;
}

export function channelsPerPage(mode: string = store.desk.viewMode): number {
  return mode === "four" ? 4 : 8;
}

export function pageCount(mode: string = store.desk.viewMode): number {
  return Math.max(1, CHANNEL_COUNT / channelsPerPage(mode));
}

export function visibleChannels(): number[] {
  const per = channelsPerPage();
  const first = Math.min(store.page, pageCount() - 1) * per;
  return Array.from({ length: per }, (_, i) => first + i);
}

export function nextPage(): void {
  store.page = Math.min(pageCount() - 1, store.page + 1);
  render();
}

export function previousPage(): void {
  store.page = Math.max(0, store.page - 1);
  render();
}

// The record bar's Quick Setup rows: anti-flicker (1 = 50 Hz, 2 = 60 Hz) with a 180°
// shutter for the frame rate. `shutterCode` is a code of the shutter table;
// `katoShutterCode` one of the Kato Vision table, which has no 1/60 or 1/120, so the 30p
// and 60p rows give those cameras 1/50 and 1/100.
export interface QuickSetup {
  label: string;
  flicker: 1 | 2;
  shutterCode: number;
  shutter: string;
  katoShutterCode: number;
}

export const quickSetups: readonly QuickSetup[] = [
  { label: "25p", flicker: 1, shutterCode: 31, shutter: "1/50", katoShutterCode: 9 },
  { label: "30p", flicker: 2, shutterCode: 30, shutter: "1/60", katoShutterCode: 9 },
  { label: "50p", flicker: 1, shutterCode: 28, shutter: "1/100", katoShutterCode: 10 },
  { label: "60p", flicker: 2, shutterCode: 27, shutter: "1/120", katoShutterCode: 10 },
];
