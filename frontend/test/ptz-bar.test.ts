import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../src/backend/backend", () => import("./fake-backend"));


import {
  buildPtzBar,
  combinedDirection,
  deletePresetText,
  joystickDrive,
  resetPtzBar,
  wheelAmount,
  wheelSpeed,
} from "../src/ptz/ptz-bar";
import { defaultChannelState, resetState, store } from "../src/desk/state";
import type { ChannelState } from "../src/backend/types";
import type { Direction, Updaters } from "../src/kit/widgets";
import { resetWiring } from "../src/desk/wiring";
import { backend } from "./fake-backend";

type Sent = [number, string, unknown];
const acts = (): Sent[] =>
  backend.calls.filter(([c]) => c === "act").map(([, a]) => {
    const action = a.action as { type: string; value?: unknown };
    return [a.index as number, action.type, action.value];
  });
const drive = (index: number, direction: string, pan = 12, tilt = 10): Sent => [index, "drivePanTilt", { direction, pan, tilt }];
const stop = (index: number): Sent => drive(index, "stop");
const zoom = (index: number, direction: number, speed: number): Sent => [index, "zoomDrive", { direction, speed }];

function online(i: number, state: Partial<ChannelState> = {}, config: Record<string, unknown> = {}) {
  Object.assign(store.desk.channels[i], { isEnabled: true, host: `10.0.0.${i + 1}`, name: `Cam ${i + 1}`, ...config });
  store.states[i] = { ...defaultChannelState(), status: "online", ...state };
}

let renderAll: () => void;
let bar: HTMLElement;

function build() {
  const updaters: Updaters = [];
  bar = buildPtzBar(updaters);
  document.body.append(bar);
  renderAll = () => updaters.forEach((u) => u());
}

const padButton = (d: Direction) => bar.querySelector(`button.pad[data-direction="${d}"]`) as HTMLButtonElement;
const byLabel = (label: string) =>
  [...bar.querySelectorAll("button")].find((b) => b.textContent === label) as HTMLButtonElement;
const pointer = (type: string, init: PointerEventInit = {}) =>
  new PointerEvent(type, { bubbles: true, cancelable: true, button: 0, pointerId: 1, ...init });
const key = (type: "keydown" | "keyup", k: string, init: KeyboardEventInit = {}) => {
  const e = new KeyboardEvent(type, { key: k, bubbles: true, cancelable: true, ...init });
  (document.activeElement ?? document.body).dispatchEvent(e);
  return e;
};

beforeEach(() => {
  vi.useFakeTimers();
  resetState();
  resetWiring();
  resetPtzBar();
  backend.reset();
  // Every camera action is answered; the other commands are refused.
  backend.answers = { act: null };
  document.body.replaceChildren();
  for (const i of [0, 1, 4]) online(i);
  store.selected = 1;
  build();
});

afterEach(() => {
  vi.useRealTimers();
});

