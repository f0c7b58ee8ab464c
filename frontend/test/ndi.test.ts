import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../src/backend/backend", () => import("./fake-backend"));

import { MessageFramer } from "../src/backend/backend";
import { backend } from "./fake-backend";
import { levelStore } from "../src/ndi/meters";
import { buildNdiView } from "../src/ndi/ndi";
import {
  gridCell,
  layoutCameras,
  peakingFromStorage,
  percentile,
  stageMessage,
  stepStageSide,
  newSide,
  timingDiagnostics,
} from "../src/ndi/ndi-logic";
import { resetState, store } from "../src/desk/state";
import { NDI_MISSING } from "../src/recording/recording-logic";

const named = (cmd: string) => backend.calls.filter(([c]) => c === cmd).map(([, a]) => a);
const flush = () => new Promise((r) => setTimeout(r, 0));

describe("NDI view rules", () => {
  it.each([
    ["7", 3],
    ["2", 2],
    ["letters", 0],
    [null, 0],
    ["-4", 0],
  ])("stored focus peaking %s reads as %d", (text, level) => {
    expect(peakingFromStorage(text)).toBe(level);
  });

  it("picks the stage message by the first rule that applies", () => {
    const status = (source: string) => ({
      streams: Array.from({ length: 9 }, (_, i) => ({
        source: i === 8 ? source : "",
        connected: false,
        width: 0,
        height: 0,
        fps: 0,
        shown: 0,
      })),
    });
    const cases: [Parameters<typeof stageMessage>[0], string, string][] = [
      [{ startError: "no runtime", layoutHasCameras: false, status: null, host: "" }, "NDI IS NOT AVAILABLE", "no runtime"],
      [{ startError: "", layoutHasCameras: false, status: status("X"), host: "" }, "NO CAMERAS ARE ON", "Switch a channel on in Settings and it appears here."],
      [{ startError: "", layoutHasCameras: true, status: null, host: "h" }, "LOOKING FOR NDI SOURCES…", ""],
      [{ startError: "", layoutHasCameras: true, status: status("CAM (1)"), host: "h" }, "NO SIGNAL", "CAM (1)"],
      [{ startError: "", layoutHasCameras: true, status: status(""), host: " 10.0.0.5 " }, "NO NDI SOURCE", "Nothing on the network is at 10.0.0.5. Pick this camera's source in Settings."],
      [{ startError: "", layoutHasCameras: true, status: status(""), host: "  " }, "NO NDI SOURCE", "Give this channel an address, or pick its NDI source in Settings."],
    ];
    for (const [opts, title, detail] of cases) expect(stageMessage(opts)).toEqual({ title, detail });
  });

  it("places the grid's cameras and picks the layout's enabled ones", () => {
    resetState();
    store.desk.channels[1].isEnabled = true;
    store.desk.channels[5].isEnabled = true;
    expect(layoutCameras(store.desk.channels, 2)).toEqual([5]);
    expect(layoutCameras(store.desk.channels, 0)).toEqual([1, 5]);
    expect(gridCell(5, 2)).toEqual({ column: 2, row: 1 });
    expect(gridCell(2, 1)).toEqual({ column: 1, row: 2 });
  });

  it("reports drawing timings with percentiles of the sorted list", () => {
    expect(percentile([], 0.5)).toBe(0);
    expect(percentile([5, 1, 3, 2], 0.5)).toBe(3);
    expect(percentile([5, 1, 3, 2], 0.95)).toBe(5);
    expect(timingDiagnostics(8, [30, 30, 30, 30], [1])).toBeNull();
    expect(timingDiagnostics(8, [40, 30, 30, 40, 60], [2, 4])).toBe(
      "timing stream 8: 25.0 fps drawn, gap p50 40 ms, p95 60 ms, max 60 ms; decode p50 4.0 ms, p95 4.0 ms",
    );
  });

  it("stage meter: the peak holds 1.2 s, then falls a quarter a second; rms falls half", () => {
    const side = newSide();
    stepStageSide(side, 128 / 255, 1, 0, 0);
    expect(side.peak).toBe(1);
    stepStageSide(side, 0, 0, 1000, 0.2);
    expect(side.peak).toBe(1);
    expect(side.rms).toBeCloseTo(128 / 255 - 0.1);
    stepStageSide(side, 0, 0, 1300, 0.2);
    expect(side.peak).toBeCloseTo(0.95);
  });

  it("frames messages that arrive split across chunks", () => {
    const framer = new MessageFramer();
    const got: number[][] = [];
    const stream = Uint8Array.from([3, 0, 0, 0, 8, 1, 2, 1, 0, 0, 0, 9, 0, 0, 0, 0]);
    for (const cut of [[0, 2], [2, 9], [9, 16]]) framer.push(stream.subarray(cut[0], cut[1]), (m) => got.push([...m]));
    expect(got).toEqual([[8, 1, 2], [9], []]);
  });
});

