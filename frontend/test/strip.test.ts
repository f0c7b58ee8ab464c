import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../src/backend/backend", () => import("./fake-backend"));

import { protocolKinds } from "../src/desk/capabilities";
import { defaultChannelState, resetState, store } from "../src/desk/state";
import { ChannelStrip, linkBadge } from "../src/strip/strip";
import { awaitSettings, copyPollMs, copyTimeoutMs, sendSettings, type ChecklistEntry } from "../src/strip/strip-copy";
import type { ChannelState, ProtocolKind } from "../src/backend/types";
import { resetWiring } from "../src/desk/wiring";
import { backend } from "./fake-backend";
import { formatTake } from "../src/kit/format";

const kinds = protocolKinds.map((k) => k.kind);

function online(patch: Partial<ChannelState> = {}): ChannelState {
  return { ...defaultChannelState(), status: "online", ...patch };
}

function stripOf(kind: ProtocolKind, patch: Partial<ChannelState> = {}, index = 0): ChannelStrip {
  store.desk.channels[index] = { ...store.desk.channels[index], protocolKind: kind, isEnabled: true, host: "127.0.0.9" };
  store.states[index] = online(patch);
  const strip = new ChannelStrip(index);
  document.body.replaceChildren(strip.root);
  return strip;
}

// "yes", "—" (removed) or "blank" (space kept), looking up to the pane; a control inside
// the focus group is judged within the group, as the group has its own row.
function presence(strip: ChannelStrip, selector: string): string {
  const el = strip.root.querySelector(selector) as HTMLElement | null;
  if (!el) throw new Error(`no ${selector}`);
  const group = el.closest('[data-control="focus-group"]');
  let blankSeen = false;
  for (let e: HTMLElement | null = el; e && !e.classList.contains("strip-pane") && e !== strip.root; e = e.parentElement) {
    if (group && e === group && e !== el) break;
    if (e.hidden) return "—";
    if (e.classList.contains("invisible")) blankSeen = true;
  }
  return blankSeen ? "blank" : "yes";
}

const c = (name: string) => `[data-control="${name}"]`;
const wb = (row: string, label: string) => `${c(row)} ${c(`wb-${label}`)}`;
const enabled = (strip: ChannelStrip, sel: string) => !(strip.root.querySelector(sel) as HTMLButtonElement).disabled;

beforeEach(() => {
  resetState();
  resetWiring();
  backend.reset();
  // Every command is answered at once with null.
  backend.answerRest(null);
});

afterEach(() => {
  vi.useRealTimers();
});

