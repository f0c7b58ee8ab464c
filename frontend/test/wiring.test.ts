import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../src/backend/backend", () => import("./fake-backend"));

import { backend, listen, register } from "./fake-backend";
import { defaultDesk, onRender, offRender, resetState, store, tallyOf, visibleChannels } from "../src/desk/state";
import {
  loadAll,
  normalizeTrackingDelay,
  queueAudioChange,
  registerEventHandlers,
  resetWiring,
  selectChannel,
  sendStreamChange,
  setErrorReporter,
  setLocked,
  setPresetTrackingDelay,
  setSpeed,
  setViewMode,
} from "../src/desk/wiring";
import type { CameraAudio } from "../src/backend/types";

const names = () => backend.names();
const audio = (volume = 40): CameraAudio => ({
  volume,
  mute: false,
  agc: false,
  noiseReduction: false,
  noiseLevel: "weak",
  source: "micIn",
});

// A promise the test settles by hand, to hold a command in flight.
function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
const flush = () => new Promise((r) => setTimeout(r, 0));

beforeEach(() => {
  resetState();
  resetWiring();
  backend.reset();
  localStorage.clear();
});
afterEach(() => vi.useRealTimers());

describe("loadAll", () => {
  const full = () => ({
    get_desk: { ...defaultDesk(), viewMode: "eight" },
    snapshot_all: Array.from({ length: 8 }, () => ({ ...store.states[0], status: "online" })),
    get_tally: { config: { kind: "vMix", host: "h", port: 8099, password: "" }, snapshot: { status: "ok", states: {}, discoveredTarvo: [] } },
    get_midi: { map: { bindings: {} }, status: { sources: ["x"], learningFor: null, lastReceived: null }, catalogue: [] },
    show_state: { name: "Gala", path: "/s/Gala.kshw", dirty: true },
    control_status: { listening: true, port: 9110, clients: 1, error: null, addresses: [] },
    audio_all: [audio(), null, null, null, null, null, null, null],
    stream_all: Array(8).fill(null),
    link_all: Array(8).fill(null),
  });

  it("runs the nine commands in order, each after the last", async () => {
    backend.answers = full();
    await loadAll();
    expect(names()).toEqual([
      "get_desk", "snapshot_all", "get_tally", "get_midi", "show_state",
      "control_status", "audio_all", "stream_all", "link_all",
    ]);
    expect(store.desk.viewMode).toBe("eight");
    expect(store.states.every((s) => s.status === "online")).toBe(true);
    expect(store.show.name).toBe("Gala");
    expect(store.audio[0]?.volume).toBe(40);
  });

  it("stops at the first refusal and keeps what it loaded", async () => {
    backend.answers = full();
    delete backend.answers.show_state;
    await expect(loadAll()).rejects.toBe("Command show_state not found");
    expect(names()).toEqual(["get_desk", "snapshot_all", "get_tally", "get_midi", "show_state"]);
    expect(store.desk.viewMode).toBe("eight");
    expect(store.tally.config.kind).toBe("vMix");
    expect(store.midi.status.sources).toEqual(["x"]);
    expect(store.show.name).toBe("Untitled");
    expect(store.control.listening).toBe(false);
    expect(store.audio[0]).toBeNull();
  });
});

