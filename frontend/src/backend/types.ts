// The records the page receives from the back end and sends back to it, as JSON. The page
// stores them as they arrive and does not check them. This file imports nothing: every
// other module may import it.

export type ProtocolKind =
  | "obsbotTail2"
  | "genericVisca"
  | "panasonicAW"
  | "katoVision"
  | "onvif"
  | "obsbotTailAir"
  | "panasonicHcRop";

export type ViscaTransport = "encapsulatedUDP" | "rawTCP" | "rawUDP";

export type ViewMode = "four" | "eight" | "ndi" | "ndiGrid1" | "ndiGrid2";

export interface MidiBinding {
  kind: "note" | "controlChange";
  channel: number;
  number: number;
}

export interface PresetExposure {
  exposureAuto: boolean;
  shutterCode: number;
  iso: number;
  exposureCompensation: number;
  backlight: boolean;
  flicker: number;
}

export interface PresetAdvancedTracking {
  onlyMe: boolean;
  trackMode: number;
  trackSpeed: number;
  autoZoom: number;
}

export interface ChannelConfig {
  id: number;
  name: string;
  host: string;
  port: number;
  isEnabled: boolean;
  recordArmed: boolean;
  protocolKind: ProtocolKind;
  viscaTransport: ViscaTransport;
  username: string;
  password: string;
  ndiSource: string;
  tallyKey: string | null;
  midiBinding: MidiBinding | null;
  presetTracking?: Record<string, boolean>;
  presetFocus?: Record<string, number>;
  presetAdvancedTracking?: Record<string, PresetAdvancedTracking>;
  presetStored?: number[];
  presetExposure?: Record<string, PresetExposure>;
  expRecallEnabled: boolean;
}

export interface Speeds {
  pan: number;
  tilt: number;
  zoom: number;
}

export type TallyKind = "none" | "tarvo" | "vMix" | "obs" | "atem";

export interface TallyConfig {
  kind: TallyKind;
  host: string;
  port: number;
  password: string;
}

export type TallyState = "off" | "preview" | "program";

export interface TallySnapshot {
  status: string;
  states: Record<string, TallyState>;
  discoveredTarvo: string[];
}

export interface MidiControlMap {
  bindings: Record<string, MidiBinding>;
}

export interface MidiStatus {
  sources: string[];
  learningFor: number | null;
  lastReceived: string | null;
}

export interface MidiCatalogueEntry {
  key: string;
  label: string;
  group: string;
  hint: string;
}

export interface ControlConfig {
  port: number;
  enabled: boolean;
  // Open to other computers; off keeps the server on this computer only.
  network?: boolean;
}

export interface ControlStatus {
  listening: boolean;
  port: number;
  clients: number;
  error: string | null;
  addresses: string[];
  network: boolean;
}

export interface CameraSettings {
  exposureAuto: boolean;
  shutterCode: number;
  iso: number;
  exposureCompensation: number;
  backlight: boolean;
  flicker: number;
  wbMode: number;
  colorTemperature: number;
  redGain: number;
  blueGain: number;
  rbRed: number;
  rbBlue: number;
  focusAuto: boolean;
  focusPosition: number;
  imageStyle: number;
  brightness: number;
  contrast: number;
  saturation: number;
  sharpness: number;
  hue: number;
}

export interface StoredCamera {
  id: number;
  name: string;
  settings: CameraSettings;
}

export interface CameraState {
  takenAt: string;
  cameras: StoredCamera[];
}

export interface Range {
  min: number;
  max: number;
}
export interface NeutralRange extends Range {
  neutral: number;
}

// The controls a camera kind offers on the page.
export interface Capabilities {
  aiTracking: boolean;
  advancedAiTracking: boolean;
  cameraAudio: boolean;
  record: boolean;
  colorTemperature: boolean;
  chroma: boolean;
  saturationHue: boolean;
  saturation: boolean;
  imaging: boolean;
  iris: boolean;
  paintExtras: boolean;
  tailAirTracking: boolean;
  wbModes: boolean;
  pedestal: boolean;
  absoluteZoom: boolean;
  absoluteFocus: boolean;
  panTilt: boolean;
  absoluteExposure: boolean;
}