describe("pad", () => {
  // Every way a hold ends sends the stop twice, 150 ms apart, to the camera that was
  // driven, although the selection moved to camera 5 in the meantime.
  it.each([
    ["pointer up on the button", () => padButton("up").dispatchEvent(pointer("pointerup"))],
    ["pointer up elsewhere", () => document.body.dispatchEvent(pointer("pointerup"))],
    ["pointer cancelled", () => padButton("up").dispatchEvent(pointer("pointercancel"))],
    ["window blur", () => window.dispatchEvent(new Event("blur"))],
    ["page hidden", () => document.dispatchEvent(new Event("visibilitychange"))],
    ["context menu", () => window.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true }))],
  ])("%s stops the driven camera twice", (_how, end) => {
    padButton("up").dispatchEvent(pointer("pointerdown"));
    expect(acts()).toEqual([drive(1, "up")]);
    store.selected = 4;
    renderAll();
    end();
    expect(acts()).toEqual([drive(1, "up"), stop(1)]);
    vi.advanceTimersByTime(149);
    expect(acts()).toHaveLength(2);
    vi.advanceTimersByTime(1);
    expect(acts()).toEqual([drive(1, "up"), stop(1), stop(1)]);
    vi.advanceTimersByTime(1000);
    expect(acts()).toHaveLength(3);
  });

  it("reads the speeds at each stop", () => {
    padButton("left").dispatchEvent(pointer("pointerdown"));
    padButton("left").dispatchEvent(pointer("pointerup"));
    store.desk.speeds = { pan: 20, tilt: 3, zoom: 4 };
    vi.advanceTimersByTime(150);
    expect(acts()).toEqual([drive(1, "left"), stop(1), drive(1, "stop", 20, 3)]);
  });

  it.each([
    ["the panel is locked", () => (store.locked = true)],
    ["the camera goes offline", () => (store.states[1].status = "offline")],
  ])("a hold ends with its stops when %s", (_why, change) => {
    padButton("downRight").dispatchEvent(pointer("pointerdown"));
    change();
    renderAll();
    vi.advanceTimersByTime(150);
    expect(acts()).toEqual([drive(1, "downRight"), stop(1), stop(1)]);
    expect(padButton("downRight").disabled).toBe(true);
  });

  it("disables pad, joystick, presets and Home for a camera without pan and tilt; zoom and Exp work", () => {
    online(1, {}, { protocolKind: "panasonicHcRop" });
    renderAll();
    expect(padButton("up").disabled).toBe(true);
    expect((bar.querySelector("button.joystick") as HTMLButtonElement).disabled).toBe(true);
    expect(byLabel("1").disabled).toBe(true);
    expect(byLabel("Home").disabled).toBe(true);
    expect(byLabel("+ Tele").disabled).toBe(false);
    expect(byLabel("Exp Off").disabled).toBe(false);
  });
});

describe("joystick", () => {
  it("sends only on a change of direction or whole speed step, never a speed of 0", () => {
    store.desk.speeds = { pan: 12, tilt: 3, zoom: 4 };
    joystickDrive("right", 0.12); // 1.44 and 0.36: pan 1, tilt 0 sent as 1
    joystickDrive("right", 0.125); // 1.5 rounds to 2
    joystickDrive("right", 0.13); // still 2
    joystickDrive("up", 0.13);
    expect(acts()).toEqual([drive(1, "right", 1, 1), drive(1, "right", 2, 1), drive(1, "up", 2, 1)]);
  });

  it("keeps driving the camera it started on and stops it twice on release", () => {
    joystickDrive("left", 1);
    store.selected = 4;
    joystickDrive("left", 0.5);
    joystickDrive("stop", 0);
    joystickDrive("stop", 0);
    vi.advanceTimersByTime(150);
    expect(acts()).toEqual([drive(1, "left", 12, 10), drive(1, "left", 6, 5), stop(1), stop(1)]);
  });
});

