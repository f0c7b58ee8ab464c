import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { backEndTallyKinds } from "./kinds";

vi.mock("../src/backend/backend", () => import("./fake-backend"));

import { currentChannelSettings, openChannelSettings } from "../src/settings/settings";
import { TARVO_PRODUCT_PAGE, tallyIntroText } from "../src/settings/settings-tally";
import { render, resetState, store } from "../src/desk/state";
import type { TallyConfig } from "../src/backend/types";
import { resetWiring } from "../src/desk/wiring";
import { backend } from "./fake-backend";

const flush = async (n = 4) => {
  for (let i = 0; i < n; i++) await Promise.resolve();
};
const section = () => document.querySelector(".tally-section") as HTMLElement;
const q = <T extends HTMLElement>(sel: string) => section().querySelector(sel) as T;
const kindButton = (label: string) =>
  [...section().querySelectorAll<HTMLButtonElement>(".tally-kind")].find((b) => b.textContent === label)!;
const button = (label: string) =>
  [...section().querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent === label)!;
const sent = () => backend.calls.filter(([c]) => c === "apply_tally").map(([, a]) => (a as { config: TallyConfig }).config);
const commit = (input: HTMLInputElement, text: string) => {
  input.value = text;
  input.dispatchEvent(new Event("change"));
};

beforeEach(() => {
  resetState();
  resetWiring();
  backend.reset();
  // Every tally command is accepted; the shell has no link opener.
  backend.answerRest(null);
  backend.refuse("plugin:opener|open_url", "no opener");
  document.body.replaceChildren();
  store.tally.config = { kind: "vMix", host: "10.0.0.5", port: 8099, password: "" };
  store.tally.kinds = { ...backEndTallyKinds };
  openChannelSettings();
});
afterEach(() => {
  currentChannelSettings()?.close();
  document.body.replaceChildren();
});

describe("tally source section", () => {
  it("kind buttons set the kind's port, keep host and password, and show the kind's fields", async () => {
    kindButton("OBS").click();
    await flush();
    expect(sent().at(-1)).toEqual({ kind: "obs", host: "10.0.0.5", port: 4455, password: "" });
    expect(kindButton("OBS").classList.contains("active")).toBe(true);
    expect(q(".tally-password").hidden).toBe(false);
    expect(q(".tally-address").hidden).toBe(false);
    expect(q(".tally-intro").textContent).toBe(tallyIntroText("obs"));

    const cases: [string, number, { address: boolean; tarvo: boolean }][] = [
      ["Off", 0, { address: true, tarvo: true }],
      ["Tarvo", 0, { address: true, tarvo: false }],
      ["ATEM", 9910, { address: false, tarvo: true }],
    ];
    for (const [label, port, hidden] of cases) {
      kindButton(label).click();
      await flush();
      expect(sent().at(-1)?.port).toBe(port);
      expect(sent().at(-1)?.host).toBe("10.0.0.5");
      expect(q(".tally-address").hidden).toBe(hidden.address);
      expect(q(".tally-tarvo").hidden).toBe(hidden.tarvo);
      expect(q(".tally-password").hidden).toBe(true);
    }
  });

  it("fields send on commit: trimmed host, a port in range only, the password as typed", async () => {
    commit(q<HTMLInputElement>(".tally-host"), "  192.168.1.40 ");
    commit(q<HTMLInputElement>(".tally-port"), "9000abc");
    commit(q<HTMLInputElement>(".tally-password"), " pw ");
    await flush();
    expect(sent()).toEqual([
      { kind: "vMix", host: "192.168.1.40", port: 8099, password: "" },
      { kind: "vMix", host: "192.168.1.40", port: 9000, password: "" },
      { kind: "vMix", host: "192.168.1.40", port: 9000, password: " pw " },
    ]);
    for (const bad of ["70000", "0", "port"]) commit(q<HTMLInputElement>(".tally-port"), bad);
    await flush();
    expect(sent()).toHaveLength(3);
    expect(q<HTMLInputElement>(".tally-port").value).toBe("9000");
  });

  it("shows the back end's status and reconnects on Reconnect and Rescan", async () => {
    store.tally.snapshot = { status: "vMix: Connection refused", states: {}, discoveredTarvo: [] };
    render();
    expect(q(".tally-status-text").textContent).toBe("vMix: Connection refused");
    button("Reconnect").click();
    button("Rescan").click();
    await flush();
    expect(backend.calls.filter(([c]) => c === "reconnect_tally")).toHaveLength(2);
  });

  it("says what is missing instead of Off, and searches no more once the search failed", () => {
    for (const [kind, label] of [["vMix", "vMix"], ["obs", "OBS"], ["atem", "ATEM"]] as const) {
      store.tally.config = { kind, host: "  ", port: 0, password: "" };
      store.tally.snapshot = { status: "Off", states: {}, discoveredTarvo: [] };
      render();
      expect(q(".tally-status-text").textContent).toBe(`No address: type the ${label} address`);
    }
    store.tally.config = { kind: "tarvo", host: "", port: 0, password: "" };
    store.tally.snapshot = { status: "Tarvo discovery: Daemon not running", states: {}, discoveredTarvo: [] };
    render();
    expect(q(".tally-status-text").textContent).toBe("Tarvo discovery: Daemon not running");
    expect(q(".tally-found").hidden).toBe(true);
  });

  it("Tarvo: searching, one found, a menu for several; Get Tarvo falls back to a window", async () => {
    store.tally.config = { kind: "tarvo", host: "", port: 0, password: "" };
    render();
    expect(q(".tally-found").textContent).toBe("Searching…");
    expect(q(".tally-instance").hidden).toBe(true);

    store.tally.snapshot = { status: "Tarvo connected", states: {}, discoveredTarvo: ["Studio A"] };
    render();
    expect(q(".tally-found").textContent).toBe("Found: Studio A");

    store.tally.snapshot = { ...store.tally.snapshot, discoveredTarvo: ["Studio A", "Studio B"] };
    render();
    const menu = q<HTMLSelectElement>(".tally-instance");
    expect(menu.hidden).toBe(false);
    expect(q(".tally-found").hidden).toBe(true);
    expect([...menu.options].map((o) => [o.value, o.text])).toEqual([
      ["", "First found"],
      ["Studio A", "Studio A"],
      ["Studio B", "Studio B"],
    ]);
    menu.value = "Studio B";
    menu.dispatchEvent(new Event("change"));
    await flush();
    expect(sent().at(-1)).toEqual({ kind: "tarvo", host: "Studio B", port: 0, password: "" });

    const opened = vi.spyOn(window, "open").mockImplementation(() => null);
    button("Get Tarvo").click();
    await flush();
    expect(backend.calls.at(-1)).toEqual(["plugin:opener|open_url", { url: TARVO_PRODUCT_PAGE }]);
    expect(opened).toHaveBeenCalledWith(TARVO_PRODUCT_PAGE, "_blank", "noopener");
    // A reserved example name (RFC 2606): never someone else's site.
    expect(new URL(TARVO_PRODUCT_PAGE).hostname).toMatch(/(^|\.)example$/);
  });

  it("the MIDI activity note appears once MIDI has come in", () => {
    const note = section().querySelector(".settings-note") as HTMLElement;
    expect(note.hidden).toBe(true);
    store.midi.status = { ...store.midi.status, sources: ["Pad", "Knobs"], lastReceived: "NOTE 60 · CH 1" };
    render();
    expect(note.hidden).toBe(false);
    expect(note.textContent).toBe("Last MIDI in: NOTE 60 · CH 1  ·  2 source(s) connected");
  });
});