// One camera kind as the back end describes it, from its kind table. A control is offered
// (true), not (false), or only while the channel's state reports awLegacy ("legacy").
export interface KindFeatures {
  kind: ProtocolKind;
  label: string;
  // The port a new camera of the kind starts with.
  port: number;
  // Offers the choice of VISCA transport (whose port then counts instead).
  viscaTransport: boolean;
  controls: Record<keyof Capabilities, boolean | "legacy">;
  // null: the kind's iris is left alone.
  iris: Range | null;
  // The iris's lowest value is its widest opening.
  irisInverted: boolean;
  rbGain: NeutralRange;
  // Has a red/blue white-balance mode.
  redBlueGain: boolean;
  pedestal: Range;
  // Counts shutter codes in the slow-shutter table.
  slowShutter: boolean;
}

export interface Desk {
  channels: ChannelConfig[];
  viewMode: ViewMode | string;
  speeds: Speeds;
  tally?: TallyConfig;
  midiMap?: MidiControlMap;
  control?: ControlConfig;
  cameraState?: CameraState | null;
  presetTrackingDelay?: number;
  // Every camera kind, in the order of the Settings dialog's menu: sent by the back end
  // with the desk, never sent back.
  kinds?: KindFeatures[];
}

export interface ShowState {
  name: string;
  path: string | null;
  dirty: boolean;
}

export type ChannelStatus = "offline" | "connecting" | "online" | "failed";

export interface ChannelDiagnostics {
  feedback: Record<string, string>;
  unsupported: string[];
  repliesReceived: number;
  requestsFailed: number;
  staleReplies: number;
  roundTripMs: number;
  lastReplyAt: number | null;
  lastReplyHex: string;
}

export interface CardInfo {
  present: boolean;
  secondsLeft: number;
}

export interface ChannelState {
  status: ChannelStatus;
  statusDetail: string;
  lastError: string | null;
  exposureAuto: boolean;
  shutterCode: number;
  exposureTime: number;
  iris: number;
  iso: number;
  gainRaw: number;
  backlight: boolean;
  exposureCompensation: number;
  flicker: number;
  wbMode: number;
  colorTemperature: number;
  redGain: number;
  blueGain: number;
  rbRed: number;
  rbBlue: number;
  focusAuto: boolean;
  focusPosition: number;
  brightness: number;
  contrast: number;
  saturation: number;
  sharpness: number;
  hue: number;
  imageStyle: number;
  panDegrees: number;
  tiltDegrees: number;
  zoomRatio: number;
  wbChannel: string;
  gainLabel: string;
  shutterLabel: string;
  awLegacy: boolean;
  focusLabel: string;
  isRecording: boolean;
  recordSeconds: number;
  card: CardInfo | null;
  orientation: number;
  aiTracking: boolean;
  trackMode: number;
  trackSpeed: number;
  trackPanAuto: boolean;
  trackPanSpeed: number;
  trackPitchAuto: boolean;
  trackPitchSpeed: number;
  autoZoom: number;
  onlyMe: boolean;
  convergingShutter: boolean;
  supportsDirectShutter: boolean | null;
  lastPreset: number | null;
  diagnostics: ChannelDiagnostics;
}

export interface CameraAudio {
  volume: number;
  mute: boolean;
  agc: boolean;
  noiseReduction: boolean;
  noiseLevel: string;
  source: string;
}

export type AudioChange =
  | { type: "volume"; value: number }
  | { type: "mute"; on: boolean }
  | { type: "agc"; on: boolean }
  | { type: "noise"; on: boolean; level: string }
  | { type: "source"; source: string };

