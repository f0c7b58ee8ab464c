import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { backEndTallyKinds } from "./kinds";

vi.mock("../src/backend/backend", () => import("./fake-backend"));

import { backend } from "./fake-backend";

import { defaultPortFor } from "../src/desk/capabilities";
import {
  NO_FREE_CHANNEL,
  chooseProtocol,
  chooseTransport,
  currentChannelSettings,
  mergeForApply,
  openChannelSettings,
  useDiscoveryStandIn,
} from "../src/settings/settings";
import { parsePort } from "../src/settings/settings-kit";
import { defaultDesk, notifyMidiLearned, render, resetState, store } from "../src/desk/state";
import type { ChannelConfig, Desk, DiscoveryReport, ProtocolKind, ViscaTransport } from "../src/backend/types";
import { resetWiring } from "../src/desk/wiring";

const flush = async (n = 4) => {
  for (let i = 0; i < n; i++) await Promise.resolve();
};
const names = () => backend.names();
const q = <T extends Element = HTMLElement>(sel: string, root: ParentNode = document) => root.querySelector(sel) as T;
const row = (n: number) => q(`.settings-row[data-channel="${n}"]`);
const fields = (n: number) => [...row(n).children].filter((c) => c.tagName === "INPUT") as HTMLInputElement[];
const type = (input: HTMLInputElement, text: string) => {
  input.focus();
  input.value = text;
  input.dispatchEvent(new Event("input"));
};
const button = (label: string, root: ParentNode = document) =>
  [...root.querySelectorAll("button")].find((b) => b.textContent === label) as HTMLButtonElement;
const dialog = () => currentChannelSettings()!;

// A desk as the back end sends it: every key present, with records the dialog never shows.
function backendDesk(): Desk {
  const desk = defaultDesk();
  desk.channels = desk.channels.map((c) => ({
    ...c,
    username: "admin",
    password: "secret",
    presetTracking: { "1": true },
    presetFocus: { "1": 40 },
    presetAdvancedTracking: {},
    presetStored: [1],
    presetExposure: {},
  }));
  return desk;
}

beforeEach(() => {
  vi.useFakeTimers();
  resetState();
  store.tally.kinds = { ...backEndTallyKinds };
  resetWiring();
  backend.reset();
  backend.answers = { midi_cancel_learn: null };
  document.body.replaceChildren();
  store.desk = backendDesk();
});
afterEach(() => {
  currentChannelSettings()?.close();
  document.body.replaceChildren();
  useDiscoveryStandIn(null);
  vi.useRealTimers();
});

describe("port field", () => {
  it.each([
    ["8080x", 8080],
    ["  554", 554],
    ["65535", 65535],
    ["1", 1],
    ["0", null],
    ["65536", null],
    ["abc", null],
    ["-5", null],
    ["", null],
    ["99999999999999999999", null],
  ])("%j reads as %j", (text, port) => {
    expect(parsePort(text)).toBe(port);
  });

  it("stores what it reads on every keystroke and shows the stored port again after leaving", () => {
    openChannelSettings();
    const port = fields(2)[2];
    type(port, "8080x");
    expect(dialog().copy[1].port).toBe(8080);
    type(port, "70000");
    expect(dialog().copy[1].port).toBe(8080);
    expect(port.value).toBe("70000");
    port.blur();
    dialog().refresh();
    expect(port.value).toBe("8080");
    // The desk itself is untouched until Apply.
    expect(store.desk.channels[1].port).toBe(52381);
  });
});