describe("arrow keys", () => {
  it("combines held arrows", () => {
    const c = (...d: Direction[]) => combinedDirection(new Set(d));
    expect(c()).toBe(null);
    expect(c("up")).toBe("up");
    expect(c("up", "left")).toBe("upLeft");
    expect(c("down", "right")).toBe("downRight");
    expect(c("left", "right")).toBe(null);
    expect(c("up", "down", "left")).toBe("left");
  });

  it("drives up, upLeft, left, then stops twice when the horizontal part cancels", () => {
    expect(key("keydown", "ArrowUp").defaultPrevented).toBe(true);
    key("keydown", "ArrowLeft");
    expect(padButton("upLeft").classList.contains("pressed")).toBe(true);
    key("keydown", "ArrowLeft", { repeat: true });
    key("keyup", "ArrowUp");
    expect(padButton("upLeft").classList.contains("pressed")).toBe(false);
    expect(padButton("left").classList.contains("pressed")).toBe(true);
    key("keydown", "ArrowRight");
    vi.advanceTimersByTime(150);
    expect(acts()).toEqual([drive(1, "up"), drive(1, "upLeft"), drive(1, "left"), stop(1), stop(1)]);
    expect(bar.querySelectorAll("button.pad.pressed")).toHaveLength(0);
  });

  it.each([
    ["with Shift", () => key("keydown", "ArrowUp", { shiftKey: true })],
    ["with Ctrl", () => key("keydown", "ArrowUp", { ctrlKey: true })],
    [
      "while typing in a field",
      () => {
        const input = document.createElement("input");
        document.body.append(input);
        input.focus();
        return key("keydown", "ArrowUp");
      },
    ],
    [
      "with a dialog open",
      () => {
        document.body.append(Object.assign(document.createElement("div"), { className: "modal-overlay" }));
        return key("keydown", "ArrowUp");
      },
    ],
    [
      "on a locked panel",
      () => {
        store.locked = true;
        return key("keydown", "ArrowUp");
      },
    ],
  ])("sends nothing and keeps the default %s", (_when, press) => {
    const e = press();
    expect(e.defaultPrevented).toBe(false);
    expect(acts()).toEqual([]);
  });

  it.each([
    ["window blur", () => window.dispatchEvent(new Event("blur"))],
    ["page hidden", () => document.dispatchEvent(new Event("visibilitychange"))],
    [
      "lock at the next render",
      () => {
        store.locked = true;
        renderAll();
      },
    ],
  ])("releases held keys on %s", (_how, end) => {
    key("keydown", "ArrowDown");
    end();
    vi.advanceTimersByTime(150);
    expect(acts()).toEqual([drive(1, "down"), stop(1), stop(1)]);
    // The key coming up later sends nothing more.
    key("keyup", "ArrowDown");
    vi.advanceTimersByTime(150);
    expect(acts()).toHaveLength(3);
  });

  it("stops the camera driven before a change of selection, then drives the selected one", () => {
    key("keydown", "ArrowUp");
    store.selected = 4;
    key("keydown", "ArrowLeft");
    vi.advanceTimersByTime(150);
    expect(acts()).toEqual([drive(1, "up"), stop(1), drive(4, "upLeft"), stop(1)]);
    key("keyup", "ArrowLeft");
    key("keyup", "ArrowUp");
    vi.advanceTimersByTime(150);
    expect(acts().slice(4)).toEqual([drive(4, "up"), stop(4), stop(4)]);
  });

  it("stops a camera still driven by a key when the pad drives a newly selected one", () => {
    key("keydown", "ArrowUp");
    store.selected = 4;
    renderAll();
    padButton("right").dispatchEvent(pointer("pointerdown"));
    padButton("right").dispatchEvent(pointer("pointerup"));
    vi.advanceTimersByTime(150);
    key("keyup", "ArrowUp");
    vi.advanceTimersByTime(150);
    const sent = acts();
    expect(sent.slice(0, 3)).toEqual([drive(1, "up"), stop(1), drive(4, "right")]);
    expect(sent.filter((a) => a[0] === 1 && a[1] === "drivePanTilt")).toEqual([drive(1, "up"), stop(1), stop(1)]);
    expect(sent.filter((a) => a[0] === 4).slice(0, 3)).toEqual([drive(4, "right"), stop(4), stop(4)]);
  });
});