describe("presence by camera kind", () => {
  // Columns: obsbotTail2, genericVisca, panasonicAW, katoVision, onvif, obsbotTailAir, panasonicHcRop.
  const Y = "yes";
  const N = "—";
  const B = "blank";
  const table: [string, (s: ChannelStrip) => string, string[]][] = [
    ["Setup tab", (s) => presence(s, ".tab-audio"), [Y, N, N, N, N, N, N]],
    ["Track usable", (s) => String(enabled(s, c("track"))), ["true", "false", "true", "true", "false", "true", "false"]],
    ["Rec usable", (s) => String(enabled(s, c("rec"))), ["true", "true", "false", "false", "false", "true", "true"]],
    ["WB channel row", (s) => presence(s, c("wb-channel")), [N, N, N, N, N, N, Y]],
    ["WB channel note", (s) => presence(s, c("wb-channel-note")), [N, N, Y, N, N, N, Y]],
    ["Shutter stepper", (s) => presence(s, c("shutter-stepper")), [Y, Y, Y, Y, N, Y, Y]],
    ["Gain stepper", (s) => presence(s, c("gain-stepper")), [N, N, Y, N, N, N, N]],
    ["AGC", (s) => presence(s, c("agc")), [N, N, Y, N, N, N, N]],
    ["Exp Time stepper", (s) => presence(s, c("exp-time-stepper")), [N, N, N, N, Y, N, N]],
    ["Exp Time slider", (s) => presence(s, c("exp-time-slider")), [N, N, N, N, Y, N, N]],
    ["Exp Comp", (s) => presence(s, c("exp-comp")), [Y, Y, B, Y, B, Y, B]],
    ["Backlight", (s) => presence(s, c("backlight")), [Y, Y, B, Y, B, Y, B]],
    ["Flicker", (s) => presence(s, c("flicker")), [Y, Y, B, Y, B, Y, B]],
    ["Shutter Speed slider", (s) => presence(s, c("shutter-slider")), [Y, Y, N, Y, N, Y, N]],
    ["WB ATW (row A)", (s) => presence(s, wb("wb-row-a", "ATW")), [Y, Y, N, Y, Y, N, N]],
    ["WB R/B (row A)", (s) => presence(s, wb("wb-row-a", "R/B")), [Y, Y, N, Y, Y, N, Y]],
    ["WB Man", (s) => presence(s, wb("wb-row-a", "Man")), [Y, Y, N, Y, N, N, N]],
    ["WB 1-Push", (s) => presence(s, wb("wb-row-a", "1-Push")), [Y, Y, N, Y, N, N, N]],
    ["WB row B", (s) => presence(s, wb("wb-row-b", "Indoor")), [N, N, N, N, N, Y, N]],
    ["WB A, B, Set", (s) => presence(s, c("wb-aw-set")), [N, N, Y, N, N, N, N]],
    ["WB 3200, 5600, VAR", (s) => presence(s, wb("wb-row-d", "VAR")), [N, N, Y, N, N, N, N]],
    ["WB Day, Cloud, Tung, Fluo", (s) => presence(s, wb("wb-row-e", "Cloud")), [Y, Y, N, Y, N, N, N]],
    ["WB one-push Set (row E)", (s) => presence(s, c("wb-one-push-set")), [Y, Y, N, Y, N, N, Y]],
    ["Colour temperature stepper", (s) => presence(s, c("ct-stepper")), [Y, Y, N, N, N, N, N]],
    ["Colour temperature slider", (s) => presence(s, c("ct-slider")), [Y, Y, N, N, N, N, N]],
    ["R/B gain steppers", (s) => presence(s, c("rbRed-stepper")), [Y, Y, Y, N, Y, N, Y]],
    ["R/B gain sliders", (s) => presence(s, c("rbBlue-slider")), [Y, Y, Y, N, Y, N, Y]],
    ["Focus group", (s) => presence(s, c("focus-group")), [Y, Y, Y, Y, B, Y, Y]],
    ["1-Push AF", (s) => presence(s, c("one-push-af")), [Y, Y, Y, Y, Y, N, Y]],
    ["Focus Position slider", (s) => presence(s, c("focus-slider")), [Y, Y, N, Y, Y, Y, N]],
    ["Focus readout", (s) => presence(s, c("focus-readout")), [N, N, Y, N, N, N, Y]],
    ["Distance line", (s) => presence(s, c("focus-distance")), [N, N, Y, N, N, N, Y]],
    ["Image style", (s) => presence(s, c("image-style")), [Y, Y, B, Y, B, Y, B]],
    ["Contrast", (s) => presence(s, c("contrast-slider")), [Y, Y, B, Y, B, Y, B]],
    ["Sharpness", (s) => presence(s, c("sharpness-slider")), [Y, Y, B, Y, B, Y, B]],
    ["Orientation", (s) => presence(s, c("orientation")), [Y, Y, B, Y, B, Y, B]],
    [
      "Bright slider",
      (s) => (presence(s, c("bright-slider")) === Y ? s.root.querySelector(`${c("bright-slider")} .section-caption`)!.textContent! : N),
      ["Bright", "Bright", "Pedestal", "Bright", N, "Bright", "Pedestal"],
    ],
    ["Saturation slider", (s) => presence(s, c("saturation-slider")), [Y, Y, B, B, Y, Y, B]],
    ["Chroma slider", (s) => presence(s, c("chroma-slider")), [N, N, N, N, N, N, N]],
    ["Hue slider", (s) => presence(s, c("hue-slider")), [Y, Y, B, B, B, Y, B]],
    ["Zoom slider", (s) => presence(s, c("zoom-slider")), [Y, Y, N, Y, Y, Y, N]],
    ["ISO/IRIS switch", (s) => presence(s, c("fader-switch")), [B, Y, B, Y, Y, B, B]],
    ["Fader shows (ISO chosen)", (s) => s.root.querySelector(".fader-title")!.textContent!, ["ISO", "ISO", "IRIS", "ISO", "ISO", "ISO", "IRIS"]],
    [
      "Fader shows (IRIS chosen)",
      (s) => {
        s.faderMode = "iris";
        s.render();
        return s.root.querySelector(".fader-title")!.textContent!;
      },
      ["ISO", "IRIS", "IRIS", "IRIS", "IRIS", "ISO", "IRIS"],
    ],
    ["Tracking row", (s) => presence(s, c("ai-tracking-row")), [Y, N, Y, Y, N, Y, N]],
    ["No-tracking note", (s) => presence(s, c("ai-none")), [N, Y, N, N, Y, N, Y]],
    ["Only Me", (s) => presence(s, c("only-me")), [Y, N, B, B, N, B, N]],
    ["Advanced tracking block", (s) => presence(s, c("ai-advanced")), [Y, B, B, B, B, B, B]],
    ["Tail Air tracking block", (s) => presence(s, c("ai-tail-air")), [N, N, N, N, N, Y, N]],
  ];

  // One strip per kind, on channels 0..6, each redrawn before it is looked at.
  let strips: ChannelStrip[] = [];
  it.each(table)("%s", (_name, look, expected) => {
    if (strips.length === 0) {
      // The focus readout shows only with a distance to show.
      strips = kinds.map((k, i) => stripOf(k, { focusLabel: "2.4 m" }, i));
    }
    const got = strips.map((s, i) => {
      store.desk.channels[i].protocolKind = kinds[i];
      store.states[i] = online({ focusLabel: "2.4 m" });
      s.faderMode = "iso";
      s.render();
      return look(s);
    });
    expect(got).toEqual(expected);
  });

  it("follows the state: AW legacy controls, Kato gains in R/B, the WB channel note in A", () => {
    const aw = stripOf("panasonicAW", { awLegacy: true });
    expect(presence(aw, c("ct-stepper"))).toBe("yes");
    expect(presence(aw, c("chroma-slider"))).toBe("yes");
    const kato = stripOf("katoVision", { wbMode: 16 });
    expect(presence(kato, c("rbRed-stepper"))).toBe("yes");
    expect(presence(kato, c("rbBlue-slider"))).toBe("yes");
    const rop = stripOf("panasonicHcRop", { wbChannel: "A" });
    expect(presence(rop, c("wb-channel-note"))).toBe("—");
    const rop2 = stripOf("panasonicHcRop", { wbChannel: "" });
    expect(rop2.root.querySelector(c("wb-channel-note"))!.textContent).toBe(
      "R/B gain needs white balance A or B — the camera is on PRE.",
    );
  });

  it("re-reads the kind at every render: a Tail 2 on Setup becomes an AW on Main", () => {
    const strip = stripOf("obsbotTail2");
    (strip.root.querySelector(".tab-audio") as HTMLButtonElement).click();
    expect(strip.tab).toBe("audio");
    store.desk.channels[0].protocolKind = "panasonicAW";
    strip.render();
    expect(strip.tab).toBe("main");
    expect(presence(strip, ".tab-audio")).toBe("—");
    expect(strip.root.querySelector(".fader-column .vfader-scale")!.textContent).toBe("4095");
    expect(strip.root.querySelector(`${c("bright-slider")} .section-caption`)!.textContent).toBe("Pedestal");
  });
});