describe("protocol and transport", () => {
  const record = (kind: ProtocolKind, transport: ViscaTransport): ChannelConfig => ({
    ...backendDesk().channels[0],
    protocolKind: kind,
    viscaTransport: transport,
    port: 1234,
  });

  it.each([
    ["obsbotTail2", "rawUDP", 52381],
    ["genericVisca", "rawUDP", 1259],
    ["genericVisca", "rawTCP", 5678],
    ["genericVisca", "encapsulatedUDP", 52381],
    ["katoVision", "rawTCP", 5678],
    ["panasonicAW", "rawUDP", 80],
    ["onvif", "encapsulatedUDP", 80],
    ["obsbotTailAir", "rawTCP", 52381],
    ["panasonicHcRop", "rawUDP", 49152],
  ] as [ProtocolKind, ViscaTransport, number][])("%s with %s takes port %d and keeps the transport", (kind, transport, port) => {
    const r = record("obsbotTail2", transport);
    chooseProtocol(r, kind);
    expect([r.protocolKind, r.viscaTransport, r.port]).toEqual([kind, transport, port]);
    expect(defaultPortFor(kind, transport)).toBe(port);
  });

  it.each([
    ["encapsulatedUDP", 52381],
    ["rawTCP", 5678],
    ["rawUDP", 1259],
  ] as [ViscaTransport, number][])("the %s button sets port %d", (mode, port) => {
    const r = record("genericVisca", "encapsulatedUDP");
    chooseTransport(r, mode);
    expect([r.viscaTransport, r.port]).toEqual([mode, port]);
  });

  it("in the table: the protocol menu replaces a typed port, the transport buttons show for VISCA and Kato only", () => {
    store.desk.channels[0].viscaTransport = "rawUDP";
    openChannelSettings();
    const select = q<HTMLSelectElement>(".protocol-select", row(1));
    const transports = q(".protocol-transports", row(1));
    const port = fields(1)[2];
    expect(transports.hidden).toBe(true);
    type(port, "9000");
    port.blur();
    select.value = "genericVisca";
    select.dispatchEvent(new Event("change"));
    expect(port.value).toBe("1259");
    expect(transports.hidden).toBe(false);
    expect(button("Raw UDP", row(1)).classList.contains("active")).toBe(true);
    button("Raw TCP", row(1)).click();
    expect([dialog().copy[0].viscaTransport, port.value]).toEqual(["rawTCP", "5678"]);
    select.value = "panasonicAW";
    select.dispatchEvent(new Event("change"));
    expect([port.value, transports.hidden, dialog().copy[0].viscaTransport]).toEqual(["80", true, "rawTCP"]);
  });
});

describe("Apply", () => {
  it("merges the dialog's fields into the desk as it is at Apply, and nothing else", () => {
    const opened = backendDesk().channels;
    const now = backendDesk().channels;
    now[2] = { ...now[2], presetStored: [1, 3], presetTracking: { "1": true, "3": false }, recordArmed: true, expRecallEnabled: true };
    const copy = opened.map((c) => ({ ...c }));
    copy[2] = { ...copy[2], name: "Wide", host: "10.0.0.3", port: 5678, isEnabled: true, protocolKind: "genericVisca", viscaTransport: "rawTCP", ndiSource: "PC (Wide)", tallyKey: "3", midiBinding: { kind: "note", channel: 0, number: 60 } };
    const merged = mergeForApply(now, copy);
    expect(merged[2]).toEqual({
      ...now[2],
      name: "Wide",
      host: "10.0.0.3",
      port: 5678,
      isEnabled: true,
      protocolKind: "genericVisca",
      viscaTransport: "rawTCP",
      ndiSource: "PC (Wide)",
      tallyKey: "3",
      midiBinding: { kind: "note", channel: 0, number: 60 },
    });
    expect(merged.map((c) => c.id)).toEqual([1, 2, 3, 4, 5, 6, 7, 8]);
  });

  it("keeps a preset stored and a camera armed while the dialog was open", async () => {
    openChannelSettings();
    // While the dialog is open the back end stores preset 3 on channel 1 and arms it.
    const later = backendDesk();
    later.channels[0] = { ...later.channels[0], presetStored: [1, 3], recordArmed: true };
    backend.answers.get_desk = later;
    backend.answers.apply_configs = ({ configs }: { configs: ChannelConfig[] }) => ({ ...later, channels: configs });
    type(fields(1)[0], "  Stage  ");
    type(fields(2)[0], "   ");
    dialog().copy[3].tallyKey = "  ";
    button("Apply").click();
    await flush(8);
    expect(names()).toEqual(["ndi_sources", "get_desk", "apply_configs", "midi_cancel_learn"]);
    const sent = (backend.calls[2][1] as { configs: ChannelConfig[] }).configs;
    expect(sent[0]).toMatchObject({ name: "Stage", presetStored: [1, 3], recordArmed: true, password: "secret" });
    expect(sent[1].name).toBe("CAM 2");
    expect(sent[3].tallyKey).toBeNull();
    expect(store.desk.channels[0].name).toBe("Stage");
    expect(q(".settings-overlay")).toBeNull();
  });

  it("a refusal keeps the dialog and its edits and shows the back end's text", async () => {
    openChannelSettings();
    backend.answers.get_desk = backendDesk();
    backend.answers.apply_configs = () => {
      throw "Could not save desk.json: disk full";
    };
    type(fields(1)[1], "10.0.0.9");
    button("Apply").click();
    await flush(8);
    expect(q(".settings-overlay")).not.toBeNull();
    expect(q(".modal.dialog .dialog-text").textContent).toBe("Could not save desk.json: disk full");
    expect(q(".modal.dialog").classList.contains("error")).toBe(true);
    expect(dialog().copy[0].host).toBe("10.0.0.9");
    expect(store.desk.channels[0].host).toBe("");
    q<HTMLButtonElement>(".modal.dialog .dialog-ok").click();
    await flush();
  });
});

