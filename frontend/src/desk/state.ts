// The page's one state store, UiState: what the back end knows (desk, channel states,
// the cameras' audio, stream and link readings, tally, MIDI, the open show, remote
// control) plus three view preferences of the page itself, filled at start by loadAll and
// kept current by the back end's events (wiring.ts); and three slices with their own
// feeds: `kinds`, the camera kinds the back end describes with the desk (capabilities.ts),
// `levels`, the cameras' NDI audio levels (meters.ts), and `recording`, the NDI
// recorder's settings and status (recording.ts).
//
// Who hears of a change: the panels redraw on render() (every panel reads the store on
// each render); the recording slice tells its own subscribers after every change; the
// meters read the levels on every animation frame and need no telling.
import type {
  CameraAudio,
  CameraStream,
  ChannelConfig,
  ChannelState,
  ControlStatus,
  Desk,
  KindFeatures,
  LevelReading,
  LinkReading,
  MidiBinding,
  MidiState,
  RecordFormat,
  RecordingConfig,
  RecordingStatus,
  ShowState,
  TallyReport,
  TallyState,
} from "../backend/types";

export const CHANNEL_COUNT = 8;

// Local storage keys of the view preferences; each holds "1" or "0".
export const STORAGE_DETAILS_HIDDEN = "kelmar.detailsHidden";
export const STORAGE_JOYSTICK = "kelmar.joystick";
export const STORAGE_FIT_SCREEN = "kelmar.fitScreen";

// The NDI recorder as the page knows it: the back end's settings and status, the last
// error text, and the formats it can record here (empty until asked).
export interface RecordingSlice {
  config: RecordingConfig;
  status: RecordingStatus;
  message: string;
  formats: RecordFormat[];
}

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
  // The slices, held in place (their members change, never the slices themselves).
  // Every camera kind as the back end describes it; empty until the desk arrives.
  readonly kinds: KindFeatures[];
  // One camera's latest NDI audio levels per channel, null before any arrived.
  readonly levels: (LevelReading | null)[];
  readonly recording: RecordingSlice;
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

// The state the page shows for a channel until the back end has answered, and keeps when
// it cannot be reached.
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
    kinds: [],
    levels: new Array(CHANNEL_COUNT).fill(null),
    recording: initialRecording(),
  };
}

export function defaultRecordingConfig(): RecordingConfig {
  return {
    format: "ndiPassthrough",
    frameRate: 25,
    splitMinutes: 0,
    folderA: "",
    folderB: "",
    armed: new Array(8).fill(false),
  };
}

export function defaultRecordingStatus(): RecordingStatus {
  return { recording: false, elapsedSecs: 0, activeSlot: "A", freeA: null, freeB: null, channels: [], error: "" };
}

function initialRecording(): RecordingSlice {
  return { config: defaultRecordingConfig(), status: defaultRecordingStatus(), message: "", formats: [] };
}

// The one store. Its members are replaced, never the object itself, so every module
// holds the same reference; the three slices are never replaced either, only their
// members, so a module may keep a slice by its own name (protocolKinds, levelStore,
// recordingStore).
export const store: UiState = initialState();

// Puts the store back to its initial values (tests). The kinds stay: they are the back
// end's description of its cameras, not state of the desk.
export function resetState(): void {
  const { kinds: _kinds, levels, recording, ...rest } = initialState();
  Object.assign(store, rest);
  store.levels.splice(0, store.levels.length, ...levels);
  Object.assign(store.recording, recording);
}

// A desk from the back end; the kinds it carries replace the store's.
export function takeDesk(desk: Desk): void {
  store.desk = desk;
  if (Array.isArray(desk.kinds)) store.kinds.splice(0, store.kinds.length, ...desk.kinds);
}

// The recording slice's subscribers, told after every change to it; one that throws is
// logged and the rest are still told.
const recordingSubscribers: (() => void)[] = [];

export function onRecordingChange(fn: () => void): void {
  recordingSubscribers.push(fn);
}

export function notifyRecording(): void {
  for (const fn of recordingSubscribers) {
    try {
      fn();
    } catch (e) {
      console.error("recording subscriber", e);
    }
  }
}

// For tests: the recording slice as before the first load, without subscribers.
export function resetRecordingStore(): void {
  Object.assign(store.recording, initialRecording());
  recordingSubscribers.length = 0;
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

// NDI recording runs and records this camera: its output settings are left alone. While
// recording, the status marks exactly the cameras recorded (an armed camera whose channel
// is disabled is not).
export function isNdiRecorded(index: number): boolean {
  return store.recording.status.recording && store.recording.status.channels[index]?.armed === true;
}
