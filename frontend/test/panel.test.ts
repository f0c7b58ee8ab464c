import { beforeAll, describe, expect, it, vi } from "vitest";

// No back end at all: every command is refused, as in a page opened without the shell.
vi.mock("../src/backend/backend", () => import("./fake-backend"));

import { mainPanel, pageForHash, startPage } from "../src/shell/panel";
import { render, store } from "../src/desk/state";
import { tallyIsBad } from "../src/shell/toolbar";

const q = (s: string) => document.querySelector(s) as HTMLElement;
const rackChildren = () =>
  [...q(".rack").children].map((c) => ((c as HTMLElement).dataset.index !== undefined ? `strip${(c as HTMLElement).dataset.index}` : c.className));

beforeAll(async () => {
  vi.spyOn(console, "warn").mockImplementation(() => {});
  document.body.innerHTML = '<div id="app"></div>';
  await startPage();
});

describe("page selection", () => {
  it.each([
    ["#recording", { kind: "recording" }],
    ["#clips=3", { kind: "clips", index: 3 }],
    ["#clips=12", { kind: "clips", index: 12 }],
    ["#clips=", { kind: "main" }],
    ["#clips=3x", { kind: "main" }],
    ["#recordings", { kind: "main" }],
    ["", { kind: "main" }],
  ])("%s opens %j", (hash, page) => {
    expect(pageForHash(hash)).toEqual(page);
  });
});

describe("main panel without a back end", () => {
  it("shows the default desk: Untitled, 0/0 online, no version, four strips", () => {
    expect(q(".show-name").textContent).toBe("Untitled");
    expect(q(".show-name").title).toBe("Not saved yet — File ▸ Save Show As…");
    expect(q(".online-text").textContent).toBe("0/0 online");
    expect(q(".version").textContent).toBe("");
    expect(rackChildren()).toEqual(["strip0", "strip1", "strip2", "strip3"]);
    expect(q(".joystick-group").hidden).toBe(true);
    expect(q(".tally").hidden).toBe(true);
    expect(q(".page-group").hidden).toBe(false);
  });

  it("swaps the four strips by page and keeps the strips themselves", () => {
    const first = mainPanel!.strips[0].root;
    store.page = 1;
    render();
    expect(rackChildren()).toEqual(["strip4", "strip5", "strip6", "strip7"]);
    expect(q(".page-label").textContent).toBe("5–8");
    store.page = 0;
    render();
    expect(q(".rack").firstElementChild).toBe(first);
  });

  it("in the NDI layout swaps only the strip beside the view, and stops the view outside it", () => {
    const start = vi.spyOn(mainPanel!.ndi, "start");
    const stop = vi.spyOn(mainPanel!.ndi, "stop");
    store.desk.viewMode = "ndi";
    render();
    expect(rackChildren()).toEqual(["ndi-stage", "ndi-thumbs", "strip0"]);
    const stage = q(".rack").firstElementChild;
    store.selected = 5;
    render();
    expect(rackChildren()).toEqual(["ndi-stage", "ndi-thumbs", "strip5"]);
    expect(q(".rack").firstElementChild).toBe(stage);
    expect(q(".strip.selected").dataset.index).toBe("5");
    expect(start).toHaveBeenCalled();
    expect(q(".page-group").hidden).toBe(true);
    store.desk.viewMode = "four";
    render();
    expect(stop).toHaveBeenCalled();
    // The page follows the selection only through the back end's "selected" event.
    expect(rackChildren()).toEqual(["strip0", "strip1", "strip2", "strip3"]);
    store.selected = 0;
  });

  it("marks the rack by mode and preference", () => {
    const classes = () => [...q(".rack").classList].sort();
    store.desk.viewMode = "eight";
    store.detailsHidden = true;
    render();
    expect(classes()).toEqual(["compact", "details-hidden", "rack"]);
    store.desk.viewMode = "ndiGrid2";
    store.detailsHidden = false;
    store.fitScreen = true;
    render();
    expect(classes()).toEqual(["ndi-grid-mode", "ndi-mode", "rack"]);
    // The grid layouts draw the thumbnails as a 2×2 grid.
    expect(rackChildren()).toEqual(["ndi-thumbs grid", "strip0"]);
    expect(q("#app").classList.contains("fit-screen")).toBe(true);
    store.desk.viewMode = "four";
    store.fitScreen = false;
    render();
  });

  it("follows the show, the tally, the joystick and the selected camera's kind", () => {
    store.show = { name: "<b>Gala</b>", path: "/shows/Gala.kshw", dirty: true };
    store.tally.config.kind = "atem";
    store.tally.snapshot.status = "ATEM: connection refused";
    store.joystick.name = "Pad X";
    store.desk.channels[0].protocolKind = "genericVisca";
    store.desk.channels[1].isEnabled = true;
    store.desk.channels[1].host = " 10.0.0.2 ";
    store.states[1] = { ...store.states[1], status: "online" };
    render();
    expect(q(".show-name").textContent).toBe("<b>Gala</b> •");
    expect(q(".show-name").querySelector("b")).toBeNull();
    expect(q(".show-name").classList.contains("dirty")).toBe(true);
    expect(q(".show-name").title).toBe("/shows/Gala.kshw");
    expect(q(".tally").hidden).toBe(false);
    expect(q(".tally .dot").classList.contains("bad")).toBe(true);
    // An ATEM without an address says so, cut short where room is short.
    expect(q(".tally-status").textContent).toBe("No address: type the ATEM address");
    expect(q(".tally-status").title).toBe("No address: type the ATEM address");
    expect(q(".joystick-group").hidden).toBe(false);
    expect(q(".joystick-name").textContent).toBe("Pad X");
    expect(q(".online-text").textContent).toBe("1/1 online");
    const playback = [...document.querySelectorAll(".toolbar button")].find((b) => b.textContent?.includes("Playback")) as HTMLElement;
    expect(playback.hidden).toBe(true);
    store.desk.channels[0].protocolKind = "obsbotTail2";
    render();
    expect(playback.hidden).toBe(false);
  });

  it("tally dots: red for Off and for any status with a colon", () => {
    expect(["Off", "Off (no host)", "vMix: refused", "Connected to ATEM", "Connecting…"].map(tallyIsBad)).toEqual([
      true, true, true, false, false,
    ]);
  });
});
