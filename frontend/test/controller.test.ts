import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../src/backend/backend", () => import("./fake-backend"));


import {
  axisSpeed,
  controllerName,
  panTiltFromAxes,
  pollController,
  readController,
  resetController,
  startControllerWatch,
  zoomFromAxis,
} from "../src/ptz/controller";
import { defaultChannelState, resetState, store } from "../src/desk/state";
import { resetWiring } from "../src/desk/wiring";
import { backend } from "./fake-backend";

type Sent = [number, string, unknown];
const acts = (): Sent[] =>
  backend.calls.filter(([c]) => c === "act").map(([, a]) => {
    const action = a.action as { type: string; value?: unknown };
    return [a.index as number, action.type, action.value];
  });
const logs = () => backend.calls.filter(([c]) => c === "ndi_log").map(([, a]) => a.line);

interface FakePad {
  id: string;
  mapping: string;
  connected: boolean;
  axes: number[];
  buttons: { pressed: boolean; value: number }[];
}

function fakePad(mapping = "standard", axes = 4, buttons = 17, id = "Xbox Wireless Controller (STANDARD GAMEPAD Vendor: 045e)"): FakePad {
  return {
    id,
    mapping,
    connected: true,
    axes: new Array(axes).fill(0),
    buttons: Array.from({ length: buttons }, () => ({ pressed: false, value: 0 })),
  };
}
const press = (pad: FakePad, i: number, value = 1) => (pad.buttons[i] = { pressed: value > 0, value });

let pads: (FakePad | null)[] = [];

function online(i: number) {
  Object.assign(store.desk.channels[i], { isEnabled: true, host: `10.0.0.${i + 1}` });
  store.states[i] = { ...defaultChannelState(), status: "online" };
}

beforeEach(() => {
  vi.useFakeTimers();
  resetState();
  resetWiring();
  resetController();
  backend.reset();
  // Camera actions, the selection and the log are answered; the rest is refused.
  backend.answers = { act: null, set_selected: null, ndi_log: null };
  pads = [];
  Object.defineProperty(navigator, "getGamepads", { configurable: true, value: () => pads });
  online(0);
  online(1);
});

afterEach(() => {
  resetController();
  vi.useRealTimers();
});

describe("curves", () => {
  it.each([
    [0.14, 24, 0],
    [-0.14, 24, 0],
    [0.15, 24, 1],
    [1, 24, 24],
    [-1, 24, 24],
    [1.5, 24, 24],
    [0.57, 12, 4],
    [0.8, 12, 8],
    [0.2, 10, 1],
  ])("axisSpeed(%f, %i) = %i", (v, max, speed) => {
    expect(axisSpeed(v, max)).toBe(speed);
  });

  it.each([
    [0, 0, { direction: "stop", pan: 0, tilt: 0 }],
    [0.8, 0.2, { direction: "downRight", pan: 8, tilt: 1 }],
    [-1, -1, { direction: "upLeft", pan: 12, tilt: 10 }],
    [0, -1, { direction: "up", pan: 1, tilt: 10 }],
    [-0.5, 0.1, { direction: "left", pan: 3, tilt: 1 }],
  ])("panTiltFromAxes(%f, %f) with 12/10", (x, y, drive) => {
    expect(panTiltFromAxes(x, y, 12, 10)).toEqual(drive);
  });

  it("zooms by the axis with its sign", () => {
    expect(zoomFromAxis(0.1, 7)).toEqual({ direction: 0, speed: 0 });
    expect(zoomFromAxis(1, 7)).toEqual({ direction: 1, speed: 7 });
    expect(zoomFromAxis(-1, 4)).toEqual({ direction: -1, speed: 4 });
  });

  it.each([
    ["Xbox Wireless Controller (STANDARD GAMEPAD Vendor: 045e Product: 0b13)", "Xbox Wireless Controller"],
    ["DualSense Wireless Controller Extended Gamepad", "DualSense Wireless Controller"],
    ["Pad EXTENDED gamepad (x)", "Pad"],
    ["  (weird)", "Controller"],
    ["Extended Gamepad", "Extended Gamepad"],
  ])("names %s as %s", (id, name) => {
    expect(controllerName(id)).toBe(name);
  });
});

