// What the page knows about camera kinds: the kinds the back end describes (which controls
// each offers, the ranges that differ by kind), the VISCA transports, the shutter tables,
// the ISO scale and the small formatters shared by the panels. Everything is asked again
// at every redraw, so a channel whose kind changes, or whose state starts reporting
// awLegacy, gets the right controls without any panel being rebuilt.
import { defaultChannelState, store } from "./state";
import type {
  Capabilities,
  ChannelState,
  KindFeatures,
  MidiBinding,
  NeutralRange,
  ProtocolKind,
  Range,
  TallyKind,
  TallyKindFacts,
  ViscaTransport,
} from "../backend/types";
export type { Capabilities, NeutralRange, Range } from "../backend/types";

// The kinds as the back end sent them with the desk, in the order of the Settings dialog's
// protocol menu: the store's kinds slice, filled in place.
export const protocolKinds: readonly KindFeatures[] = store.kinds;

// Until the back end has sent its kinds a channel offers no control.
const unknownKind: KindFeatures = {
  kind: "obsbotTail2",
  label: "",
  port: 52381,
  viscaTransport: false,
  controls: {
    aiTracking: false,
    advancedAiTracking: false,
    cameraAudio: false,
    record: false,
    colorTemperature: false,
    chroma: false,
    saturationHue: false,
    saturation: false,
    imaging: false,
    iris: false,
    paintExtras: false,
    tailAirTracking: false,
    wbModes: false,
    pedestal: false,
    absoluteZoom: false,
    absoluteFocus: false,
    panTilt: false,
    absoluteExposure: false,
  },
  iris: null,
  irisInverted: false,
  rbGain: { min: 0, neutral: 128, max: 255 },
  redBlueGain: false,
  pedestal: { min: -70, max: 70 },
  slowShutter: false,
};

// A kind the back end did not describe is taken for its first one.
export function featuresOfKind(kind: ProtocolKind): KindFeatures {
  return protocolKinds.find((k) => k.kind === kind) ?? protocolKinds[0] ?? unknownKind;
}

export interface ViscaTransportInfo {
  mode: ViscaTransport;
  label: string;
  detail: string;
  port: number;
}

// Offered for the kinds that take any carrier; the detail is the button's tooltip.
export const viscaTransports: readonly ViscaTransportInfo[] = [
  {
    mode: "encapsulatedUDP",
    label: "Sony UDP",
    detail: "Sony-style encapsulated, UDP 52381 — OBSBOT, Sony, Aida",
    port: 52381,
  },
  { mode: "rawTCP", label: "Raw TCP", detail: "Raw VISCA over TCP 5678 — PTZOptics and most budget cameras", port: 5678 },
  { mode: "rawUDP", label: "Raw UDP", detail: "Raw VISCA over UDP 1259 — some PTZOptics firmware", port: 1259 },
];

export function usesViscaTransport(kind: ProtocolKind): boolean {
  return featuresOfKind(kind).viscaTransport;
}

// The port the Settings dialog writes when the kind or the transport changes.
export function defaultPortFor(kind: ProtocolKind, transport: ViscaTransport): number {
  if (usesViscaTransport(kind)) return viscaTransports.find((t) => t.mode === transport)?.port ?? 52381;
  return featuresOfKind(kind).port;
}

export function capabilitiesForKind(kind: ProtocolKind, awLegacy: boolean): Capabilities {
  const controls = featuresOfKind(kind).controls;
  const caps = {} as Capabilities;
  for (const flag of Object.keys(unknownKind.controls) as (keyof Capabilities)[]) {
    const v = controls[flag];
    caps[flag] = v === "legacy" ? awLegacy : v === true;
  }
  return caps;
}

export function kindOf(index: number): ProtocolKind {
  return store.desk.channels[index]?.protocolKind ?? "obsbotTail2";
}

function stateOf(index: number): ChannelState {
  return store.states[index] ?? defaultChannelState();
}

