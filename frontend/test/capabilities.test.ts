import { beforeEach, describe, expect, it } from "vitest";
import { backEndTallyKinds } from "./kinds";
import {
  altKeyName,
  capabilitiesForKind,
  capabilitiesOf,
  defaultPortFor,
  formatExposureCompensation,
  formatTrim,
  hasRbGain,
  irisInverted,
  irisRange,
  irisStep,
  isoFromPosition,
  katoShutterTable,
  midiBindingLabel,
  pedestalRange,
  positionFromIso,
  protocolKinds,
  rbGainEnabled,
  rbGainRange,
  sameMidiBinding,
  shutterIndexOf,
  shutterLabelOf,
  shutterTableOf,
  tallyKindInfo,
  tallyKinds,
  type TallyKindInfo,
  currentTrackingDelay,
  isNdiViewMode,
  usesViscaTransport,
} from "../src/desk/capabilities";
import { resetState, store } from "../src/desk/state";
import type { ProtocolKind } from "../src/backend/types";
import { pad2 } from "../src/kit/format";

function setKind(index: number, kind: ProtocolKind): void {
  store.desk.channels[index].protocolKind = kind;
}

beforeEach(() => resetState());

describe("capability record", () => {
  // Every flag per kind, in protocolKinds order; "L" = only while the state reports awLegacy.
  const expected: Record<string, string> = {
    aiTracking: "YNYYNYN",
    advancedAiTracking: "YNNNNNN",
    cameraAudio: "YNNNNNN",
    record: "YYNNNYY",
    colorTemperature: "YYLNNNN",
    chroma: "NNLNNNN",
    saturationHue: "YYNNNYN",
    saturation: "YYNNYYN",
    imaging: "YYYYNYY",
    iris: "NYYYYNY",
    paintExtras: "YYNYNYN",
    tailAirTracking: "NNNNNYN",
    wbModes: "YYYYYYN",
    pedestal: "NNYNNNY",
    absoluteZoom: "YYNYYYN",
    absoluteFocus: "YYNYYYN",
    panTilt: "YYYYYYN",
    absoluteExposure: "YYNYYYN",
  };

  it.each(protocolKinds.map((k, col) => [k.kind, col] as const))("%s", (kind, col) => {
    for (const legacy of [false, true]) {
      const caps = capabilitiesForKind(kind, legacy);
      expect(Object.keys(caps).sort()).toEqual(Object.keys(expected).sort());
      for (const [flag, row] of Object.entries(expected)) {
        const want = row[col] === "L" ? legacy : row[col] === "Y";
        expect(caps[flag as keyof typeof caps], `${flag} legacy=${legacy}`).toBe(want);
      }
    }
  });

  it("follows the channel's kind and awLegacy at every call", () => {
    setKind(2, "panasonicAW");
    expect(capabilitiesOf(2).colorTemperature).toBe(false);
    store.states[2] = { ...store.states[2], awLegacy: true };
    expect(capabilitiesOf(2).colorTemperature).toBe(true);
    expect(capabilitiesOf(2).chroma).toBe(true);
    setKind(2, "obsbotTailAir");
    expect(capabilitiesOf(2).chroma).toBe(false);
    expect(hasRbGain(2)).toBe(false);
    expect(hasRbGain(3)).toBe(true);
  });
});