describe("opening and closing", () => {
  it("builds nine columns, focuses channel 1's name and lists NDI sources every 2 s until closed", async () => {
    store.desk.channels[4].ndiSource = "STUDIO (Cam 5)";
    let listing: unknown = () => {
      throw "NDI cannot run on this computer (its CPU is not supported).";
    };
    backend.answers.ndi_sources = () => (typeof listing === "function" ? (listing as () => unknown)() : listing);
    openChannelSettings();
    expect([...q(".settings-row.head").children].map((c) => c.textContent)).toEqual([
      "CH", "NAME", "IP ADDRESS OR HOSTNAME", "PORT", "ON", "PROTOCOL", "—", "MIDI SELECT", "NDI SOURCE",
    ]);
    expect(document.querySelectorAll(".settings-row:not(.head)")).toHaveLength(8);
    expect(q(".settings-ch", row(8)).textContent).toBe("08");
    expect(document.activeElement).toBe(fields(1)[0]);
    expect(fields(3).map((f) => f.placeholder)).toEqual(["CAM 3", "192.168.1.53", "52381"]);
    await flush();
    const ndi = q<HTMLSelectElement>(".ndi-source-select", row(5));
    expect([...ndi.options].map((o) => o.text)).toEqual(["Auto (NDI unavailable)", "STUDIO (Cam 5) (not found)"]);
    expect(ndi.title).toBe("NDI cannot run on this computer (its CPU is not supported).");
    listing = [{ name: "STUDIO (Cam 5)", url: null }, { name: "STUDIO (Cam 6)", url: null }];
    await vi.advanceTimersByTimeAsync(2000);
    expect([...ndi.options].map((o) => o.text)).toEqual(["Auto — this camera's address", "STUDIO (Cam 5)", "STUDIO (Cam 6)"]);
    expect(ndi.value).toBe("STUDIO (Cam 5)");
    const first = ndi.options[0];
    await vi.advanceTimersByTimeAsync(2000);
    expect(ndi.options[0]).toBe(first);
    expect(names().filter((n) => n === "ndi_sources")).toHaveLength(3);

    type(fields(1)[0], "Edited");
    button("Cancel").click();
    await vi.advanceTimersByTimeAsync(6000);
    expect(names().filter((n) => n === "ndi_sources")).toHaveLength(3);
    expect(names()).toContain("midi_cancel_learn");
    expect(q(".settings-overlay")).toBeNull();
    expect(store.desk.channels[0].name).toBe("CAM 1");
  });

  it("closes on Escape inside it and on a press outside the panel, one dialog at a time", () => {
    openChannelSettings();
    openChannelSettings();
    expect(document.querySelectorAll(".settings-overlay")).toHaveLength(1);
    fields(2)[1].dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    expect(q(".settings-overlay")).toBeNull();
    openChannelSettings();
    q(".modal.settings").dispatchEvent(new Event("pointerdown", { bubbles: true }));
    expect(q(".settings-overlay")).not.toBeNull();
    q(".settings-overlay").dispatchEvent(new Event("pointerdown", { bubbles: true }));
    expect(q(".settings-overlay")).toBeNull();
  });

  it("Enable all with an address and Reset ports change the working copy only", () => {
    store.desk.channels[1] = { ...store.desk.channels[1], host: " 10.0.0.2 ", port: 80, protocolKind: "panasonicAW" };
    openChannelSettings();
    button("Enable all with an address").click();
    button("Reset ports to 52381").click();
    expect(dialog().copy.map((c) => c.isEnabled)).toEqual([false, true, false, false, false, false, false, false]);
    expect(fields(2)[2].value).toBe("52381");
    expect(row(2).querySelector(".switch")!.classList.contains("on")).toBe(true);
    expect(store.desk.channels[1]).toMatchObject({ isEnabled: false, port: 80 });
  });
});