describe("header", () => {
  it("shows the status word, or the detail while online, and no address without a host", () => {
    const strip = stripOf("genericVisca", { statusDetail: "Shutter stepping" });
    const label = strip.root.querySelector(".status-label") as HTMLElement;
    expect(label.textContent).toBe("Shutter stepping");
    expect(label.dataset.warn).toBe("true");
    store.states[0] = { ...defaultChannelState(), status: "failed", statusDetail: "Cannot reach" };
    store.desk.channels[0].host = "  ";
    strip.render();
    expect(label.textContent).toBe("ERROR");
    expect(label.title).toBe("Cannot reach");
    expect(strip.root.querySelector(".channel-host")!.textContent).toBe("no address");
    expect(enabled(strip, c("connect"))).toBe(false);
    expect(strip.root.querySelector(".channel-number")!.classList.contains("offline")).toBe(true);
  });

  it("locks every control but the tabs, the fader switch, the link badge and Connect", () => {
    const strip = stripOf("genericVisca", { exposureAuto: false });
    store.link[0] = { medium: "eth", mbitS: 940, gigabit: true };
    store.locked = true;
    strip.render();
    const usable = [...strip.root.querySelectorAll("button")]
      .filter((b) => !b.disabled && !b.closest("[hidden]") && !b.closest(".invisible"))
      .map((b) => b.dataset.control ?? b.className.split(" ")[0] + ":" + b.textContent);
    expect(usable.sort()).toEqual(
      ["connect", "net-badge:ETH 1G", "tab:Main", "tab:Paint", "tab:AI", "tab:Data", "console:ISO", "console:IRIS"].sort(),
    );
    expect(strip.root.querySelectorAll(".cslider:not(.disabled)").length).toBe(0);
  });

  it("Rec shows the take, or No card (disabled) when the card is reported absent", () => {
    const strip = stripOf("obsbotTail2", { card: { present: false, secondsLeft: 0 } });
    const rec = strip.root.querySelector(c("rec")) as HTMLButtonElement;
    expect([rec.textContent, rec.disabled]).toEqual(["No card", true]);
    store.states[0] = online({ card: null, isRecording: true, recordSeconds: 3723 });
    strip.render();
    expect([rec.textContent, rec.disabled]).toEqual(["1:02:03", false]);
    rec.click();
    expect(backend.calls.at(-1)).toEqual(["act", { index: 0, action: { type: "setRecording", value: false } }]);
  });

  it("with details hidden, a strip on Data returns to Main and keeps every pane in the layout", () => {
    const strip = stripOf("obsbotTail2");
    (strip.root.querySelector(".tab-data") as HTMLButtonElement).click();
    expect(strip.panes.data.hidden).toBe(false);
    expect(strip.panes.main.hidden).toBe(true);
    store.detailsHidden = true;
    strip.render();
    expect(strip.tab).toBe("main");
    const panes = Object.values(strip.panes);
    expect(panes.map((p) => p.hidden)).toEqual([false, false, false, false, false]);
    expect(panes.map((p) => p.classList.contains("pane-hidden"))).toEqual([false, true, true, true, true]);
  });

  it.each([
    [0, "0:00"],
    [7, "0:07"],
    [3599, "59:59"],
    [3600, "1:00:00"],
  ])("formatTake(%i) = %s", (s, text) => expect(formatTake(s)).toBe(text));

  it("link badge text and tooltip", () => {
    expect(linkBadge({ medium: "wifi", mbitS: 94, gigabit: false })).toEqual({
      text: "WIFI 100M",
      speed: "slow",
      title: "WIFI link — measured 11.8 MB/s (94 Mbit/s): only 100 Mb gets through — check the cable and the switch port. Click to measure again.",
    });
    expect(linkBadge({ medium: "", mbitS: 900, gigabit: true }).text).toBe("1G");
    expect(linkBadge({ medium: "", mbitS: 900, gigabit: true }).title.startsWith("Network link")).toBe(true);
  });
});