describe("audio queue", () => {
  it("merges volume changes made while one audio_set is in flight", async () => {
    store.audio[0] = audio();
    const inflight = deferred<CameraAudio>();
    let first = true;
    backend.answers.audio_set = ({ change }: { change: { value: number } }) => {
      if (first) {
        first = false;
        return inflight.promise;
      }
      return { ...audio(), volume: change.value };
    };
    queueAudioChange(0, { type: "volume", value: 1 });
    for (let v = 2; v <= 11; v++) queueAudioChange(0, { type: "volume", value: v });
    expect(store.audio[0]?.volume).toBe(11);
    inflight.resolve(audio(1));
    await flush();
    await flush();
    const sets = backend.calls.filter(([c]) => c === "audio_set").map(([, a]) => (a as { change: unknown }).change);
    expect(sets).toEqual([{ type: "volume", value: 1 }, { type: "volume", value: 11 }]);
    expect(store.audio[0]?.volume).toBe(11);
  });

  it("never merges across a pending change of another kind", async () => {
    store.audio[2] = audio();
    const inflight = deferred<CameraAudio>();
    let first = true;
    backend.answers.audio_set = () => {
      if (first) {
        first = false;
        return inflight.promise;
      }
      return audio();
    };
    queueAudioChange(2, { type: "volume", value: 40 });
    queueAudioChange(2, { type: "volume", value: 45 });
    queueAudioChange(2, { type: "mute", on: true });
    queueAudioChange(2, { type: "volume", value: 50 });
    // What the operator set shows at once.
    expect(store.audio[2]).toMatchObject({ volume: 50, mute: true });
    inflight.resolve(audio(40));
    for (let i = 0; i < 6; i++) await flush();
    const sets = backend.calls.filter(([c]) => c === "audio_set").map(([, a]) => (a as { change: unknown }).change);
    expect(sets).toEqual([
      { type: "volume", value: 40 },
      { type: "volume", value: 45 },
      { type: "mute", on: true },
      { type: "volume", value: 50 },
    ]);
  });

  it("keeps later changes on top of an answer that arrives while they wait", async () => {
    store.audio[1] = audio();
    const inflight = deferred<CameraAudio>();
    const second = deferred<CameraAudio>();
    let n = 0;
    backend.answers.audio_set = () => (++n === 1 ? inflight.promise : second.promise);
    queueAudioChange(1, { type: "mute", on: true });
    queueAudioChange(1, { type: "agc", on: true });
    inflight.resolve({ ...audio(), mute: true });
    await flush();
    expect(store.audio[1]).toMatchObject({ mute: true, agc: true });
    second.resolve({ ...audio(), mute: true, agc: true });
    await flush();
  });

  it("drops the queue and reloads every reading when a change fails", async () => {
    store.audio[0] = audio();
    const inflight = deferred<CameraAudio>();
    backend.answers.audio_set = () => inflight.promise;
    backend.answers.audio_all = [audio(77), null, null, null, null, null, null, null];
    const seen: (number | undefined)[] = [];
    const fn = (i?: number) => seen.push(i);
    onRender(fn);
    queueAudioChange(0, { type: "volume", value: 10 });
    queueAudioChange(0, { type: "mute", on: true });
    inflight.reject("The camera did not answer (timeout).");
    for (let i = 0; i < 4; i++) await flush();
    offRender(fn);
    expect(names()).toEqual(["audio_set", "audio_all"]);
    expect(store.audio[0]?.volume).toBe(77);
    expect(seen.every((i) => i === 0)).toBe(true);
  });

  it("ignores changes while locked or without a reading", async () => {
    store.audio[0] = audio();
    store.locked = true;
    queueAudioChange(0, { type: "volume", value: 3 });
    store.locked = false;
    queueAudioChange(1, { type: "volume", value: 3 });
    await flush();
    expect(backend.calls).toEqual([]);
    expect(store.audio[0]?.volume).toBe(40);
    expect(store.audio[1]).toBeNull();
  });
});

describe("stream changes", () => {
  it("refuse a second change of a busy channel, not of another", async () => {
    const a = deferred<unknown>();
    backend.answers.stream_set = () => a.promise;
    store.stream[0] = { output: "ndi", height: 1080, fps: 30 };
    store.stream[1] = { output: "ndi", height: 1080, fps: 30 };
    const first = sendStreamChange(0, { type: "output", output: "rtsp" });
    void sendStreamChange(0, { type: "output", output: "srt" });
    void sendStreamChange(1, { type: "output", output: "srt" });
    expect(store.streamBusy).toEqual([true, true, false, false, false, false, false, false]);
    expect(backend.calls.filter(([c]) => c === "stream_set")).toHaveLength(2);
    a.reject("Changed here, but not on every camera — CAM 2: busy");
    await first;
    expect(store.streamBusy[0]).toBe(false);
    expect(store.streamError[0]).toBe("Changed here, but not on every camera — CAM 2: busy");
  });
});

