import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../src/backend/backend", () => import("./fake-backend"));


import {
  anyArmedRolling,
  applyQuickSetup,
  armTooltip,
  armedOnlineChannels,
  armedWithoutCard,
  buildRecordBar,
  formatCardTime,
  longestTake,
  recordSubtitle,
  rollingCount,
  toggleCardRecording,
} from "../src/recording/record-bar";
import { defaultChannelState, quickSetups, resetState, store } from "../src/desk/state";
import type { ChannelState } from "../src/backend/types";
import type { Updaters } from "../src/kit/widgets";
import { resetWiring } from "../src/desk/wiring";
import { backend } from "./fake-backend";
import { formatTake } from "../src/kit/format";

const acts = () =>
  backend.calls.filter(([c]) => c === "act").map(([, a]) => {
    const action = a.action as { type: string; value?: unknown };
    return [a.index, action.type, action.value];
  });

function channel(i: number, config: Record<string, unknown>, state: Partial<ChannelState> = {}) {
  Object.assign(store.desk.channels[i], { isEnabled: true, host: `10.0.0.${i + 1}`, ...config });
  store.states[i] = { ...defaultChannelState(), ...state };
}
const online = (state: Partial<ChannelState> = {}): Partial<ChannelState> => ({ status: "online", ...state });

beforeEach(() => {
  resetState();
  resetWiring();
  backend.reset();
  // Camera actions are answered; arming is refused until a test answers it.
  backend.answers = {
    act: null,
    set_armed: () => {
      throw "refused";
    },
  };
  document.body.replaceChildren();
});

describe("formats", () => {
  it.each([
    [0, "0:00"],
    [7, "0:07"],
    [3599, "59:59"],
    [3600, "1:00:00"],
    [3723, "1:02:03"],
  ])("take of %i s reads %s", (s, text) => {
    expect(formatTake(s)).toBe(text);
  });

  it.each([
    [5400, "1.5 h"],
    [3600, "1.0 h"],
    [2519, "42 min"],
    [89, "1 min"],
  ])("card time of %i s reads %s", (s, text) => {
    expect(formatCardTime(s)).toBe(text);
  });
});

describe("derived values", () => {
  it("counts armed online channels only, and rolling and takes of every channel", () => {
    channel(0, { recordArmed: true }, online({ isRecording: true, recordSeconds: 12 }));
    channel(1, { recordArmed: true }, online());
    channel(2, { recordArmed: true }, { status: "offline", isRecording: true, recordSeconds: 99 });
    // Rolling but not armed: counted in Rolling and Take, not in Armed.
    channel(3, { recordArmed: false }, online({ isRecording: true, recordSeconds: 300 }));
    channel(4, { recordArmed: true }, online({ card: { present: false, secondsLeft: 0 } }));
    channel(5, { recordArmed: true }, online({ card: null }));
    expect(armedOnlineChannels()).toEqual([0, 1, 4, 5]);
    expect(anyArmedRolling()).toBe(true);
    expect(rollingCount()).toBe(3);
    expect(longestTake()).toBe(300);
    expect(armedWithoutCard()).toEqual([4]);
  });

  it("reads nothing armed with no channel armed and online", () => {
    channel(0, { recordArmed: true }, { status: "offline" });
    expect(armedOnlineChannels()).toEqual([]);
    expect(anyArmedRolling()).toBe(false);
    expect(longestTake()).toBe(0);
    expect(recordSubtitle()).toBe("nothing armed");
  });

  it("builds the subtitle by the first rule that applies", () => {
    channel(0, { recordArmed: true, name: "A" }, online());
    channel(1, { recordArmed: true, name: "B" }, online({ card: { present: false, secondsLeft: 0 } }));
    expect(recordSubtitle()).toBe("2 armed · 1 with no card");
    store.states[1].card = { present: true, secondsLeft: 100 };
    expect(recordSubtitle()).toBe("2 armed");
    store.states[0].isRecording = true;
    store.states[0].recordSeconds = 3723;
    expect(recordSubtitle()).toBe("1 rolling · 1:02:03 — click to stop");
  });

  it.each([
    [{ present: false, secondsLeft: 999 }, "Cam — no card in the camera"],
    [{ present: true, secondsLeft: 5400 }, "Cam — 1.5 h left on its card"],
    [{ present: true, secondsLeft: 2519 }, "Cam — 42 min left on its card"],
    [{ present: true, secondsLeft: 0 }, "Cam"],
    [null, "Cam"],
  ])("card %j gives the tooltip %s", (card, text) => {
    channel(0, { name: "Cam" }, online({ card }));
    expect(armTooltip(0)).toBe(text);
  });
});