describe("controls send their actions", () => {
  const acts = () => backend.sent("act").map((a) => a.action);

  it("AGC, exposure compensation and the HC ROP iris steps", () => {
    let strip = stripOf("panasonicAW", { gainLabel: "AGC" });
    (strip.root.querySelector(c("agc")) as HTMLButtonElement).click();
    strip = stripOf("genericVisca", { exposureCompensation: 9 });
    (strip.root.querySelector(`${c("exp-comp")} button`) as HTMLButtonElement).click();
    strip = stripOf("panasonicHcRop", { exposureAuto: false, iris: 4000 });
    expect([...strip.root.querySelectorAll(".fader-column .vfader-scale")].map((e) => e.textContent)).toEqual(["1695", "8000"]);
    (strip.root.querySelector(c("fader-plus")) as HTMLButtonElement).click();
    expect(acts()).toEqual([
      { type: "setGainAuto", value: false },
      { type: "setExposureCompensation", value: 10 },
      { type: "setIris", value: 4000 - 105 },
    ]);
  });

  it("the AI pane's choices and the Setup pane's changes", () => {
    const strip = stripOf("obsbotTail2");
    store.audio[0] = { volume: 50, mute: false, agc: false, noiseReduction: true, noiseLevel: "strong", source: "micIn" };
    store.stream[0] = { output: "ndi", height: 1080, fps: 30, recordHeight: 1080, recordEncoder: "h264", recordBitrate: 100, recordMaxBitrate: 0 };
    strip.render();
    const click = (sel: string, label: string) =>
      ([...strip.root.querySelectorAll(`${sel} button`)].find((b) => b.textContent === label) as HTMLButtonElement).click();
    click(c("ai-advanced"), "Crazy");
    click(c("audio-noise"), "OFF");
    click(c("stream-size"), "4K");
    expect(acts()).toEqual([{ type: "setTrackSpeed", value: 4 }]);
    expect(backend.sent("audio_set").map((a) => a.change)).toEqual([
      { type: "noise", on: false, level: "strong" },
    ]);
    expect(backend.sent("stream_set").map((a) => a.change)).toEqual([{ type: "height", value: 2160 }]);
    expect(strip.root.querySelector(`${c("record-bitrate")} .readout`)!.textContent).toBe("100 of ? Mbit/s");
  });

  it("the Setup pane without readings says why and disables its controls", () => {
    store.desk.channels[0].host = "";
    const strip = stripOf("obsbotTail2");
    store.desk.channels[0].host = "";
    strip.render();
    expect(strip.root.querySelector(c("audio-note"))!.textContent).toBe(
      "Give this channel the camera's address to control its audio.",
    );
    expect(strip.root.querySelectorAll(`.pane-audio button:not(:disabled)`).length).toBe(1); // Clips…
  });

  it("the Data pane strikes unsupported queries and tells the direct-shutter result", () => {
    const strip = stripOf("genericVisca", {
      supportsDirectShutter: null,
      diagnostics: { ...defaultChannelState().diagnostics, feedback: { Hue: "7" }, unsupported: ["Hue"] },
    });
    const hue = strip.root.querySelector('[data-query="Hue"] .fb-value')!;
    expect([hue.textContent, hue.classList.contains("unsupported")]).toEqual(["7", true]);
    expect(strip.root.querySelector('[data-row="Direct shutter"] .fb-value')!.textContent).toBe("untested");
    expect(strip.root.querySelectorAll(".pane-data .feedback-row").length).toBe(27 + 9);
  });
});