export interface CameraStream {
  output: string;
  height: number;
  fps: number;
  resolution?: string;
  recordHeight?: number;
  recordEncoder?: string;
  recordBitrate?: number;
  recordMaxBitrate?: number;
  [key: string]: unknown;
}

// A stream-output change; its kinds and fields are the back end's (tagged by "type").
export type StreamChange = { type: string; [key: string]: unknown };

export interface LinkReading {
  [key: string]: unknown;
}

export interface DiscoveryMatch {
  kind: ProtocolKind;
  port: number;
  viscaTransport: ViscaTransport;
  detail: string;
}

export interface DiscoveredCamera {
  host: string;
  name: string;
  matches: DiscoveryMatch[];
}

export interface DiscoveryReport {
  found: DiscoveredCamera[];
  scanned: number;
  networks: string[];
}

export interface NdiSource {
  name: string;
  url: string | null;
}

// zoomDrive / focusDrive: the sign of `direction` gives tele/far (+) or wide/near (−), 0
// stops.
export interface AxisDrive {
  direction: number;
  speed: number;
}

// drivePanTilt: a direction name ("stop", or any text that is not one, means no motion)
// with the pan and tilt speeds.
export interface PanTiltDrive {
  direction: string;
  pan: number;
  tilt: number;
}

// Every camera action the back end takes, by name, with the value it carries (`undefined`
// for the four that carry none). Whole numbers are sent as numbers, as is the zoom ratio.
export interface ActionValues {
  setExposureAuto: boolean;
  setBacklight: boolean;
  setFlicker: number;
  setExposureCompensation: number;
  setShutter: number;
  nudgeShutter: boolean;
  setExposureTime: number;
  setIris: number;
  setIso: number;
  nudgeIso: boolean;
  setGainAuto: boolean;
  setWbMode: number;
  setWbChannel: string;
  onePushWb: undefined;
  setRedGain: number;
  setBlueGain: number;
  setColorTemperature: number;
  nudgeColorTemperature: boolean;
  setFocusAuto: boolean;
  setFocusPosition: number;
  stepFocus: boolean;
  onePushAf: undefined;
  setBrightness: number;
  setContrast: number;
  setSaturation: number;
  setSharpness: number;
  setHue: number;
  setImageStyle: number;
  setZoom: number;
  zoomDrive: AxisDrive;
  focusDrive: AxisDrive;
  drivePanTilt: PanTiltDrive;
  confirmPtzSpeed: undefined;
  home: undefined;
  recallPreset: number;
  storePreset: number;
  clearPreset: number;
  setRecording: boolean;
  setOrientation: number;
  setAiTracking: boolean;
  setTrackMode: number;
  setTrackSpeed: number;
  setAutoZoom: number;
  setOnlyMe: boolean;
  setInteracting: boolean;
}

export type ActionType = keyof ActionValues;

// The actions that carry a number.
export type NumberAction = { [K in ActionType]: ActionValues[K] extends number ? K : never }[ActionType];

// The value of an action as the rest of a call: nothing for the actions without one.
export type ActionArguments<K extends ActionType> = ActionValues[K] extends undefined ? [] : [value: ActionValues[K]];

// One camera action as sent: {type} for the actions without a value, else {type, value}.
export type Action = {
  [K in ActionType]: ActionValues[K] extends undefined ? { type: K } : { type: K; value: ActionValues[K] };
}[ActionType];

export interface MidiState {
  map: MidiControlMap;
  status: MidiStatus;
  catalogue: MidiCatalogueEntry[];
}

export interface TallyReport {
  config: TallyConfig;
  snapshot: TallySnapshot;
  // What each kind is (see TallyKindFacts).
  kinds?: Record<TallyKind, TallyKindFacts>;
}

export interface TallyKindFacts {
  // The port its switcher usually listens on (0: none to enter).
  port: number;
  // It connects to the host and port of the settings.
  address: boolean;
  // It uses the password of the settings.
  password: boolean;
  // It finds its switchers on the network and reports their input names.
  discovery: boolean;
}