describe("reading", () => {
  it("zooms with the triggers and the right stick in the standard layout", () => {
    const pad = fakePad();
    press(pad, 7, 0.5);
    press(pad, 6, 1);
    expect(readController(pad as unknown as Gamepad).zoom).toBe(-0.5);
    pad.axes[3] = -1;
    press(pad, 6, 0);
    expect(readController(pad as unknown as Gamepad).zoom).toBe(1);
  });

  it("zooms with the third axis of another layout, when it has one", () => {
    const pad = fakePad("", 3, 12);
    pad.axes[2] = -2;
    press(pad, 9);
    const r = readController(pad as unknown as Gamepad);
    expect(r).toMatchObject({ layout: "joystick", zoom: -1 });
    // Start means nothing in that layout.
    expect([...r.held]).toEqual([]);
    expect(readController(fakePad("", 2, 4) as unknown as Gamepad).zoom).toBe(0);
  });
});

describe("polling", () => {
  it("logs the connection and the layout once, and names the controller for the toolbar", () => {
    pads = [fakePad()];
    pollController();
    pollController();
    expect(store.joystick.name).toBe("Xbox Wireless Controller");
    expect(logs()).toEqual([
      'joystick: connected: Xbox Wireless Controller (STANDARD GAMEPAD Vendor: 045e) — mapping "standard", 4 axes, 17 buttons',
      "joystick: using the standard layout",
    ]);
    pads = [];
    pollController();
    expect(store.joystick.name).toBe("");
    expect(logs().at(-1)).toBe("joystick: controller gone");
  });

  it("drives on a change, holds a steady stick quiet, and stops once at once on release", () => {
    const pad = fakePad();
    pads = [pad];
    pad.axes[0] = 1;
    pollController();
    vi.advanceTimersByTime(33);
    pollController();
    expect(acts()).toEqual([[0, "drivePanTilt", { direction: "right", pan: 12, tilt: 1 }]]);
    vi.advanceTimersByTime(10);
    pad.axes[0] = 0;
    pollController();
    vi.advanceTimersByTime(500);
    pollController();
    expect(acts().slice(1)).toEqual([[0, "drivePanTilt", { direction: "stop", pan: 12, tilt: 10 }]]);
  });

  it("holds a change back within 60 ms of the last send and sends it at a later poll", () => {
    const pad = fakePad();
    pads = [pad];
    pad.axes[0] = 1;
    pollController();
    vi.advanceTimersByTime(33);
    pad.axes[0] = -1;
    pad.axes[3] = -1;
    pollController();
    expect(acts()).toHaveLength(1);
    vi.advanceTimersByTime(33);
    pollController();
    // Pan/tilt goes first; the zoom waits for the next interval.
    expect(acts().slice(1)).toEqual([[0, "drivePanTilt", { direction: "left", pan: 12, tilt: 1 }]]);
    vi.advanceTimersByTime(60);
    pollController();
    expect(acts().slice(2)).toEqual([[0, "zoomDrive", { direction: 1, speed: 4 }]]);
  });

  it.each([
    ["the panel is locked", () => (store.locked = true)],
    ["the camera goes offline", () => (store.states[0].status = "offline")],
    ["the preference is switched off", () => (store.joystick.enabled = false)],
    ["the controller is pulled out", () => (pads = [])],
    ["the selection moves", () => (store.selected = 1)],
  ])("stops the drive once when %s", (_why, change) => {
    const pad = fakePad();
    pads = [pad];
    pad.axes[1] = -1;
    press(pad, 7, 1);
    pollController();
    vi.advanceTimersByTime(60);
    pollController();
    change();
    pollController();
    vi.advanceTimersByTime(60);
    pollController();
    expect(acts()).toEqual([
      [0, "drivePanTilt", { direction: "up", pan: 1, tilt: 10 }],
      [0, "zoomDrive", { direction: 1, speed: 4 }],
      [0, "drivePanTilt", { direction: "stop", pan: 12, tilt: 10 }],
      [0, "zoomDrive", { direction: 0, speed: 0 }],
      // A moved selection is driven afresh; the stops above went to the camera driven before.
      ...(_why === "the selection moves" ? [[1, "drivePanTilt", { direction: "up", pan: 1, tilt: 10 }]] : []),
    ]);
  });

  it("acts on a button once per press, in the map's order", () => {
    const pad = fakePad();
    pads = [pad];
    press(pad, 0);
    for (let i = 0; i < 30; i++) {
      pollController();
      vi.advanceTimersByTime(33);
    }
    press(pad, 0, 0);
    pollController();
    press(pad, 13);
    press(pad, 9);
    press(pad, 3);
    pollController();
    expect(acts()).toEqual([
      [0, "recallPreset", 1],
      [0, "recallPreset", 4],
      [0, "home", undefined],
      [0, "stepFocus", false],
    ]);
  });

  it("ignores buttons pressed while locked until they are pressed again", () => {
    const pad = fakePad();
    pads = [pad];
    store.locked = true;
    press(pad, 1);
    pollController();
    store.locked = false;
    pollController();
    expect(acts()).toEqual([]);
    press(pad, 1, 0);
    pollController();
    press(pad, 1);
    pollController();
    expect(acts()).toEqual([[0, "recallPreset", 2]]);
  });

  it("steps through the enabled cameras with the shoulder buttons", () => {
    for (const i of [0, 2, 5]) online(i);
    store.desk.channels[1].isEnabled = false;
    store.selected = 5;
    const pad = fakePad();
    pads = [pad];
    press(pad, 5);
    pollController();
    expect(store.selected).toBe(0);
    press(pad, 5, 0);
    press(pad, 4);
    pollController();
    expect(store.selected).toBe(5);
  });

  it("steps through all eight when none is enabled, from a selection outside them", () => {
    for (const c of store.desk.channels) c.isEnabled = false;
    store.states[3] = { ...defaultChannelState(), status: "online" };
    store.selected = 3;
    const pad = fakePad();
    pads = [pad];
    press(pad, 4);
    pollController();
    expect(store.selected).toBe(2);
  });

  it("does nothing for an offline camera, stepping included", () => {
    store.selected = 4;
    const pad = fakePad();
    pads = [pad];
    pad.axes[0] = 1;
    press(pad, 5);
    pollController();
    expect(acts()).toEqual([]);
    expect(store.selected).toBe(4);
  });

  it("uses only the first connected controller", () => {
    const second = fakePad("standard", 4, 17, "Second");
    second.axes[0] = 1;
    const first = fakePad("standard", 4, 17, "First");
    pads = [null, { ...second, connected: false }, first, second];
    pollController();
    expect(store.joystick.name).toBe("First");
    expect(acts()).toEqual([]);
  });

  it("polls every 33 ms once started", () => {
    startControllerWatch();
    expect(logs()).toEqual(["joystick: watching for a controller"]);
    const pad = fakePad();
    pads = [pad];
    pad.axes[0] = -1;
    vi.advanceTimersByTime(33);
    expect(acts()).toEqual([[0, "drivePanTilt", { direction: "left", pan: 12, tilt: 1 }]]);
  });

  it("logs once and does not poll without the Gamepad API", () => {
    Object.defineProperty(navigator, "getGamepads", { configurable: true, value: undefined });
    startControllerWatch();
    vi.advanceTimersByTime(100);
    expect(logs()).toEqual(["joystick: the Gamepad API is not available in this web view"]);
  });
});
