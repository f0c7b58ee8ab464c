/// <reference types="node" />
import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { invoke, listen } from "../src/backend/backend";
import type { ActionType, ActionValues, AxisDrive } from "../src/backend/types";
import { sendAction } from "../src/desk/wiring";

describe("back-end contract", () => {
  it("refuses unknown names and wrong arguments or payloads when type-checked", () => {
    // Never run: the type check reads these lines and fails when one of them compiles.
    const refused = () => {
      // @ts-expect-error a misspelt command
      void invoke("get_dsk");
      // @ts-expect-error a command's argument left out
      void invoke("set_locked");
      // @ts-expect-error an argument of the wrong type
      void invoke("set_locked", { locked: "yes" });
      // @ts-expect-error an argument for a command that takes none
      void invoke("get_desk", { index: 1 });
      // @ts-expect-error a misspelt event
      void listen("channel_state", () => {});
      // @ts-expect-error a handler for another payload
      void listen("selected", (name: string) => name.trim());
    };
    const accepted = async () => {
      const desk = await invoke("get_desk");
      const index: number = desk.channels[0].id;
      await invoke("set_selected", { index });
      await listen("channel-state", ({ index: at, state }) => state.status === "online" && at > 0);
    };
    expect([typeof refused, typeof accepted]).toEqual(["function", "function"]);
  });

  it("refuses misspelt camera actions and wrong values when type-checked", () => {
    // Never run, as above.
    const refused = () => {
      // @ts-expect-error a misspelt action
      void sendAction(0, "zoom", 2);
      // @ts-expect-error a value of the wrong type
      void sendAction(0, "recallPreset", "1");
      // @ts-expect-error a value left out
      void sendAction(0, "setBacklight");
      // @ts-expect-error a value for an action that carries none
      void sendAction(0, "home", 1);
      // @ts-expect-error a drive without its speed
      void sendAction(0, "zoomDrive", { direction: 1 });
      // @ts-expect-error an action sent whole with a wrong value
      void invoke("act", { index: 0, action: { type: "setZoom", value: true } });
    };
    const accepted = () => {
      void sendAction(0, "home");
      void sendAction(0, "setZoom", 1.5);
      void sendAction(0, "drivePanTilt", { direction: "up", pan: 3, tilt: 4 });
      void invoke("act", { index: 0, action: { type: "onePushAf" } });
    };
    expect([typeof refused, typeof accepted]).toEqual(["function", "function"]);
  });

  // The value each action carries, in the back end's own words; the type check holds each
  // entry to the page's ActionValues and asks for every action.
  type Payload<V> = V extends undefined
    ? "none"
    : V extends boolean
      ? "boolean"
      : V extends number
        ? "i32" | "f64"
        : V extends string
          ? "text"
          : V extends AxisDrive
            ? "axis_drive"
            : "pan_tilt_drive";
  const payloads: { [K in ActionType]: Payload<ActionValues[K]> } = {
    setExposureAuto: "boolean",
    setBacklight: "boolean",
    setFlicker: "i32",
    setExposureCompensation: "i32",
    setShutter: "i32",
    nudgeShutter: "boolean",
    setExposureTime: "i32",
    setIris: "i32",
    setIso: "i32",
    nudgeIso: "boolean",
    setGainAuto: "boolean",
    setWbMode: "i32",
    setWbChannel: "text",
    onePushWb: "none",
    setRedGain: "i32",
    setBlueGain: "i32",
    setColorTemperature: "i32",
    nudgeColorTemperature: "boolean",
    setFocusAuto: "boolean",
    setFocusPosition: "i32",
    stepFocus: "boolean",
    onePushAf: "none",
    setBrightness: "i32",
    setContrast: "i32",
    setSaturation: "i32",
    setSharpness: "i32",
    setHue: "i32",
    setImageStyle: "i32",
    setZoom: "f64",
    zoomDrive: "axis_drive",
    focusDrive: "axis_drive",
    drivePanTilt: "pan_tilt_drive",
    confirmPtzSpeed: "none",
    home: "none",
    recallPreset: "i32",
    storePreset: "i32",
    clearPreset: "i32",
    setRecording: "boolean",
    setOrientation: "i32",
    setAiTracking: "boolean",
    setTrackMode: "i32",
    setTrackSpeed: "i32",
    setAutoZoom: "i32",
    setOnlyMe: "boolean",
    setInteracting: "boolean",
  };

  it("names exactly the actions the back end reads, with their values", () => {
    const table = readFileSync(`${__dirname}/../../src/desk/action.cpp`, "utf8");
    const rows = [...table.matchAll(/^\s*\{"(\w+)", P::(\w+), "\w*"\},$/gm)].map((m) => [m[1], m[2]]);
    expect(rows).toHaveLength(45);
    expect(Object.entries(payloads)).toEqual(rows);
  });
});
