// The records the page receives from the back end and sends back to it, as JSON. The page
// stores them as they arrive and does not check them.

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

export interface Desk {
  channels: ChannelConfig[];
  viewMode: ViewMode | string;
  speeds: Speeds;
  tally?: TallyConfig;
  midiMap?: MidiControlMap;
  control?: ControlConfig;
  cameraState?: CameraState | null;
  presetTrackingDelay?: number;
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

// One camera action: {type} or {type, value}.
export interface Action {
  type: string;
  value?: unknown;
}
