// The page's one state store: what the back end knows (desk, channel states, readings,
// tally, MIDI, show, remote control) plus the page's own view preferences. Filled once at
// start by loadAll and kept current by the back end's events.
import { invoke, listen } from "./backend";

export type Json = unknown;
export type ChannelState = Record<string, Json> & { status: string };
export type Desk = Record<string, Json> & { channels: Record<string, Json>[]; viewMode: string };

const CHANNELS = 8;

export function defaultChannelState(): ChannelState {
  return {
    status: "offline",
    statusDetail: "",
    lastError: null,
    exposureAuto: true,
    shutterCode: 30,
    exposureTime: 5,
    iris: 13,
    iso: 100,
    gainRaw: 0,
    backlight: false,
    exposureCompensation: 9,
    flicker: 1,
    wbMode: 0,
    colorTemperature: 5600,
    redGain: 128,
    blueGain: 128,
    rbRed: 18,
    rbBlue: 18,
    focusAuto: true,
    focusPosition: 50,
    brightness: 50,
    contrast: 50,
    saturation: 50,
    sharpness: 50,
    hue: 50,
    imageStyle: 0,
    panDegrees: 0,
    tiltDegrees: 0,
    zoomRatio: 1,
    wbChannel: "",
    gainLabel: "",
    shutterLabel: "",
    awLegacy: false,
    focusLabel: "",
    isRecording: false,
    recordSeconds: 0,
    card: null,
    orientation: 0,
    aiTracking: false,
    trackMode: 0,
    trackSpeed: 2,
    trackPanAuto: true,
    trackPanSpeed: 5,
    trackPitchAuto: true,
    trackPitchSpeed: 5,
    autoZoom: 0,
    onlyMe: false,
    convergingShutter: false,
    supportsDirectShutter: null,
    lastPreset: null,
    diagnostics: {
      feedback: {},
      unsupported: [],
      repliesReceived: 0,
      requestsFailed: 0,
      staleReplies: 0,
      roundTripMs: 0,
      lastReplyAt: null,
      lastReplyHex: "",
    },
  };
}

function defaultDesk(): Desk {
  const channels = [];
  for (let i = 0; i < CHANNELS; i++) {
    channels.push({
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
    });
  }
  return { channels, viewMode: "four", speeds: { pan: 12, tilt: 10, zoom: 4 } };
}