describe("tally key cell", () => {
  it("follows the configured tally kind at every refresh", () => {
    openChannelSettings();
    const head = q(".settings-row.head").children[6];
    const cell = q(".tally-cell", row(2));
    const field = q<HTMLInputElement>("input", cell);
    const menu = q<HTMLSelectElement>(".tally-menu", cell);
    expect([head.textContent, field.disabled, cell.classList.contains("disabled"), menu.hidden]).toEqual(["—", true, true, true]);

    store.tally.config = { kind: "obs", host: "", port: 4455, password: "" };
    render();
    expect([head.textContent, field.disabled, field.placeholder, field.classList.contains("mono")]).toEqual([
      "SOURCE NAME", false, "Source name", false,
    ]);

    store.tally.config = { kind: "tarvo", host: "", port: 0, password: "" };
    render();
    expect([head.textContent, field.placeholder, menu.hidden]).toEqual(["INPUT NAME", "2", false]);
    expect([...menu.options].map((o) => [o.text, o.disabled])).toEqual([["▾", false], ["No inputs seen yet", true]]);
    store.tally.snapshot = { status: "ok", states: { Stage: "off", Audience: "program" }, discoveredTarvo: [] };
    render();
    menu.value = "Stage";
    menu.dispatchEvent(new Event("change"));
    dialog().refresh();
    expect([dialog().copy[1].tallyKey, field.value]).toEqual(["Stage", "Stage"]);
    expect([...menu.options].map((o) => o.text)).toEqual(["▾", "Audience", "Stage", "Clear"]);
    expect(menu.selectedIndex).toBe(0);
    menu.value = menu.options[3].value;
    menu.dispatchEvent(new Event("change"));
    expect(dialog().copy[1].tallyKey).toBeNull();
  });
});

describe("MIDI select", () => {
  it("a learned binding moves to its channel; ✕ clears it; learning shows in the label", async () => {
    const note = { kind: "note" as const, channel: 0, number: 60 };
    store.desk.channels[4].midiBinding = { ...note };
    backend.answers.midi_learn = null;
    openChannelSettings();
    const label = (n: number) => q(".midi-label", row(n)).textContent;
    expect([label(5), label(2)]).toEqual(["NOTE 60 · CH 1", "unassigned"]);
    button("Learn", row(2)).click();
    await flush();
    expect(backend.calls.find(([c]) => c === "midi_learn")?.[1]).toEqual({ slot: 2 });
    store.midi.status = { ...store.midi.status, learningFor: 2 };
    render();
    expect(label(2)).toBe("press a button…");
    expect(q(".learn", row(2)).textContent).toBe("…");

    notifyMidiLearned(2, note);
    expect(dialog().copy[1].midiBinding).toEqual(note);
    expect(dialog().copy[4].midiBinding).toBeNull();
    // An action slot never takes a camera's binding.
    notifyMidiLearned(-3, note);
    expect(dialog().copy[1].midiBinding).toEqual(note);
    expect(store.desk.channels[4].midiBinding).toEqual(note);

    store.midi.status = { ...store.midi.status, learningFor: null };
    render();
    expect(label(2)).toBe("NOTE 60 · CH 1");
    q<HTMLButtonElement>(".x", row(2)).click();
    expect([dialog().copy[1].midiBinding, label(2), q<HTMLButtonElement>(".x", row(2)).disabled]).toEqual([null, "unassigned", true]);
  });
});