describe("ranges by kind", () => {
  it.each([
    ["obsbotTail2", 0, 13, 1, false],
    ["genericVisca", 0, 17, 1, false],
    ["panasonicAW", 1365, 4095, 46, false],
    ["katoVision", 0, 17, 1, false],
    ["onvif", 0, 13, 1, false],
    ["obsbotTailAir", 0, 13, 1, false],
    ["panasonicHcRop", 1695, 8000, 105, true],
  ] as const)("%s iris %i..%i, step %i", (kind, min, max, step, inverted) => {
    setKind(0, kind);
    expect(irisRange(0)).toEqual({ min, max });
    expect(irisStep(0)).toBe(step);
    expect(irisInverted(0)).toBe(inverted);
  });

  it("red and blue gain are operable by the kind's own rule", () => {
    setKind(0, "panasonicHcRop");
    for (const [ch, on] of [["A", true], ["B", true], ["", false], ["PRE", false]] as const) {
      store.states[0].wbChannel = ch;
      expect(rbGainEnabled(0)).toBe(on);
    }
    setKind(0, "panasonicAW");
    for (const [mode, on] of [[0, false], [4, false], [5, false], [1, true], [9, true]] as const) {
      store.states[0].wbMode = mode;
      expect(rbGainEnabled(0)).toBe(on);
    }
    setKind(0, "genericVisca");
    store.states[0].wbMode = 16;
    expect(rbGainEnabled(0)).toBe(true);
    store.states[0].wbMode = 1;
    expect(rbGainEnabled(0)).toBe(false);
  });

  it("default ports come from the transport for VISCA kinds, else the kind", () => {
    expect(defaultPortFor("genericVisca", "rawTCP")).toBe(5678);
    expect(defaultPortFor("katoVision", "rawUDP")).toBe(1259);
    expect(defaultPortFor("obsbotTail2", "rawTCP")).toBe(52381);
    expect(defaultPortFor("panasonicAW", "encapsulatedUDP")).toBe(80);
    expect(defaultPortFor("panasonicHcRop", "encapsulatedUDP")).toBe(49152);
  });
});

describe("kind by kind", () => {
  // kind, menu label, default port, VISCA transport offered, red/blue gain min/neutral/max,
  // red/blue gain offered, pedestal min/max, slow shutter table.
  it.each([
    ["obsbotTail2", "OBSBOT Tail 2", 52381, false, [2, 18, 34], true, [-70, 70], false],
    ["genericVisca", "VISCA", 52381, true, [0, 128, 255], true, [-70, 70], false],
    ["panasonicAW", "Panasonic AW", 80, false, [-150, 0, 150], true, [-150, 150], false],
    ["katoVision", "Kato Vision", 52381, true, [0, 128, 255], true, [-70, 70], true],
    ["onvif", "ONVIF", 80, false, [0, 128, 255], true, [-70, 70], false],
    ["obsbotTailAir", "OBSBOT Tail Air", 52381, false, [0, 128, 255], false, [-70, 70], false],
    ["panasonicHcRop", "Panasonic HC ROP", 49152, false, [-30, 0, 30], true, [-70, 70], false],
  ] as const)("%s", (kind, label, port, transport, [min, neutral, max], rb, [pMin, pMax], slow) => {
    const i = protocolKinds.findIndex((k) => k.kind === kind);
    expect(protocolKinds[i]).toMatchObject({ label, port });
    expect(usesViscaTransport(kind)).toBe(transport);
    expect(defaultPortFor(kind, "rawUDP")).toBe(transport ? 1259 : port);
    setKind(4, kind);
    expect(rbGainRange(4)).toEqual({ min, neutral, max });
    expect(hasRbGain(4)).toBe(rb);
    expect(pedestalRange(4)).toEqual({ min: pMin, max: pMax });
    expect(shutterTableOf(4) === katoShutterTable).toBe(slow);
  });

  it("lists the kinds in the order of the Settings dialog's menu", () => {
    expect(protocolKinds.map((k) => k.kind)).toEqual([
      "obsbotTail2", "genericVisca", "panasonicAW", "katoVision", "onvif", "obsbotTailAir", "panasonicHcRop",
    ]);
  });
});

describe("shutter tables", () => {
  it("switch with the kind and place unknown codes at 0", () => {
    setKind(1, "genericVisca");
    expect(shutterTableOf(1)).toHaveLength(26);
    expect(shutterLabelOf(1, 9)).toBe("1/8000");
    expect(shutterLabelOf(1, 34)).toBe("1/25");
    expect(shutterIndexOf(1, 30)).toBe(21);
    setKind(1, "katoVision");
    expect(shutterTableOf(1)).toHaveLength(12);
    expect(shutterLabelOf(1, 11)).toBe("1/200");
    expect(shutterLabelOf(1, 30)).toBe("—");
    expect(shutterIndexOf(1, 30)).toBe(0);
  });
});