describe("RECORD", () => {
  it("stops every armed online camera when any of them rolls", () => {
    channel(0, { recordArmed: true }, online({ isRecording: true }));
    channel(2, { recordArmed: true }, online());
    channel(4, { recordArmed: true }, online());
    channel(5, { recordArmed: true }, { status: "offline" });
    channel(6, { recordArmed: false }, online());
    toggleCardRecording();
    expect(acts()).toEqual([
      [0, "setRecording", false],
      [2, "setRecording", false],
      [4, "setRecording", false],
    ]);
  });

  it("starts the armed cameras when only an unarmed camera rolls", () => {
    channel(1, { recordArmed: true }, online());
    channel(3, { recordArmed: false }, online({ isRecording: true }));
    toggleCardRecording();
    expect(acts()).toEqual([[1, "setRecording", true]]);
  });
});

describe("Quick Setup", () => {
  it("sends flicker, manual exposure where automatic, and each kind's shutter code to online cameras", () => {
    const row = quickSetups.find((r) => r.label === "30p")!;
    channel(0, { protocolKind: "katoVision" }, online({ exposureAuto: true }));
    channel(1, { protocolKind: "genericVisca" }, online({ exposureAuto: false }));
    channel(2, { protocolKind: "genericVisca" }, { status: "offline" });
    applyQuickSetup(row);
    expect(acts()).toEqual([
      [0, "setFlicker", 2],
      [0, "setExposureAuto", false],
      [0, "setShutter", 9],
      [1, "setFlicker", 2],
      [1, "setShutter", 30],
    ]);
  });

  it("keeps the four rows of the table", () => {
    expect(quickSetups.map((r) => [r.label, r.flicker, r.shutterCode, r.shutter, r.katoShutterCode])).toEqual([
      ["25p", 1, 31, "1/50", 9],
      ["30p", 2, 30, "1/60", 9],
      ["50p", 1, 28, "1/100", 10],
      ["60p", 2, 27, "1/120", 10],
    ]);
  });
});