describe("discovery against a stand-in result", () => {
  const report = (): DiscoveryReport => ({
    found: [
      {
        host: "10.0.0.21",
        name: "PTZ-1",
        matches: [
          { kind: "genericVisca", port: 5678, viscaTransport: "rawTCP", detail: "VISCA over TCP 5678" },
          { kind: "onvif", port: 80, viscaTransport: "encapsulatedUDP", detail: "ONVIF device service" },
          { kind: "onvif", port: 8080, viscaTransport: "encapsulatedUDP", detail: "ONVIF on 8080" },
        ],
      },
      { host: "10.0.0.22", name: "", matches: [{ kind: "panasonicAW", port: 80, viscaTransport: "encapsulatedUDP", detail: "AW-HE40" }] },
      { host: "10.0.0.23", name: "Desk", matches: [{ kind: "obsbotTail2", port: 52381, viscaTransport: "encapsulatedUDP", detail: "Tail 2" }] },
    ],
    scanned: 253,
    networks: ["10.0.0.5/24", "192.168.7.2/24"],
  });
  const area = () => q(".discover");
  const rows = () => [...document.querySelectorAll(".discover-row")] as HTMLElement[];

  it("searches without the table's hosts, lists what it found and adds one or all", async () => {
    store.desk.channels[0] = { ...store.desk.channels[0], host: "10.0.0.11", isEnabled: true };
    store.desk.channels[1] = { ...store.desk.channels[1], name: "Stage left" };
    const search = vi.fn(async (_skip: string[]) => report());
    let answer!: () => void;
    useDiscoveryStandIn((skip) => {
      search(skip);
      return new Promise((resolve) => (answer = () => resolve(report())));
    });
    openChannelSettings();
    expect(area().hidden).toBe(true);
    type(fields(3)[1], " 10.0.0.13 ");
    button("Find cameras on the network").click();
    expect(area().textContent).toBe(
      "Searching the network for cameras… a few seconds on a normal network, up to half a minute on a wide one.",
    );
    expect(button("Find cameras on the network").disabled).toBe(true);
    button("Find cameras on the network").click();
    expect(search).toHaveBeenCalledTimes(1);
    expect(search).toHaveBeenCalledWith(["10.0.0.11", "10.0.0.13"]);
    answer();
    await flush();
    expect(button("Find cameras on the network").disabled).toBe(false);
    expect(q(".discover-note").textContent).toBe(
      "Found 3 cameras among 253 addresses on 10.0.0.5/24, 192.168.7.2/24. Cameras already in a channel are not listed.",
    );
    expect(rows().map((r) => [...r.children].map((c) => c.textContent))).toEqual([
      ["10.0.0.21", "PTZ-1", "VISCA  (also answers as ONVIF)", "Add"],
      ["10.0.0.22", "—", "Panasonic AW", "Add"],
      ["10.0.0.23", "Desk", "OBSBOT Tail 2", "Add"],
    ]);
    expect(rows()[0].title).toBe("VISCA over TCP 5678 · ONVIF device service · ONVIF on 8080");

    // The first free channel is 2: its own name stays.
    button("Add", rows()[0]).click();
    expect(dialog().copy[1]).toMatchObject({ name: "Stage left", host: "10.0.0.21", protocolKind: "genericVisca", port: 5678, viscaTransport: "rawTCP", isEnabled: true });
    expect(fields(2)[1].value).toBe("10.0.0.21");
    expect(button("Added", rows()[0]).disabled).toBe(true);

    // Add all: the nameless camera keeps CAM 4, the named one renames CAM 5.
    button("Add all").click();
    expect(dialog().copy.slice(3, 5).map((c) => [c.name, c.host, c.protocolKind, c.port])).toEqual([
      ["CAM 4", "10.0.0.22", "panasonicAW", 80],
      ["Desk", "10.0.0.23", "obsbotTail2", 52381],
    ]);
    expect(button("Add all")).toBeUndefined();
    expect(rows().map((r) => r.lastElementChild!.textContent)).toEqual(["Added", "Added", "Added"]);
    expect(store.desk.channels[1].host).toBe("");
  });

  it("with every channel in use, Add says so and changes nothing", async () => {
    store.desk.channels = store.desk.channels.map((c, i) => ({ ...c, host: `10.0.1.${i + 1}` }));
    useDiscoveryStandIn(async () => report());
    openChannelSettings();
    await dialog().findCameras();
    button("Add", rows()[1]).click();
    expect(q(".discover-notice").textContent).toBe(NO_FREE_CHANNEL);
    button("Add all").click();
    expect(q(".discover-notice").textContent).toBe(NO_FREE_CHANNEL);
    expect(rows().map((r) => r.lastElementChild!.textContent)).toEqual(["Add", "Add", "Add"]);
    expect(dialog().copy.map((c) => c.host)).toEqual(store.desk.channels.map((c) => c.host));
  });

  it("shows an empty result and a failure, and a new search forgets what was added", async () => {
    let next: () => Promise<DiscoveryReport> = async () => ({ found: [], scanned: 254, networks: ["10.0.0.5/24"] });
    useDiscoveryStandIn(() => next());
    openChannelSettings();
    await dialog().findCameras();
    expect(area().textContent).toBe(
      "Nothing new found among 254 addresses on 10.0.0.5/24. Check the camera is powered, on this network, and has its network control switched on (a Panasonic needs IP REMOTE, an ONVIF camera needs ONVIF enabled).",
    );
    next = async () => {
      throw "No network to search.";
    };
    await dialog().findCameras();
    expect(area().textContent).toBe("The search failed: No network to search.");
    next = async () => report();
    await dialog().findCameras();
    button("Add", rows()[2]).click();
    await dialog().findCameras();
    expect(rows()[2].lastElementChild!.textContent).toBe("Add");
  });

  it("without a stand-in the Find button runs the back end's search", async () => {
    backend.answers.discover_cameras = { found: [], scanned: 0, networks: [] };
    openChannelSettings();
    await dialog().findCameras();
    expect(backend.calls.find(([c]) => c === "discover_cameras")?.[1]).toEqual({ skip: [] });
  });
});
