import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../src/backend/backend", () => import("./fake-backend"));

import { backend } from "./fake-backend";

import { currentChannelSettings, openChannelSettings } from "../src/settings/settings";
import { bindingsAfterLearn, catalogueGroups } from "../src/settings/settings-midi";
import { defaultDesk, notifyMidiLearned, render, resetState, store } from "../src/desk/state";
import type { MidiBinding, MidiCatalogueEntry } from "../src/backend/types";
import { resetWiring } from "../src/desk/wiring";

const flush = async (n = 4) => {
  for (let i = 0; i < n; i++) await Promise.resolve();
};
const q = <T extends Element = HTMLElement>(sel: string, root: ParentNode = document) => root.querySelector(sel) as T;
const action = (key: string) => q(`.midi-action[data-key="${key}"]`);
const label = (key: string) => q(".midi-label", action(key)).textContent;
const sentMaps = () => backend.calls.filter(([c]) => c === "set_midi_map").map(([, a]) => (a as { map: unknown }).map);

const entry = (key: string, group: string): MidiCatalogueEntry => ({ key, label: key.toUpperCase(), group, hint: "button" });
const catalogue = [entry("panAxis", "Pan / Tilt"), entry("zoomAxis", "Zoom"), entry("home", "Pan / Tilt"), entry("preset1", "Presets")];
const note = (n: number): MidiBinding => ({ kind: "note", channel: 0, number: n });

beforeEach(() => {
  vi.useFakeTimers();
  resetState();
  resetWiring();
  backend.reset();
  backend.answers = { midi_cancel_learn: null, midi_learn: null, set_midi_map: null, ndi_sources: [] };
  document.body.replaceChildren();
  store.desk = defaultDesk();
  store.midi = {
    map: { bindings: { home: note(60) } },
    status: { sources: [], learningFor: null, lastReceived: null },
    catalogue,
  };
});
afterEach(() => {
  currentChannelSettings()?.close();
  vi.useRealTimers();
});

describe("MIDI Control rules", () => {
  it("groups keep the order of their first entry", () => {
    expect(catalogueGroups(catalogue).map(([g, list]) => [g, list.map((e) => e.index)])).toEqual([
      ["Pan / Tilt", [0, 2]],
      ["Zoom", [1]],
      ["Presets", [3]],
    ]);
  });
  it("a learned message leaves every other action", () => {
    const bindings = { home: note(60), preset1: note(61), zoomAxis: { kind: "controlChange" as const, channel: 0, number: 60 } };
    expect(bindingsAfterLearn(bindings, "panAxis", note(60))).toEqual({
      preset1: note(61),
      zoomAxis: bindings.zoomAxis,
      panAxis: note(60),
    });
  });
});

describe("MIDI Control section", () => {
  it("shows one row per action in its group, with its binding or a dash", () => {
    openChannelSettings();
    const groups = [...document.querySelectorAll(".midi-group")].map((g) =>
      [...g.querySelectorAll(".midi-action")].map((r) => (r as HTMLElement).dataset.key),
    );
    expect(groups).toEqual([["panAxis", "home"], ["zoomAxis"], ["preset1"]]);
    expect([label("home"), label("panAxis")]).toEqual(["NOTE 60 · CH 1", "—"]);
    expect(q<HTMLButtonElement>(".x", action("panAxis")).disabled).toBe(true);
  });

  it("learns an action, taking the message from the action that had it", async () => {
    openChannelSettings();
    q<HTMLButtonElement>(".learn", action("panAxis")).click();
    await flush();
    expect(backend.calls.at(-1)).toEqual(["midi_learn", { slot: -1 }]);
    store.midi.status = { ...store.midi.status, learningFor: -1 };
    render();
    expect(label("panAxis")).toBe("move a control…");
    // Learn on another action moves the learning there.
    q<HTMLButtonElement>(".learn", action("preset1")).click();
    await flush();
    expect(backend.calls.at(-1)).toEqual(["midi_learn", { slot: -4 }]);

    // The back end's status (learning over) comes before the learned binding.
    store.midi.status = { ...store.midi.status, learningFor: null };
    notifyMidiLearned(-1, note(60));
    await flush();
    expect(sentMaps()).toEqual([{ bindings: { panAxis: note(60) } }]);
    expect([label("panAxis"), label("home")]).toEqual(["NOTE 60 · CH 1", "—"]);
    notifyMidiLearned(-99, note(61));  // no such action
    expect(sentMaps()).toHaveLength(1);
  });

  it("✕ clears one action and Clear all every one", async () => {
    store.midi.map.bindings.preset1 = note(61);
    openChannelSettings();
    q<HTMLButtonElement>(".x", action("home")).click();
    [...document.querySelectorAll("button")].find((b) => b.textContent === "Clear all")!.click();
    await flush();
    expect(sentMaps()).toEqual([{ bindings: { preset1: note(61) } }, { bindings: {} }]);
    expect(label("preset1")).toBe("—");
  });
});