describe("the bar", () => {
  function build() {
    const updaters: Updaters = [];
    const bar = buildRecordBar(updaters);
    document.body.append(bar);
    const renderAll = () => updaters.forEach((u) => u());
    const q = <T extends HTMLElement>(s: string) => bar.querySelector(s) as T;
    const buttonByLabel = (label: string) =>
      [...bar.querySelectorAll("button.console")].find((b) => b.textContent === label) as HTMLButtonElement;
    return { bar, renderAll, q, buttonByLabel };
  }

  it("shows RECORD disabled with nothing armed, and RECORDING with the readouts while rolling", () => {
    const { renderAll, q, bar } = build();
    const master = q<HTMLButtonElement>("button.master-record");
    expect(master.disabled).toBe(true);
    expect(q(".master-title").textContent).toBe("RECORD");
    expect(q(".master-sub").textContent).toBe("nothing armed");
    const readouts = [...bar.querySelectorAll(".readouts .readout")].map((r) => r.textContent);
    expect(readouts).toEqual(["0", "0", "0:00"]);

    channel(0, { recordArmed: true }, online({ isRecording: true, recordSeconds: 7 }));
    channel(1, { recordArmed: true }, online());
    renderAll();
    expect(master.disabled).toBe(false);
    expect(master.classList.contains("rolling")).toBe(true);
    expect(q(".master-title").textContent).toBe("RECORDING");
    expect([...bar.querySelectorAll(".readouts .readout")].map((r) => r.textContent)).toEqual(["2", "1", "0:07"]);
    master.click();
    expect(acts()).toEqual([
      [0, "setRecording", false],
      [1, "setRecording", false],
    ]);
  });

  it("marks the Record Enable buttons and disables them for unconfigured channels", () => {
    const { renderAll, bar } = build();
    channel(0, { recordArmed: true, name: "Left" }, online({ isRecording: true, card: { present: false, secondsLeft: 0 } }));
    channel(1, { recordArmed: true }, { status: "offline" });
    renderAll();
    const arms = [...bar.querySelectorAll("button.arm")] as HTMLButtonElement[];
    expect(arms.map((b) => b.querySelector(".arm-number")!.textContent)).toEqual(["01", "02", "03", "04", "05", "06", "07", "08"]);
    expect(arms[0].classList.contains("armed")).toBe(true);
    expect(arms[0].classList.contains("no-card")).toBe(true);
    expect(arms[0].querySelector(".arm-lamp")!.classList.contains("rolling")).toBe(true);
    expect(arms[0].title).toBe("Left — no card in the camera");
    // An armed camera that is offline keeps its armed look.
    expect(arms[1].classList.contains("armed")).toBe(true);
    expect(arms[2].disabled).toBe(true);
  });

  it("arms through set_armed and takes the answered desk; a refusal changes nothing", async () => {
    const { renderAll, bar } = build();
    channel(0, {}, online());
    renderAll();
    const arm = bar.querySelector("button.arm") as HTMLButtonElement;
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    arm.click();
    await vi.waitFor(() => expect(warn).toHaveBeenCalled());
    expect(backend.calls.filter(([c]) => c === "set_armed").map(([, a]) => a)).toEqual([{ index: 0, armed: true }]);
    expect(store.desk.channels[0].recordArmed).toBe(false);

    backend.answers.set_armed = ({ index }: { index: number }) => {
      const desk = structuredClone(store.desk);
      desk.channels[index].recordArmed = true;
      return desk;
    };
    arm.click();
    await vi.waitFor(() => expect(store.desk.channels[0].recordArmed).toBe(true));
  });

  it("disables Record Enable, RECORD, Quick Setup and Recall while locked; Store stays", () => {
    const { renderAll, q, buttonByLabel } = build();
    channel(0, { recordArmed: true }, online());
    store.desk.cameraState = { takenAt: "2026-01-02T10:00:00Z", cameras: [] };
    renderAll();
    expect(buttonByLabel("30p").disabled).toBe(false);
    expect(buttonByLabel("Recall").disabled).toBe(false);
    store.locked = true;
    renderAll();
    expect((q("button.arm") as HTMLButtonElement).disabled).toBe(true);
    expect(q<HTMLButtonElement>("button.master-record").disabled).toBe(true);
    for (const label of ["25p", "30p", "50p", "60p", "Recall"]) expect(buttonByLabel(label).disabled).toBe(true);
    expect(buttonByLabel("Store").disabled).toBe(false);
    buttonByLabel("30p").click();
    expect(acts()).toEqual([]);
  });

  it("shows the stored camera state and its cameras", () => {
    const { renderAll, q } = build();
    expect(q(".state-info").textContent).toBe("none stored");
    expect(q(".state-info").title).toBe("");
    store.desk.cameraState = {
      takenAt: "2026-01-02T10:00:00Z",
      cameras: [
        { id: 1, name: "Wide", settings: {} as never },
        { id: 3, name: "Close", settings: {} as never },
      ],
    };
    renderAll();
    expect(q(".state-info").textContent).toMatch(/ · 2 cams$/);
    expect(q(".state-info").title).toBe("01 Wide\n03 Close");
    store.desk.cameraState.cameras.pop();
    renderAll();
    expect(q(".state-info").textContent).toMatch(/ · 1 cam$/);
  });

  it("shortens the captions with the 1080 preference and keeps the long tooltips", () => {
    const { renderAll, bar } = build();
    const captions = () => [...bar.querySelectorAll(".section-caption")].map((c) => [c.textContent, (c as HTMLElement).title]);
    store.fitScreen = true;
    renderAll();
    expect(captions()).toContainEqual(["Quick Setup", "Quick Setup — flicker + 180° shutter, all online cameras"]);
    expect(captions()).toContainEqual(["Camera State", "Camera State — all online cameras"]);
    store.fitScreen = false;
    renderAll();
    expect(captions()).toContainEqual(["Camera State — all online cameras", "Camera State — all online cameras"]);
  });
});