describe("speeds", () => {
  it("send one set_speeds 300 ms after the last change, with every axis", async () => {
    vi.useFakeTimers();
    backend.answers.set_speeds = null;
    setSpeed("pan", 20);
    vi.advanceTimersByTime(200);
    setSpeed("tilt", 5);
    vi.advanceTimersByTime(299);
    setSpeed("zoom", 7);
    vi.advanceTimersByTime(299);
    expect(backend.calls).toEqual([]);
    expect(store.desk.speeds).toEqual({ pan: 20, tilt: 5, zoom: 7 });
    vi.advanceTimersByTime(1);
    expect(backend.calls).toEqual([["set_speeds", { speeds: { pan: 20, tilt: 5, zoom: 7 } }]]);
  });
});

describe("setters whose command is refused", () => {
  it("go back to the back end's value and show the error, except selection and view mode", async () => {
    const errors: string[] = [];
    setErrorReporter((t) => errors.push(t));
    backend.answers.get_desk = { ...defaultDesk(), viewMode: "eight", speeds: { pan: 3, tilt: 4, zoom: 5 }, presetTrackingDelay: 2 };

    await setLocked(true);
    expect(store.locked).toBe(false);
    await selectChannel(5);
    expect(store.selected).toBe(0);
    await expect(setViewMode("ndi")).rejects.toBe("Command set_view_mode not found");
    expect(store.desk.viewMode).toBe("eight");
    await setPresetTrackingDelay(4);
    expect(store.desk.presetTrackingDelay).toBe(2);

    vi.useFakeTimers();
    setSpeed("pan", 24);
    await vi.advanceTimersByTimeAsync(300);
    vi.useRealTimers();
    await flush();
    expect(store.desk.speeds).toEqual({ pan: 3, tilt: 4, zoom: 5 });

    expect(errors).toEqual([
      "Command set_locked not found",
      "Command set_preset_tracking_delay not found",
      "Command set_speeds not found",
    ]);
  });

  it("keep the lock the back end last reported", async () => {
    setErrorReporter(() => {});
    backend.answers.set_locked = null;
    await setLocked(true);
    expect(store.locked).toBe(true);
    delete backend.answers.set_locked;
    await setLocked(false);
    expect(store.locked).toBe(true);
  });

  it("leave a newer call's value alone", async () => {
    setErrorReporter(() => {});
    const slow = deferred<unknown>();
    let n = 0;
    backend.answers.set_locked = () => (++n === 1 ? slow.promise : null);
    const first = setLocked(true);
    await setLocked(false);
    slow.reject("refused");
    await first;
    expect(store.locked).toBe(false);
  });

  it("keep their value when accepted", async () => {
    backend.answers.set_preset_tracking_delay = null;
    await setPresetTrackingDelay(1.234);
    expect(backend.calls).toEqual([["set_preset_tracking_delay", { seconds: 1.23 }]]);
  });
});

describe("preset tracking delay", () => {
  it.each([
    [5.3, 5],
    [-1, 0],
    [1.234, 1.23],
    [0.125, 0.13],
    [2.5, 2.5],
  ])("%f is stored as %f", (s, v) => {
    expect(normalizeTrackingDelay(s)).toBe(v);
  });
});

describe("view modes and pages", () => {
  it("switching to eight on page 1 shows page 0, and back to four keeps it", async () => {
    backend.answers.set_view_mode = null;
    store.page = 1;
    await setViewMode("eight");
    expect(store.page).toBe(0);
    expect(visibleChannels()).toEqual([0, 1, 2, 3, 4, 5, 6, 7]);
    await setViewMode("four");
    expect(store.page).toBe(0);
    expect(visibleChannels()).toEqual([0, 1, 2, 3]);
  });

  it("a selected event moves to the page that holds the channel", async () => {
    await registerEventHandlers({ menu() {}, cameraStateLoaded() {}, showError() {}, recordingStopped() {} });
    backend.emit("selected", 6);
    expect(store.page).toBe(1);
    expect(visibleChannels()).toEqual([4, 5, 6, 7]);
    store.desk.viewMode = "eight";
    backend.emit("selected", 6);
    expect(store.page).toBe(0);
  });

  it("selectChannel does not change the page and sends nothing for the same channel", async () => {
    backend.answers.set_selected = null;
    await selectChannel(0);
    expect(backend.calls).toEqual([]);
    await selectChannel(6);
    expect(store.page).toBe(0);
    expect(backend.calls).toEqual([["set_selected", { index: 6 }]]);
  });
});