export function capabilitiesOf(index: number): Capabilities {
  return capabilitiesForKind(kindOf(index), stateOf(index).awLegacy === true);
}

export function hasRbGain(index: number): boolean {
  return featuresOfKind(kindOf(index)).redBlueGain;
}

// A kind whose iris is left alone keeps the fader's plain scale.
export function irisRangeOfKind(kind: ProtocolKind): Range {
  return featuresOfKind(kind).iris ?? { min: 0, max: 13 };
}
export function irisRange(index: number): Range {
  return { ...irisRangeOfKind(kindOf(index)) };
}

// One nudge of the iris: a sixtieth of the range, at least 1 (halves round up).
export function irisStepOfKind(kind: ProtocolKind): number {
  const r = irisRangeOfKind(kind);
  return Math.max(1, Math.floor((r.max - r.min) / 60 + 0.5));
}
export function irisStep(index: number): number {
  return irisStepOfKind(kindOf(index));
}

// Some irises run the other way: their smallest value is the widest opening.
export function irisInverted(index: number): boolean {
  return featuresOfKind(kindOf(index)).irisInverted;
}

export function rbGainRange(index: number): NeutralRange {
  return { ...featuresOfKind(kindOf(index)).rbGain };
}

export function rbGainEnabled(index: number): boolean {
  const s = stateOf(index);
  switch (kindOf(index)) {
    case "panasonicHcRop":
      return s.wbChannel === "A" || s.wbChannel === "B";
    case "panasonicAW":
      return s.wbMode !== 0 && s.wbMode !== 4 && s.wbMode !== 5;
    default:
      return s.wbMode === 16;
  }
}

export function pedestalRange(index: number): Range {
  return { ...featuresOfKind(kindOf(index)).pedestal };
}

// Panasonic AW white-balance modes, in the strip's order.
export const awWbModes: readonly { mode: number; label: string }[] = [
  { mode: 0, label: "ATW" },
  { mode: 1, label: "A" },
  { mode: 2, label: "B" },
  { mode: 4, label: "3200" },
  { mode: 5, label: "5600" },
  { mode: 9, label: "VAR" },
];

export interface ShutterEntry {
  code: number;
  label: string;
}

function table(start: number, labels: string[]): ShutterEntry[] {
  return labels.map((label, i) => ({ code: start + i, label }));
}

// Fastest to slowest; codes 9..34.
export const shutterTable: readonly ShutterEntry[] = table(9, [
  "1/8000", "1/6400", "1/5000", "1/4000", "1/3200", "1/2500", "1/2000", "1/1600", "1/1250",
  "1/1000", "1/800", "1/640", "1/500", "1/400", "1/320", "1/240", "1/200", "1/160", "1/120",
  "1/100", "1/80", "1/60", "1/50", "1/40", "1/30", "1/25",
]);

// Slowest to fastest; codes 0..11.
export const katoShutterTable: readonly ShutterEntry[] = table(0, [
  "1", "1/2", "1/3", "1/5", "1/8", "1/10", "1/15", "1/20", "1/25", "1/50", "1/100", "1/200",
]);

export function shutterTableOf(index: number): readonly ShutterEntry[] {
  return featuresOfKind(kindOf(index)).slowShutter ? katoShutterTable : shutterTable;
}

export function shutterLabelOf(index: number, code: number): string {
  return shutterTableOf(index).find((e) => e.code === code)?.label ?? "—";
}

export function shutterIndexOf(index: number, code: number): number {
  const i = shutterTableOf(index).findIndex((e) => e.code === code);
  return i < 0 ? 0 : i;
}

// ISO runs logarithmically from 100 to isoMax over the fader's travel: six doublings.
export const isoMin = 100;
export const isoMax = 6400;

function clamp(v: number, lo: number, hi: number): number {
  return Math.min(hi, Math.max(lo, v));
}

