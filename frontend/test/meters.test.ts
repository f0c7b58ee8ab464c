import { afterEach, describe, expect, it, vi } from "vitest";

vi.mock("../src/backend/backend", () => import("./fake-backend"));

import {
  levelStore,
  listenMeterLevels,
  resetMeters,
  stepLane,
  stepStripMeters,
  storeLevelMessage,
  stripMeter,
  type LaneState,
} from "../src/ndi/meters";
import { backend } from "./fake-backend";

afterEach(() => {
  resetMeters();
  document.body.replaceChildren();
});

describe("level store", () => {
  it("takes ndi-levels entries and keeps the old reading for a null", () => {
    listenMeterLevels();
    const send = (levels: unknown) => backend.emit("ndi-levels", levels);
    send([{ channels: 2, peak: [255, 51], rms: [128, 0] }, null, null, null, null, null, null, null]);
    const first = levelStore[0]!;
    expect(first.channels).toBe(2);
    expect(first.peak).toEqual([1, 0.2]);
    expect(first.rms[0]).toBeCloseTo(128 / 255);
    send([null, { channels: 1, peak: [10, 10], rms: [5, 5] }, null, null, null, null, null, null]);
    expect(levelStore[0]).toBe(first);
    expect(levelStore[1]!.channels).toBe(1);
  });

  it("reads level messages of seven bytes and nothing shorter", () => {
    expect(storeLevelMessage(new Uint8Array([9, 2, 1, 255, 255, 128, 128]), 5)).toBe(true);
    expect(levelStore[2]).toEqual({ channels: 1, peak: [1, 1], rms: [128 / 255, 128 / 255], at: 5 });
    expect(storeLevelMessage([9, 3, 1, 255, 255, 128], 5)).toBe(false);
    expect(storeLevelMessage([4, 3, 1, 255, 255, 128, 128], 5)).toBe(false);
    expect(storeLevelMessage([9, 12, 1, 255, 255, 128, 128], 5)).toBe(true); // no such camera: ignored
    expect(levelStore[3]).toBeNull();
  });
});

describe("strip meter", () => {
  it("rises at once, falls at half the scale per second and holds its peak 1.2 s", () => {
    const lane: LaneState = { shown: 0, held: 0, holdUntil: 0 };
    stepLane(lane, 0.8, 0.9, 0, 0);
    expect(lane).toEqual({ shown: 0.8, held: 0.9, holdUntil: 1200 });
    stepLane(lane, 0, 0, 200, 0.2);
    expect(lane.shown).toBeCloseTo(0.7);
    expect(lane.held).toBe(0.9); // still held
    stepLane(lane, 0, 0, 1300, 0.2);
    expect(lane.shown).toBeCloseTo(0.6);
    expect(lane.held).toBeCloseTo(0.8);
    // The tick never falls below the level.
    stepLane(lane, 0.75, 0, 1400, 0.25);
    expect(lane.held).toBeCloseTo(0.75);
  });

  it("shows quiet, mono and hot, and goes quiet a second after the last reading", () => {
    const meter = stripMeter(2);
    document.body.append(meter);
    const fills = meter.querySelectorAll<HTMLElement>(".meter-fill");
    const ticks = meter.querySelectorAll<HTMLElement>(".meter-tick");
    stepStripMeters(0);
    expect(meter.classList.contains("quiet")).toBe(true);
    expect(ticks[0].hidden).toBe(true);

    storeLevelMessage([9, 2, 1, 255, 255, 230, 230], 100);
    stepStripMeters(100);
    expect(meter.classList.contains("quiet")).toBe(false);
    expect(meter.classList.contains("mono")).toBe(true);
    expect(fills[0].style.width).toBe(`${((230 / 255) * 100).toFixed(2)}%`);
    expect(fills[0].classList.contains("hot")).toBe(true);
    expect(ticks[0].style.left).toBe("100.00%");
    expect(ticks[0].hidden).toBe(false);

    stepStripMeters(1101);
    expect(meter.classList.contains("quiet")).toBe(true);
    expect(meter.classList.contains("mono")).toBe(false);
    // A 1 s gap counts as at most 0.25 s of fall.
    expect(parseFloat(fills[0].style.width)).toBeCloseTo((230 / 255 - 0.125) * 100, 1);
    expect(fills[0].classList.contains("hot")).toBe(false);
  });

  it("a later meter for the same camera replaces the earlier one", () => {
    const old = stripMeter(0);
    const fresh = stripMeter(0);
    document.body.append(old, fresh);
    storeLevelMessage([9, 0, 2, 255, 255, 255, 255], 0);
    stepStripMeters(10);
    expect(fresh.querySelector<HTMLElement>(".meter-fill")!.style.width).toBe("100.00%");
    expect(old.querySelector<HTMLElement>(".meter-fill")!.style.width).toBe("");
  });
});