describe("event handlers", () => {
  it("register in order and stop at a failed registration", async () => {
    listen.mockImplementation(async (event, fn) => {
      if (event === "channel-state") throw "no";
      return register(event, fn);
    });
    await registerEventHandlers({ menu() {}, cameraStateLoaded() {}, showError() {}, recordingStopped() {} });
    expect(backend.events()).toEqual([
      "menu", "show-state", "desk-reloaded", "locked", "control-status", "camera-state-loaded", "show-error",
    ]);
  });

  it("per-channel events render only their channel and ignore bad indices", async () => {
    await registerEventHandlers({ menu() {}, cameraStateLoaded() {}, showError() {}, recordingStopped() {} });
    const seen: (number | undefined)[] = [];
    const fn = (i?: number) => seen.push(i);
    onRender(fn);
    backend.emit("channel-state", { index: 3, state: { ...store.states[3], status: "online" } });
    backend.emit("audio-state", { index: 4, audio: audio(9) });
    backend.emit("channel-state", { index: 9, state: {} });
    backend.emit("tally", { status: "x", states: {}, discoveredTarvo: [] });
    offRender(fn);
    expect(seen).toEqual([3, 4, undefined]);
    expect(store.states[3].status).toBe("online");
    expect(store.audio[4]?.volume).toBe(9);
  });

  it("pass menu ids, show errors, record alerts and camera-state loads to the panel", async () => {
    const got: string[] = [];
    backend.answers = {
      get_desk: defaultDesk(), snapshot_all: [], get_tally: store.tally, get_midi: store.midi,
      show_state: store.show, control_status: store.control, audio_all: store.audio,
      stream_all: store.stream, link_all: store.link,
    };
    await registerEventHandlers({
      menu: (id) => got.push(`menu ${id}`),
      cameraStateLoaded: () => got.push("loaded"),
      showError: (t) => got.push(`error ${t}`),
      recordingStopped: (i) => got.push(`stopped ${i}`),
    });
    backend.emit("menu", "lock");
    backend.emit("show-error", "That file is not a Kelmar show: <b>x</b>");
    backend.emit("recording-stopped-unexpectedly", 2);
    backend.emit("camera-state-loaded", null);
    for (let i = 0; i < 12; i++) await flush();
    expect(got).toEqual(["menu lock", "error That file is not a Kelmar show: <b>x</b>", "stopped 2", "loaded"]);
  });
});

describe("store helpers", () => {
  it("tallyOf", () => {
    store.desk.channels[0].tallyKey = " 3 ";
    store.desk.channels[1].tallyKey = "   ";
    store.desk.channels[2].tallyKey = "9";
    store.tally.snapshot.states = { "3": "program" };
    expect(tallyOf(0)).toBeNull();
    store.tally.config.kind = "vMix";
    expect(tallyOf(0)).toBe("program");
    expect(tallyOf(1)).toBeNull();
    expect(tallyOf(2)).toBe("off");
    expect(tallyOf(3)).toBeNull();
  });

  it.each(["constructor", "toString", "__proto__", "hasOwnProperty"])("tallyOf a camera keyed %s", (key) => {
    store.tally.config.kind = "atem";
    store.desk.channels[0].tallyKey = key;
    store.tally.snapshot.states = JSON.parse('{"1": "preview"}');
    expect(tallyOf(0)).toBe("off");
    store.tally.snapshot.states = JSON.parse(`{"${key}": "program"}`);
    expect(tallyOf(0)).toBe("program");
  });

  it.each([
    [null, null, null, { j: true, d: false, f: false }],
    ["1", "1", "1", { j: true, d: true, f: true }],
    ["0", "0", "0", { j: false, d: false, f: false }],
    ["yes", "true", "", { j: true, d: false, f: false }],
  ])("local storage joystick=%s details=%s fit=%s", (j, d, f, want) => {
    if (j !== null) localStorage.setItem("kelmar.joystick", j);
    if (d !== null) localStorage.setItem("kelmar.detailsHidden", d);
    if (f !== null) localStorage.setItem("kelmar.fitScreen", f);
    resetState();
    expect({ j: store.joystick.enabled, d: store.detailsHidden, f: store.fitScreen }).toEqual(want);
  });
});