describe("NDI view", () => {
  let decodes: { bytes: number[]; resolve: () => void }[];
  let drawn: unknown[];

  beforeEach(() => {
    resetState();
    backend.reset();
    // Every command is answered with null unless a test answers it.
    backend.answerRest(null);
    decodes = [];
    window.localStorage.clear();
    vi.stubGlobal(
      "createImageBitmap",
      vi.fn(async (blob: Blob) => {
        const bytes = [...new Uint8Array(await blob.arrayBuffer())];
        await new Promise<void>((resolve) => decodes.push({ bytes, resolve }));
        // As a real decoded picture: closing it zeroes its size.
        const picture = {
          width: 64,
          height: 36,
          close() {
            picture.width = 0;
            picture.height = 0;
          },
        };
        return picture;
      }),
    );
    drawn = [];
    HTMLCanvasElement.prototype.getContext = vi.fn(() => ({
      drawImage: (picture: unknown) => drawn.push(picture),
      clearRect() {},
    })) as never;
  });
  afterEach(() => vi.unstubAllGlobals());

  function started() {
    store.desk.viewMode = "ndi";
    store.desk.channels[0].isEnabled = true;
    const view = buildNdiView();
    document.body.replaceChildren(view.stage, view.thumbs);
    view.start();
    view.render();
    return view;
  }

  it("decodes only the newest picture of a slot that arrived during a decode", async () => {
    const view = started();
    backend.deliver(Uint8Array.from([8, 1]));
    await vi.waitFor(() => expect(decodes.length).toBe(1));
    for (const n of [2, 3, 4]) backend.deliver(Uint8Array.from([8, n]));
    decodes[0].resolve();
    await vi.waitFor(() => expect(decodes.length).toBe(2));
    expect(decodes[1].bytes).toEqual([4]);
    decodes[1].resolve();
    // A slot above 8 is logged once and dropped; one byte is nothing at all.
    backend.deliver(Uint8Array.from([12, 1, 2]));
    backend.deliver(Uint8Array.from([12, 1, 2]));
    backend.deliver(Uint8Array.from([3]));
    await flush();
    expect(decodes.length).toBe(2);
    const logs = named("ndi_log").map((a) => (a as { line: string }).line);
    expect(logs.filter((l) => l.startsWith("first frame for stream 12: 3 bytes (Uint8Array)"))).toHaveLength(1);
    view.stop();
  });

  it("logs the size of the first picture drawn, and draws nothing once stopped", async () => {
    // (Once-only lines are once per page load: a slot no other test draws.)
    const view = started();
    backend.deliver(Uint8Array.from([5, 1]));
    await vi.waitFor(() => expect(decodes.length).toBe(1));
    decodes[0].resolve();
    await vi.waitFor(() => expect(drawn).toHaveLength(1));
    const logs = named("ndi_log").map((a) => (a as { line: string }).line);
    expect(logs).toContain("first picture drawn for stream 5: 64x36, canvas 0x0");

    // A picture still decoding when the view stops is not drawn on the cleared canvas.
    backend.deliver(Uint8Array.from([5, 2]));
    await vi.waitFor(() => expect(decodes.length).toBe(2));
    view.stop();
    decodes[1].resolve();
    await flush();
    await flush();
    expect(drawn).toHaveLength(1);
  });

  it("stores level messages of seven bytes and ignores shorter ones", () => {
    const view = started();
    const camera2 = () => levelStore[2];
    levelStore[2] = null;
    backend.deliver(Uint8Array.from([9, 2, 1, 255, 255, 128]));
    expect(camera2()).toBeNull();
    backend.deliver([9, 2, 1, 255, 255, 128, 128]);
    expect(camera2()?.channels).toBe(1);
    expect(camera2()?.rms[0]).toBeCloseTo(128 / 255);
    view.stop();
  });

  it("sends the layout once per change and focus peaking as the buttons say", async () => {
    const view = started();
    await flush();
    expect(named("ndi_start")).toEqual([{ onFrame: "chan1" }]);
    expect(named("ndi_set_peaking")).toEqual([{ level: 0 }]);
    store.desk.viewMode = "ndiGrid1";
    view.render();
    view.render();
    expect(named("ndi_set_layout")).toEqual([{ layout: 0 }, { layout: 1 }]);

    const peaking = [...view.stage.querySelectorAll("button")].find((b) => b.textContent === "FOCUS PEAKING")!;
    const levels = view.stage.querySelector(".ndi-tool-levels") as HTMLElement;
    expect(levels.hidden).toBe(true);
    peaking.click();
    expect(named("ndi_set_peaking").at(-1)).toEqual({ level: 2 });
    expect(window.localStorage.getItem("kelmar.focusPeaking")).toBe("2");
    expect(levels.hidden).toBe(false);
    peaking.click();
    expect(named("ndi_set_peaking").at(-1)).toEqual({ level: 0 });
    view.stop();
    expect(named("ndi_stop")).toHaveLength(1);
  });

  it("explains a refused start, then shows the live big picture's chip", async () => {
    backend.answers.ndi_start = () => {
      throw "The NDI runtime was not found.";
    };
    let view = started();
    await flush();
    const title = () => view.stage.querySelector(".ndi-message-title")!.textContent;
    expect(title()).toBe("NDI IS NOT AVAILABLE");
    // Nothing can be recorded either: NDI REC says why instead of offering a start.
    for (const rec of document.querySelectorAll<HTMLButtonElement>(".ndi-rec-button")) {
      expect(rec.disabled).toBe(true);
      expect(rec.title).toBe(`${NDI_MISSING} The NDI runtime was not found.`);
    }
    const note = view.stage.querySelector(".ndi-rec-note") as HTMLElement;
    expect([note.hidden, note.textContent]).toEqual([false, NDI_MISSING]);
    view.stop();

    backend.answers.ndi_start = null;
    store.desk.channels[0].name = "Wide <b>";
    view = started();
    await flush();
    expect(title()).toBe("LOOKING FOR NDI SOURCES…");
    const streams = Array.from({ length: 9 }, () => ({ source: "", connected: false, width: 0, height: 0, fps: 0, shown: 0 }));
    streams[8] = { source: "HOST (Cam)", connected: true, width: 1920, height: 1080, fps: 30, shown: 29 };
    backend.emit("ndi-status", { streams });
    const chip = view.stage.querySelector(".ndi-chip") as HTMLElement;
    expect(chip.hidden).toBe(false);
    expect(chip.textContent).toBe("01  Wide <b>   HOST (Cam)   1920×1080  camera 30 fps · shown 29 fps");
    expect((view.stage.querySelector(".ndi-message") as HTMLElement).hidden).toBe(true);
    streams[8] = { ...streams[8], connected: false };
    backend.emit("ndi-status", { streams });
    expect(title()).toBe("NO SIGNAL");
    view.stop();
  });

  it("keeps both thumbnails of a selection change live for 3 s", () => {
    vi.useFakeTimers();
    try {
      store.desk.channels[2].isEnabled = true;
      const view = started();
      const live = () =>
        [...view.thumbs.querySelectorAll(".ndi-thumb.live")].map((b) => Number((b as HTMLElement).dataset.camera));
      expect(live()).toEqual([]);
      store.selected = 2;
      view.render();
      expect(live()).toEqual([0, 2]);
      vi.advanceTimersByTime(3050);
      expect(live()).toEqual([]);
      view.stop();
    } finally {
      vi.useRealTimers();
    }
  });
});