describe("zoom", () => {
  it("stops the zoom of the camera it started on twice", () => {
    store.desk.speeds.zoom = 5;
    byLabel("+ Tele").dispatchEvent(pointer("pointerdown"));
    store.selected = 0;
    document.body.dispatchEvent(pointer("pointerup"));
    vi.advanceTimersByTime(150);
    expect(acts()).toEqual([zoom(1, 1, 5), zoom(1, 0, 0), zoom(1, 0, 0)]);
  });

  it.each([
    [{ deltaY: -3, deltaMode: 0 }, 4, 1],
    [{ deltaY: -250, deltaMode: 0 }, 4, 4],
    [{ deltaY: 1, deltaMode: 1 }, 4, 2],
    [{ deltaY: 1, deltaMode: 1 }, 1, 1],
    [{ deltaY: 1, deltaMode: 2 }, 7, 7],
  ])("wheel %j with zoom speed %i zooms at speed %i", (delta, max, speed) => {
    expect(wheelSpeed(wheelAmount(delta), max)).toBe(speed);
  });

  describe("wheel", () => {
    let stage: HTMLElement;
    let grid: HTMLElement;
    beforeEach(() => {
      stage = Object.assign(document.createElement("div"), { className: "ndi-stage" });
      grid = Object.assign(document.createElement("div"), { className: "ndi-thumbs grid" });
      for (let i = 0; i < 8; i++) {
        const t = Object.assign(document.createElement("div"), { className: "ndi-thumb" });
        t.dataset.camera = String(i);
        grid.append(t);
      }
      document.body.append(stage, grid);
    });
    const wheel = (target: Element, deltaY: number, deltaMode = 0, init: WheelEventInit = {}) => {
      const e = new WheelEvent("wheel", { deltaY, deltaMode, bubbles: true, cancelable: true, ...init });
      // The DOM emulation's wheel event carries no modifier keys of its own.
      for (const k of ["ctrlKey", "metaKey", "altKey"] as const) Object.defineProperty(e, k, { value: init[k] === true });
      target.dispatchEvent(e);
      return e;
    };
    const thumb = (i: number) => grid.children[i];

    it("zooms the selected camera over the big picture and stops 160 ms after the last event, twice", () => {
      expect(wheel(stage, -3).defaultPrevented).toBe(true);
      vi.advanceTimersByTime(100);
      wheel(stage, -3);
      vi.advanceTimersByTime(159);
      expect(acts()).toEqual([zoom(1, 1, 1)]);
      vi.advanceTimersByTime(1);
      expect(acts()).toEqual([zoom(1, 1, 1), zoom(1, 0, 0)]);
      vi.advanceTimersByTime(150);
      expect(acts()).toEqual([zoom(1, 1, 1), zoom(1, 0, 0), zoom(1, 0, 0)]);
    });

    it("re-sends a speed change at most once per 120 ms, a direction change at once", () => {
      wheel(stage, -10); // speed 1
      vi.advanceTimersByTime(50);
      wheel(stage, -30); // speed 3, too soon
      vi.advanceTimersByTime(50);
      wheel(stage, -30); // 100 ms: still too soon
      vi.advanceTimersByTime(21);
      wheel(stage, -30); // 121 ms: sent
      vi.advanceTimersByTime(10);
      wheel(stage, -40); // speed 4 (the desk's zoom speed), 10 ms later: held back
      wheel(stage, 40); // other direction: sent at once
      expect(acts()).toEqual([zoom(1, 1, 1), zoom(1, 1, 3), zoom(1, -1, 4)]);
    });

    it("zooms a grid thumbnail's camera, stopping the camera it zoomed before", () => {
      wheel(thumb(4), 3);
      wheel(thumb(0), 3);
      vi.advanceTimersByTime(150);
      expect(acts()).toEqual([zoom(4, -1, 1), zoom(4, 0, 0), zoom(0, -1, 1), zoom(4, 0, 0)]);
    });

    it("stops the wheel zoom when the window loses the focus", () => {
      wheel(stage, -3);
      window.dispatchEvent(new Event("blur"));
      vi.advanceTimersByTime(1000);
      expect(acts()).toEqual([zoom(1, 1, 1), zoom(1, 0, 0), zoom(1, 0, 0)]);
    });

    it.each([
      ["an offline camera", () => thumb(3)],
      ["a locked panel", () => ((store.locked = true), thumb(4))],
      ["outside the pictures", () => document.body],
      ["a plain thumbnail outside the grid", () => (grid.classList.remove("grid"), thumb(4))],
    ])("is ignored over %s and the page scrolls", (_where, target) => {
      const e = wheel(target(), -3);
      expect(e.defaultPrevented).toBe(false);
      vi.advanceTimersByTime(500);
      expect(acts()).toEqual([]);
    });

    it("is ignored with Ctrl held", () => {
      expect(wheel(stage, -3, 0, { ctrlKey: true }).defaultPrevented).toBe(false);
      expect(acts()).toEqual([]);
    });
  });
});