// One channel's reading of a camera feature as its event carries it.
export type ChannelReading<K extends string, T> = { index: number } & Record<K, T>;

// The contract with the back end. Every command the page sends, with its arguments (none
// where `args` is absent) and what it answers, and every event the page listens to, with
// its payload; `invoke` and `listen` take only these names. The "plugin:" commands are
// the shell's own.
export interface BackendCommands {
  "plugin:app|version": { result: string };
  "plugin:dialog|open": { args: OpenDialogOptions; result: string | string[] | null };
  "plugin:dialog|save": { args: SaveDialogOptions; result: string | null };
  "plugin:opener|open_url": { args: { url: string }; result: null };
  "plugin:window|is_fullscreen": { result: boolean };
  "plugin:window|set_fullscreen": { args: { fullscreen: boolean }; result: null };

  get_desk: { result: Desk };
  snapshot_all: { result: ChannelState[] };
  show_state: { result: ShowState };
  set_view_mode: { args: { mode: string }; result: null };
  set_speeds: { args: { speeds: Speeds }; result: Speeds };
  set_preset_tracking_delay: { args: { seconds: number }; result: number };
  connect_all: { result: null };
  set_selected: { args: { index: number }; result: null };
  set_locked: { args: { locked: boolean }; result: null };
  set_armed: { args: { index: number; armed: boolean }; result: Desk };
  set_exp_recall: { args: { index: number; enabled: boolean }; result: Desk };
  apply_configs: { args: { configs: ChannelConfig[] }; result: Desk };
  focus_main_window: { result: null };
  connect_channel: { args: { index: number }; result: null };
  disconnect_channel: { args: { index: number }; result: null };

  act: { args: { index: number; action: Action }; result: null };
  store_camera_state: { result: Desk };
  recall_camera_state: { result: { sent: string[]; skipped: string[] } };

  new_show: { result: ShowState };
  open_show: { args: { path: string }; result: ShowState };
  save_show: { args: { path: string | null }; result: ShowState };

  discover_cameras: { args: { skip: string[] }; result: DiscoveryReport };

  album_target: { args: { index: number }; result: { host: string; name: string } };
  album_info: { args: { index: number }; result: AlbumInfo };
  album_list: { args: { index: number; offset: number; count: number }; result: AlbumClip[] };
  album_download: {
    args: { index: number; path: string; preview: boolean; dir: string; name: string | null };
    result: string;
  };
  album_delete: { args: { index: number; paths: string[] }; result: null };
  album_format: { args: { index: number }; result: null };
  album_open: { args: { index: number }; result: null };

  link_test: { args: { index: number }; result: LinkReading };
  link_all: { result: (LinkReading | null)[] };
  audio_set: { args: { index: number; change: AudioChange }; result: CameraAudio };
  audio_all: { result: (CameraAudio | null)[] };
  stream_set: { args: { index: number; change: StreamChange }; result: CameraStream };
  stream_all: { result: (CameraStream | null)[] };

  get_tally: { result: TallyReport };
  apply_tally: { args: { config: TallyConfig }; result: null };
  reconnect_tally: { result: null };

  get_midi: { result: MidiState };
  set_midi_map: { args: { map: MidiControlMap }; result: null };
  midi_learn: { args: { slot: number }; result: null };
  midi_cancel_learn: { result: null };

  ndi_sources: { result: NdiSource[] };
  ndi_log: { args: { line: string }; result: null };
  ndi_start: { args: { onFrame: string }; result: null };
  ndi_alive: { result: null };
  ndi_set_peaking: { args: { level: number }; result: null };
  ndi_set_layout: { args: { layout: number }; result: null };
  ndi_stop: { result: null };

  control_status: { result: ControlStatus };
  set_control: { args: { config: ControlConfig }; result: ControlStatus };