describe("copy settings", () => {
  function sameKindDesk(kinds: ProtocolKind[]) {
    kinds.forEach((k, i) => {
      store.desk.channels[i] = { ...store.desk.channels[i], protocolKind: k, isEnabled: true, host: `127.0.0.${i + 2}` };
    });
  }

  it.each([
    ["no other channel of the kind", "No camera of this kind", true],
    ["same kind, all offline", "No camera online", true],
    ["same kind online", "Copy to…", false],
    ["same kind online, panel locked", "No camera online", true],
  ])("menu: %s", (what, prompt, disabled) => {
    sameKindDesk(["obsbotTail2", "genericVisca", "genericVisca", "obsbotTail2", "obsbotTail2", "obsbotTail2", "obsbotTail2", "obsbotTail2"]);
    if (what === "no other channel of the kind") store.desk.channels[2].protocolKind = "onvif";
    store.states.forEach((_, i) => (store.states[i] = online()));
    if (what === "same kind, all offline") store.states[2] = { ...defaultChannelState() };
    if (what.includes("locked")) store.locked = true;
    const strip = new ChannelStrip(1);
    const menu = strip.root.querySelector(".copy-menu") as HTMLSelectElement;
    expect(menu.options[0].textContent).toBe(prompt);
    expect(menu.disabled).toBe(disabled);
    // Only same-kind targets are offered.
    expect([...menu.options].filter((o) => o.value !== "" && !o.hidden).map((o) => o.textContent)).toEqual(
      what === "no other channel of the kind" ? [] : ["03"],
    );
  });

  it.each([
    ["auto exposure, WB 16", { exposureAuto: true, wbMode: 16 }, ["Exposure mode", "Exp comp", "Backlight", "Flicker", "White balance", "R gain", "B gain"]],
    ["manual exposure, WB 3", { exposureAuto: false, wbMode: 3 }, ["Exposure mode", "Shutter", "ISO", "Exp comp", "Backlight", "Flicker", "White balance", "Colour temp"]],
    ["auto exposure, WB 0", { exposureAuto: true, wbMode: 0 }, ["Exposure mode", "Exp comp", "Backlight", "Flicker", "White balance"]],
  ])("sends for %s", async (_what, patch, first) => {
    const list = await sendSettings(2, online(patch));
    const paint = ["Style", "Bright", "Contrast", "Saturation", "Sharpness", "Hue"];
    expect(list.map((e) => e.label)).toEqual([...first, ...paint]);
    expect(backend.calls.map(([, a]) => a.index)).toEqual(list.map(() => 2));
    expect(backend.calls.map(([, a]) => a.action.type)[0]).toBe("setExposureAuto");
  });

  it("ISO within 100 of the source is taken", async () => {
    const list = await sendSettings(1, online({ exposureAuto: false, iso: 800 }));
    const iso = list.find((e) => e.label === "ISO")!;
    expect(iso.taken(online({ iso: 900 }))).toBe(true);
    expect(iso.taken(online({ iso: 1000 }))).toBe(false);
  });

  async function wait(list: ChecklistEntry[], converge: (ms: number) => void) {
    vi.useFakeTimers();
    const t0 = Date.now();
    let done: string[] | null = null;
    let endedAt = 0;
    void awaitSettings(1, list).then((labels) => {
      done = labels;
      endedAt = Date.now() - t0;
    });
    for (let ms = 0; ms <= copyTimeoutMs + 2 * copyPollMs && done === null; ms += 100) {
      converge(ms);
      await vi.advanceTimersByTimeAsync(100);
    }
    return { labels: done as string[] | null, endedAt };
  }

  it("a target that converges 2 s late ends the wait then, with nothing missing", async () => {
    const source = online({ brightness: 70, hue: 30 });
    const list = await sendSettings(1, source);
    store.states[1] = online();
    const r = await wait(list, (ms) => {
      if (ms === 2000) store.states[1] = { ...source };
    });
    expect(r.labels).toEqual([]);
    expect(r.endedAt).toBeGreaterThanOrEqual(2000);
    expect(r.endedAt).toBeLessThanOrEqual(2000 + copyPollMs);
  });

  it("a target that never takes the hue is reported after the time-out with Hue alone", async () => {
    const source = online({ brightness: 70, hue: 30 });
    const list = await sendSettings(1, source);
    store.states[1] = { ...source, hue: 50 };
    const r = await wait(list, () => {});
    expect(r.labels).toEqual(["Hue"]);
    expect(r.endedAt).toBeGreaterThanOrEqual(copyTimeoutMs);
    expect(r.endedAt).toBeLessThanOrEqual(copyTimeoutMs + copyPollMs);
  });
});