function stored(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export interface UiState {
  audio: Json[];
  link: Json[];
  stream: Json[];
  streamBusy: boolean[];
  streamError: string[];
  desk: Desk;
  states: ChannelState[];
  locked: boolean;
  selected: number;
  page: number;
  tally: { config: Record<string, Json>; snapshot: Record<string, Json> };
  show: { name: string; path: string | null; dirty: boolean };
  control: Record<string, Json>;
  midi: { map: Record<string, Json>; status: Record<string, Json>; catalogue: Json[] };
  detailsHidden: boolean;
  joystick: { enabled: boolean; name: string };
  fitScreen: boolean;
}

export const store: UiState = {
  audio: new Array(CHANNELS).fill(null),
  link: new Array(CHANNELS).fill(null),
  stream: new Array(CHANNELS).fill(null),
  streamBusy: new Array(CHANNELS).fill(false),
  streamError: new Array(CHANNELS).fill(""),
  desk: defaultDesk(),
  states: Array.from({ length: CHANNELS }, defaultChannelState),
  locked: false,
  selected: 0,
  page: 0,
  tally: {
    config: { kind: "none", host: "", port: 8099, password: "" },
    snapshot: { status: "Off", states: {}, discoveredTarvo: [] },
  },
  show: { name: "Untitled", path: null, dirty: false },
  control: { listening: false, port: 9110, clients: 0, error: null, addresses: [] },
  midi: { map: { bindings: {} }, status: { sources: [], learningFor: null, lastReceived: null }, catalogue: [] },
  detailsHidden: stored("kelmar.detailsHidden") === "1",
  joystick: { enabled: stored("kelmar.joystick") !== "0", name: "" },
  fitScreen: stored("kelmar.fitScreen") === "1",
};

// Render scheme: a call with an index says only that channel changed.
type RenderListener = (index?: number) => void;
const renderListeners: RenderListener[] = [];
export function onRender(fn: RenderListener): void {
  renderListeners.push(fn);
}
export function offRender(fn: RenderListener): void {
  const i = renderListeners.indexOf(fn);
  if (i >= 0) renderListeners.splice(i, 1);
}
export function render(index?: number): void {
  for (const fn of [...renderListeners]) fn(index);
}

type MidiLearned = (slot: number, binding: Json) => void;
const midiLearned: MidiLearned[] = [];
export function onMidiLearned(fn: MidiLearned): () => void {
  midiLearned.push(fn);
  return () => {
    const i = midiLearned.indexOf(fn);
    if (i >= 0) midiLearned.splice(i, 1);
  };
}
export function notifyMidiLearned(slot: number, binding: Json): void {
  for (const fn of [...midiLearned]) fn(slot, binding);
}

export function channelsPerPage(): number {
  return store.desk.viewMode === "four" ? 4 : 8;
}
export function pageCount(): number {
  return Math.max(1, CHANNELS / channelsPerPage());
}

// Nine loading commands, one after the other; the first rejection ends the sequence and
// what was already loaded stays.
export async function loadAll(): Promise<void> {
  store.desk = await invoke<Desk>("get_desk");
  const states = await invoke<ChannelState[]>("snapshot_all");
  states.forEach((s, i) => {
    if (i < CHANNELS) store.states[i] = s;
  });
  store.tally = await invoke("get_tally");
  store.midi = await invoke("get_midi");
  store.show = await invoke("show_state");
  store.control = await invoke("control_status");
  store.audio = await invoke("audio_all");
  store.stream = await invoke("stream_all");
  store.link = await invoke("link_all");
}

export async function reloadAll(): Promise<void> {
  await loadAll();
  render();
}

// What the page does with a menu item; the main panel installs its own.
let menuRunner: (id: string) => void = (id) => console.info("menu", id);
export function setMenuRunner(fn: (id: string) => void): void {
  menuRunner = fn;
}
let recordAlert: (index: number) => void = (index) => console.warn("recording stopped unexpectedly", index);
export function setRecordAlert(fn: (index: number) => void): void {
  recordAlert = fn;
}
let showError: (text: string) => void = (text) => console.error("show", text);
export function setShowErrorHandler(fn: (text: string) => void): void {
  showError = fn;
}
let cameraStateLoaded: () => void = () => {};
export function setCameraStateLoadedHandler(fn: () => void): void {
  cameraStateLoaded = fn;
}

type Reading = { index: number } & Record<string, Json>;

// The main panel's event handlers, registered in this order; a failed registration
// leaves the rest unregistered.
export async function registerEventHandlers(): Promise<void> {
  try {
    await listen<string>("menu", (id) => menuRunner(id));
    await listen<UiState["show"]>("show-state", (s) => {
      store.show = s;
      render();
    });
    await listen("desk-reloaded", () => {
      reloadAll().catch((e) => console.warn("reload", e));
    });
    await listen<boolean>("locked", (locked) => {
      store.locked = locked;
      render();
    });
    await listen<Record<string, Json>>("control-status", (c) => {
      store.control = c;
      render();
    });
    await listen("camera-state-loaded", () => {
      reloadAll()
        .then(() => cameraStateLoaded())
        .catch((e) => console.warn("reload", e));
    });
    await listen<string>("show-error", (text) => showError(text));
    await listen<{ index: number; state: ChannelState }>("channel-state", ({ index, state }) => {
      if (index < 0 || index >= CHANNELS) return;
      store.states[index] = state;
      render(index);
    });
    await listen<Reading>("audio-state", (r) => {
      store.audio[r.index] = r.audio;
      render(r.index);
    });
    await listen<Reading>("stream-state", (r) => {
      store.stream[r.index] = r.stream;
      render(r.index);
    });
    await listen<Reading>("link-state", (r) => {
      store.link[r.index] = r.link;
      render(r.index);
    });
    await listen<number>("recording-stopped-unexpectedly", (index) => recordAlert(index));
    await listen<Record<string, Json>>("tally", (snapshot) => {
      store.tally.snapshot = snapshot;
      render();
    });
    await listen<Record<string, Json>>("midi-status", (status) => {
      store.midi.status = status;
      render();
    });
    await listen<{ slot: number; binding: Json }>("midi-learned", ({ slot, binding }) => notifyMidiLearned(slot, binding));
    await listen<number>("selected", (index) => {
      store.selected = index;
      store.page = Math.floor(index / channelsPerPage());
      render();
    });
  } catch (e) {
    console.warn("event registration", e);
  }
}