  rec_get_config: { result: RecordingConfig };
  rec_set_config: { args: { config: RecordingConfig }; result: RecordingConfig };
  rec_set_armed: { args: { index: number; armed: boolean }; result: null };
  rec_status: { result: RecordingStatus };
  rec_formats: { result: RecordFormat[] };
  rec_start: { result: null };
  rec_stop: { result: null };
  rec_open_settings: { result: null };
}

export interface BackendEvents {
  menu: string;
  selected: number;
  locked: boolean;
  "desk-reloaded": null;
  "show-state": ShowState;
  "show-error": string;
  "camera-state-loaded": CameraState;
  "channel-state": ChannelReading<"state", ChannelState>;
  "audio-state": ChannelReading<"audio", CameraAudio | null>;
  "stream-state": ChannelReading<"stream", CameraStream | null>;
  "link-state": ChannelReading<"link", LinkReading | null>;
  "recording-stopped-unexpectedly": number;
  "control-status": ControlStatus;
  tally: TallySnapshot;
  "midi-status": MidiStatus;
  "midi-learned": { slot: number; binding: MidiBinding };
  "album-progress": { path: string; done: number; total: number };
  "ndi-status": NdiStatus;
  "ndi-levels": (MeterLevels | null)[];
  "rec-config": RecordingConfig;
  "rec-status": RecordingStatus;
}

export type CommandName = keyof BackendCommands;
export type CommandResult<C extends CommandName> = BackendCommands[C]["result"];
// The arguments a command takes, as the rest of a call: none, or its one object.
export type CommandArguments<C extends CommandName> = BackendCommands[C] extends { args: infer A } ? [args: A] : [];
export type EventName = keyof BackendEvents;

// The NDI recorder --------------------------------------------------------------------

export type RecordFormat =
  | "ndiPassthrough"
  | "proResProxy"
  | "proResLT"
  | "proRes422"
  | "proResHQ"
  | "proRes4444"
  | "h264"
  | "h265";

export interface RecordingConfig {
  format: RecordFormat;
  frameRate: number;
  splitMinutes: number;
  folderA: string;
  folderB: string;
  armed: boolean[];
}

export interface RecorderChannelStatus {
  armed: boolean;
  state: string;
  source?: string;
  file: string;
  bytes: number;
  audio: boolean;
  dropped: number;
  [key: string]: unknown;
}

export interface RecordingStatus {
  recording: boolean;
  elapsedSecs: number;
  activeSlot: "A" | "B";
  freeA: number | null;
  freeB: number | null;
  channels: RecorderChannelStatus[];
  error: string;
}

// A camera's card and its clips -------------------------------------------------------

export interface AlbumClip {
  path: string;
  durationMs: number;
  started: number; // unix seconds; 0 when the camera gave none
  size: number;
  previewSize?: number; // bytes of the 720p copy, when known
  width: number;
  height: number;
  framerate: number;
  codec: string;
}

export interface AlbumInfo {
  present: boolean;
  clipCount: number;
  pictureCount: number;
  totalBytes: number;
  freeBytes: number;
  secondsLeft: number;
}

// The NDI view ------------------------------------------------------------------------

export interface NdiStreamStatus {
  source: string;
  connected: boolean;
  width: number;
  height: number;
  fps: number;
  shown: number;
  encodeUs?: number;
  sendUs?: number;
}

export interface NdiStatus {
  streams: NdiStreamStatus[];
}

// The shell's file dialogs ------------------------------------------------------------

export interface FileFilter {
  name: string;
  extensions: string[];
}

export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: FileFilter[];
}

export interface OpenDialogOptions extends SaveDialogOptions {
  multiple?: boolean;
  directory?: boolean;
}

// NDI audio levels --------------------------------------------------------------------

// One camera's latest levels as fractions of the meter (byte / 255), with the page time
// they arrived.
export interface LevelReading {
  channels: number;
  peak: [number, number];
  rms: [number, number];
  at: number;
}

export interface MeterLevels {
  channels: number;
  peak: [number, number];
  rms: [number, number];
}