describe("presets", () => {
  it("recalls on a click and stores with Alt", () => {
    byLabel("3").click();
    byLabel("16").dispatchEvent(new MouseEvent("click", { altKey: true, bubbles: true }));
    expect(acts()).toEqual([
      [1, "recallPreset", 3],
      [1, "storePreset", 16],
    ]);
  });

  it("lights stored presets, amber with tracking, and marks the last recalled one", () => {
    Object.assign(store.desk.channels[1], { presetStored: [3, 5], presetTracking: { "3": true, "5": false } });
    store.states[1].lastPreset = 3;
    renderAll();
    const b3 = byLabel("3");
    expect(b3.classList.contains("active")).toBe(true);
    expect(b3.classList.contains("just-triggered")).toBe(true);
    expect(b3.style.getPropertyValue("--lit")).toBe("var(--auto-amber)");
    expect(byLabel("5").style.getPropertyValue("--lit")).toBe("var(--accent)");
    expect(byLabel("5").classList.contains("just-triggered")).toBe(false);
    expect(byLabel("4").classList.contains("active")).toBe(false);
  });

  it("words the delete question by what this application stored", () => {
    store.desk.channels[1].presetStored = [2];
    expect(deletePresetText(1, 2)).toBe(
      "Delete preset 2 on Cam 2? Its saved position and what Kelmar stored with it (tracking, focus, exposure) will be removed. This cannot be undone.",
    );
    expect(deletePresetText(1, 7)).toBe("Delete preset 7 on Cam 2? Its saved position will be removed. This cannot be undone.");
  });

  it.each([
    ["dialog-ok", [[1, "clearPreset", 7]]],
    ["dialog-cancel", []],
  ])("Shift+click asks first and %s decides, for the camera selected at the click", async (button, sent) => {
    vi.useRealTimers();
    byLabel("7").dispatchEvent(new MouseEvent("click", { shiftKey: true, bubbles: true }));
    store.selected = 4;
    await vi.waitFor(() => expect(document.querySelector(".modal.dialog")).not.toBeNull());
    expect(document.querySelector(".dialog-title")!.textContent).toBe("Delete Preset");
    expect(document.querySelector(".dialog-ok")!.textContent).toBe("Delete");
    expect(document.querySelector(".dialog-ok")!.classList.contains("danger")).toBe(true);
    expect(acts()).toEqual([]);
    (document.querySelector(`.${button}`) as HTMLButtonElement).click();
    await vi.waitFor(() => expect(document.querySelector(".modal.dialog")).toBeNull());
    await new Promise((r) => setTimeout(r, 0));
    expect(acts()).toEqual(sent);
  });
});

describe("speeds, delay, readouts", () => {
  it("confirms the speed to a controllable camera when a drag ends", () => {
    const slider = bar.querySelector(".speed-column .cslider") as HTMLElement;
    slider.dispatchEvent(pointer("pointerdown", { clientX: 0 }));
    slider.dispatchEvent(pointer("pointerup"));
    expect(store.desk.speeds.pan).toBe(1);
    expect(acts()).toEqual([[1, "confirmPtzSpeed", undefined]]);
    store.locked = true;
    renderAll();
    slider.dispatchEvent(pointer("pointerdown", { clientX: 0 }));
    slider.dispatchEvent(pointer("pointerup"));
    expect(acts()).toHaveLength(1);
  });

  it.each([
    [undefined, "1.00s", false, false],
    [5, "5.00s", false, true],
    [0, "0.00s", true, false],
    [1.25, "1.25s", false, false],
  ])("track delay %s reads %s", (delay, text, minusOff, plusOff) => {
    store.desk.presetTrackingDelay = delay;
    store.locked = true;
    renderAll();
    expect(bar.querySelector(".delay-value")!.textContent).toBe(text);
    expect(byLabel("−").disabled).toBe(minusOff);
    expect(byLabel("+").disabled).toBe(plusOff);
  });

  it("shows the selected camera's readouts", () => {
    Object.assign(store.states[1], {
      panDegrees: -12.345,
      tiltDegrees: 3,
      zoomRatio: 2.26,
      gainLabel: "",
      iso: 800,
      shutterLabel: "",
      shutterCode: 30,
      colorTemperature: 5600,
    });
    renderAll();
    const texts = () => [...bar.querySelectorAll(".readouts .readout")].map((r) => r.textContent);
    expect(texts()).toEqual(["-12.3°", "3.0°", "2.3×", "800", "1/60", "5600K"]);
    Object.assign(store.states[1], { gainLabel: "AGC", shutterLabel: "1/250", shutterCode: 99 });
    renderAll();
    expect(texts().slice(3, 5)).toEqual(["AGC", "1/250"]);
    expect(bar.querySelector(".selected-name")!.textContent).toBe("02  Cam 2");
  });
});