describe("ISO scale", () => {
  it.each([
    [0, 100],
    [0.25, 300],
    [0.5, 800],
    [1, 6400],
    [-1, 100],
    [2, 6400],
  ])("position %f gives ISO %i", (p, iso) => {
    expect(isoFromPosition(p)).toBe(iso);
  });

  it("only produces multiples of 100 within 100..6400", () => {
    for (let p = 0; p <= 1; p += 0.001) {
      const iso = isoFromPosition(p);
      expect(iso % 100).toBe(0);
      expect(iso).toBeGreaterThanOrEqual(100);
      expect(iso).toBeLessThanOrEqual(6400);
    }
  });

  it.each([
    [50, 0],
    [100, 0],
    [800, 0.5],
    [6400, 1],
    [12800, 1],
  ])("ISO %i sits at %f", (iso, p) => {
    expect(positionFromIso(iso)).toBeCloseTo(p, 10);
  });
});

describe("formatters", () => {
  it.each([
    [9, "0.0"],
    [10, "+0.3"],
    [12, "+1.0"],
    [8, "-0.3"],
    [0, "-3.0"],
  ])("exposure compensation %i reads %s", (v, text) => {
    expect(formatExposureCompensation(v)).toBe(text);
  });

  it.each([
    [20, 18, "+2"],
    [15, 18, "\u22123"],
    [18, 18, "0"],
    [-12, 0, "\u221212"],
    [7, 0, "+7"],
  ])("trim %i around %i reads %s", (v, neutral, text) => {
    expect(formatTrim(v, neutral)).toBe(text);
  });

  it("pads, labels MIDI bindings and names the Alt key", () => {
    expect(pad2(1)).toBe("01");
    expect(pad2(12)).toBe("12");
    expect(midiBindingLabel({ kind: "note", channel: 0, number: 60 })).toBe("NOTE 60 · CH 1");
    expect(midiBindingLabel({ kind: "controlChange", channel: 15, number: 7 })).toBe("CC 7 · CH 16");
    const a = { kind: "note", channel: 1, number: 2 } as const;
    expect(sameMidiBinding(a, { ...a })).toBe(true);
    expect(sameMidiBinding(a, { ...a, channel: 2 })).toBe(false);
    expect(sameMidiBinding(null, null)).toBe(false);
    expect(altKeyName("MacIntel")).toBe("Option");
    expect(altKeyName("Linux x86_64")).toBe("Alt");
  });
});

describe("further tables", () => {
  it("a tally kind's facts are the ones the back end gives, none before it has", () => {
    const facts = (k: TallyKindInfo) => [k.port, k.address, k.password, k.discovery];
    expect(tallyKinds.map(facts)).toEqual(Array(5).fill([0, false, false, false]));
    store.tally.kinds = {
      none: { port: 0, address: false, password: false, discovery: false },
      tarvo: { port: 0, address: false, password: true, discovery: true },
      vMix: { port: 8100, address: true, password: false, discovery: false },
      obs: { port: 4456, address: true, password: true, discovery: false },
      atem: { port: 9911, address: false, password: false, discovery: true },
    };
    expect(tallyKinds.map(facts)).toEqual([
      [0, false, false, false],
      [0, false, true, true],
      [8100, true, false, false],
      [4456, true, true, false],
      [9911, false, false, true],
    ]);
    expect(tallyKindInfo("atem").discovery).toBe(true);
  });


  it("tally kinds, NDI modes and the tracking delay", () => {
    // The ports as the back end's get_tally answers them.
    store.tally.kinds = { ...backEndTallyKinds };
    expect(tallyKinds.map((k) => [k.kind, k.label, k.keyPrompt, k.port])).toEqual([
      ["none", "Off", "—", 0],
      ["tarvo", "Tarvo", "Input name", 0],
      ["vMix", "vMix", "Input no.", 8099],
      ["obs", "OBS", "Source name", 4455],
      ["atem", "ATEM", "Input no.", 9910],
    ]);
    expect(["ndi", "ndiGrid1", "ndiGrid2", "four", "eight"].map(isNdiViewMode)).toEqual([true, true, true, false, false]);
    expect(currentTrackingDelay()).toBe(1);
    store.desk.presetTrackingDelay = 2.5;
    expect(currentTrackingDelay()).toBe(2.5);
  });
});