export function isoFromPosition(p: number): number {
  const t = clamp(Number.isFinite(p) ? p : 0, 0, 1);
  const iso = Math.pow(2, Math.log2(isoMin) + (Math.log2(isoMax) - Math.log2(isoMin)) * t);
  return clamp(Math.round(iso / 100) * 100, isoMin, isoMax);
}

export function positionFromIso(iso: number): number {
  if (!(iso >= isoMin)) return 0;
  return clamp((Math.log2(iso) - Math.log2(isoMin)) / (Math.log2(isoMax) - Math.log2(isoMin)), 0, 1);
}

// Exposure compensation is counted in thirds of a stop from 9 (= 0).
export function formatExposureCompensation(value: number): string {
  const t = (value - 9) / 3;
  if (Math.abs(t) < 0.05) return "0.0";
  return `${t > 0 ? "+" : ""}${t.toFixed(1)}`;
}

// Red and blue gain around their neutral value; negative values take the minus sign.
export function formatTrim(value: number, neutral = 18): string {
  const d = value - neutral;
  if (d > 0) return `+${d}`;
  if (d < 0) return `\u2212${-d}`;
  return "0";
}

export interface TallyKindInfo extends Readonly<TallyKindFacts> {
  kind: TallyKind;
  label: string;
  keyPrompt: string;
}

// Until the back end has described its kinds, a kind has no port and no field to show.
const unknownTallyKind: TallyKindFacts = { port: 0, address: false, password: false, discovery: false };

// What a kind is (its port, the fields it uses, whether it discovers) comes from the back
// end, which keeps one table of them.
function tallyKind(kind: TallyKind, label: string, keyPrompt: string): TallyKindInfo {
  const facts = (): TallyKindFacts => store.tally.kinds?.[kind] ?? unknownTallyKind;
  return {
    kind,
    label,
    keyPrompt,
    get port() {
      return facts().port;
    },
    get address() {
      return facts().address;
    },
    get password() {
      return facts().password;
    },
    get discovery() {
      return facts().discovery;
    },
  };
}

export const tallyKinds: readonly TallyKindInfo[] = [
  tallyKind("none", "Off", "—"),
  tallyKind("tarvo", "Tarvo", "Input name"),
  tallyKind("vMix", "vMix", "Input no."),
  tallyKind("obs", "OBS", "Source name"),
  tallyKind("atem", "ATEM", "Input no."),
];

export function tallyKindInfo(kind: TallyKind): TallyKindInfo {
  return tallyKinds.find((k) => k.kind === kind) ?? tallyKinds[0];
}

export function isNdiViewMode(mode: string): boolean {
  return mode === "ndi" || mode === "ndiGrid1" || mode === "ndiGrid2";
}

export const presetTrackingDelayRange = { min: 0, max: 5, step: 0.25, default: 1 } as const;

export function currentTrackingDelay(): number {
  const d = store.desk.presetTrackingDelay;
  return typeof d === "number" && Number.isFinite(d) ? d : presetTrackingDelayRange.default;
}

export const speedRanges: Readonly<Record<"pan" | "tilt" | "zoom", Range>> = {
  pan: { min: 1, max: 24 },
  tilt: { min: 1, max: 23 },
  zoom: { min: 1, max: 7 },
};

export function isMac(platform: string = typeof navigator === "undefined" ? "" : navigator.platform): boolean {
  return platform.toLowerCase().includes("mac");
}

export function altKeyName(platform?: string): string {
  return isMac(platform) ? "Option" : "Alt";
}

export function midiBindingLabel(b: MidiBinding): string {
  return `${b.kind === "note" ? "NOTE" : "CC"} ${b.number} · CH ${b.channel + 1}`;
}

export function sameMidiBinding(a: MidiBinding | null | undefined, b: MidiBinding | null | undefined): boolean {
  return !!a && !!b && a.kind === b.kind && a.channel === b.channel && a.number === b.number;
}
