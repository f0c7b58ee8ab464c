import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { backEndTallyKinds } from "./kinds";

vi.mock("../src/backend/backend", () => import("./fake-backend"));

import { backend } from "./fake-backend";

import {
  alertDialog,
  confirmDialog,
  showDialog,
} from "../src/services/dialogs";
import { resetState, store } from "../src/desk/state";
import type { CameraState, CameraSettings } from "../src/backend/types";
import { resetWiring } from "../src/desk/wiring";
import { formatTakenAt } from "../src/kit/format";
import { newShow, openShow, recallCameraStateFlow, saveShow, saveShowAs, showRecordingStopped, storeCameraStateFlow, storedCameraNames } from "../src/desk/flows";

const flush = async (n = 4) => {
  for (let i = 0; i < n; i++) await new Promise((r) => setTimeout(r, 0));
};
const dialogs = () => [...document.querySelectorAll(".dialog")] as HTMLElement[];
const text = (d: HTMLElement) => d.querySelector(".dialog-text")!.textContent;
const title = (d: HTMLElement) => d.querySelector(".dialog-title")!.textContent;
const key = (k: string, repeat = false) => {
  const e = new KeyboardEvent("keydown", { key: k, repeat, bubbles: true, cancelable: true });
  document.body.dispatchEvent(e);
  return e;
};
const press = (sel: string) => (document.querySelector(sel) as HTMLButtonElement).click();

function cameraState(names: string[], takenAt = "2026-03-01T18:05:00Z"): CameraState {
  return { takenAt, cameras: names.map((name, i) => ({ id: i + 1, name, settings: {} as CameraSettings })) };
}

beforeEach(() => {
  resetState();
  store.tally.kinds = { ...backEndTallyKinds };
  resetWiring();
  backend.reset();
  document.body.replaceChildren();
});
afterEach(async () => {
  // Close whatever a test left open so the chain is free for the next.
  for (let i = 0; i < 5 && dialogs().length; i++) {
    key("Escape");
    await flush();
  }
});

describe("dialog queue", () => {
  it("shows dialogs one after the other, in the order asked", async () => {
    const first = alertDialog("first error", { kind: "error" });
    const second = alertDialog("second error", { kind: "error" });
    await flush();
    expect(dialogs().map(text)).toEqual(["first error"]);
    press(".dialog-ok");
    await first;
    await flush();
    expect(dialogs().map(text)).toEqual(["second error"]);
    press(".dialog-ok");
    await second;
    expect(dialogs()).toEqual([]);
  });

  it("Escape refuses, Enter confirms, and both go no further", async () => {
    const seen: string[] = [];
    window.addEventListener("keydown", (e) => seen.push(e.key));
    const a = confirmDialog("a?");
    await flush();
    expect(dialogs()[0].getAttribute("role")).toBe("alertdialog");
    const esc = key("Escape");
    expect(await a).toBe(false);
    expect(esc.defaultPrevented).toBe(true);
    const b = confirmDialog("b?");
    await flush();
    key("Enter");
    expect(await b).toBe(true);
    expect(seen).toEqual([]);
  });

  it("a destructive question starts on Cancel, and Enter there cancels", async () => {
    const del = confirmDialog("Delete 3 clips?", { okLabel: "Delete", danger: true });
    await flush();
    expect(document.activeElement).toBe(document.querySelector(".dialog-cancel"));
    key("Enter");
    expect(await del).toBe(false);
    const again = confirmDialog("Delete 3 clips?", { okLabel: "Delete", danger: true });
    await flush();
    (document.querySelector(".dialog-ok") as HTMLButtonElement).focus();
    key("Enter");
    expect(await again).toBe(true);
    const plain = confirmDialog("Send?");
    await flush();
    expect(document.activeElement).toBe(document.querySelector(".dialog-ok"));
    key("Escape");
    expect(await plain).toBe(false);
  });

  it("a held key's repeats answer neither the dialog nor the next one, and go no further", async () => {
    const seen: string[] = [];
    window.addEventListener("keydown", (e) => seen.push(e.key));
    const first = confirmDialog("first?");
    const next = confirmDialog("Start a new show?");
    await flush();
    key("Enter");
    expect(await first).toBe(true);
    await flush();
    expect(dialogs().map(text)).toEqual(["Start a new show?"]);
    for (const k of ["Enter", "Escape"]) expect(key(k, true).defaultPrevented).toBe(true);
    await flush();
    expect(dialogs().map(text)).toEqual(["Start a new show?"]);
    expect(seen).toEqual([]);
    key("Escape");
    expect(await next).toBe(false);
  });

  it("a typed word enables OK only when it matches exactly, blanks aside", async () => {
    const answer = showDialog("Erase the card?", { requireText: "FORMAT", danger: true, okLabel: "Format" }, true);
    await flush();
    const input = document.querySelector(".dialog-confirm-input") as HTMLInputElement;
    const ok = document.querySelector(".dialog-ok") as HTMLButtonElement;
    expect(input.placeholder).toBe("Type FORMAT to continue");
    expect(document.activeElement).toBe(input);
    expect(ok.disabled).toBe(true);
    expect(ok.classList.contains("danger")).toBe(true);
    const type = (v: string) => {
      input.value = v;
      input.dispatchEvent(new Event("input"));
    };
    type("format");
    expect(ok.disabled).toBe(true);
    key("Enter");
    ok.click();
    await flush();
    expect(dialogs()).toHaveLength(1);
    type("  FORMAT ");
    expect(ok.disabled).toBe(false);
    key("Enter");
    expect(await answer).toBe(true);
  });

  it("a press outside closes a one-button dialog, not a question", async () => {
    const q = confirmDialog("sure?");
    await flush();
    document.querySelector(".modal-overlay")!.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true }));
    await flush();
    expect(dialogs()).toHaveLength(1);
    press(".dialog-cancel");
    expect(await q).toBe(false);
    const a = alertDialog("note");
    await flush();
    document.querySelector(".modal-overlay")!.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true }));
    await a;
    expect(dialogs()).toEqual([]);
  });

  it("shows outside texts as text", async () => {
    void alertDialog('Could not open the show: <img src=x onerror="alert(1)">');
    await flush();
    expect(document.querySelector(".dialog img")).toBeNull();
    expect(text(dialogs()[0])).toBe('Could not open the show: <img src=x onerror="alert(1)">');
  });
});

describe("stored camera state texts", () => {
  it("formats the time of day, with the date when it is not today", () => {
    const now = new Date(2026, 2, 1, 20, 0);
    const today = new Date(2026, 2, 1, 18, 5);
    const earlier = new Date(2026, 1, 27, 9, 30);
    const time = (d: Date) => d.toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit" });
    expect(formatTakenAt(cameraState([], today.toISOString()), now)).toBe(time(today));
    expect(formatTakenAt(cameraState([], earlier.toISOString()), now)).toBe(
      `${earlier.toLocaleDateString(undefined, { day: "numeric", month: "short" })} ${time(earlier)}`,
    );
    expect(formatTakenAt(cameraState([], "last tuesday"), now)).toBe("last tuesday");
    expect(storedCameraNames(cameraState(["CAM 1", "Wide"]))).toBe("CAM 1, Wide");
  });
});

describe("camera state flows", () => {
  it("store asks nothing without a stored state and asks Replace with one", async () => {
    backend.answers.store_camera_state = { ...store.desk, cameraState: cameraState(["CAM 1"]) };
    await storeCameraStateFlow();
    expect(dialogs()).toEqual([]);
    expect(store.desk.cameraState?.cameras).toHaveLength(1);
    const flow = storeCameraStateFlow();
    await flush();
    expect(title(dialogs()[0])).toBe("Store Camera State");
    expect(dialogs()[0].querySelector(".dialog-ok")!.textContent).toBe("Replace");
    expect(text(dialogs()[0])).toMatch(/^Replace the camera state stored at .* \(CAM 1\) with what the cameras show now\?$/);
    press(".dialog-cancel");
    await flow;
    expect(backend.calls.filter(([c]) => c === "store_camera_state")).toHaveLength(1);
  });

  it("recall does nothing at all while locked", async () => {
    store.desk.cameraState = cameraState(["A"]);
    store.locked = true;
    await recallCameraStateFlow();
    expect(dialogs()).toEqual([]);
    expect(backend.calls).toEqual([]);
  });

  it.each([
    [["Wide"], "1 camera (Wide)"],
    [["Wide", "Tight"], "2 cameras (Wide, Tight)"],
  ])("recall from a show counts %j in the right number", async (names, phrase) => {
    store.desk.cameraState = cameraState(names);
    const flow = recallCameraStateFlow(true);
    await flush();
    const d = dialogs()[0];
    expect(title(d)).toBe("Camera settings in this show");
    expect(text(d)).toContain(`This show has saved camera settings for ${phrase}, stored `);
    expect(d.querySelector(".dialog-cancel")!.textContent).toBe("Just load");
    expect(d.querySelector(".dialog-ok")!.textContent).toBe("Send");
    press(".dialog-cancel");
    await flow;
    expect(backend.calls).toEqual([]);
  });

  it("recall that skips offline cameras says so", async () => {
    store.desk.cameraState = cameraState(["A", "B"]);
    backend.answers.recall_camera_state = { sent: [], skipped: ["A", "B"] };
    const flow = recallCameraStateFlow();
    await flush();
    expect(text(dialogs()[0])).toMatch(/to A, B\? This changes the live picture\.$/);
    press(".dialog-ok");
    await flush();
    expect(title(dialogs()[0])).toBe("Recall Camera State");
    expect(text(dialogs()[0])).toBe("Sent to no cameras. Not online, so skipped: A, B.");
    press(".dialog-ok");
    await flow;
  });
});

describe("show flows", () => {
  it("save on a never-saved show opens Save As with the show's name", async () => {
    backend.answers["plugin:dialog|save"] = null;
    await saveShow();
    expect(backend.calls).toEqual([
      ["plugin:dialog|save", { title: "Save Kelmar Show", defaultPath: "Untitled.kshw", filters: [{ name: "Kelmar Show", extensions: ["kshw"] }] }],
    ]);
  });

  it("Save As notes the OBS password only when one is set", async () => {
    backend.answers["plugin:dialog|save"] = null;
    store.tally.config = { kind: "obs", host: "h", port: 4455, password: "" };
    await saveShowAs();
    store.tally.config.password = "secret";
    await saveShowAs();
    const titles = backend.calls.map(([, a]) => (a as { title: string }).title);
    expect(titles).toEqual(["Save Kelmar Show", "Save Kelmar Show (the OBS password is not saved)"]);
  });

  it("a refused save shows the back end's text and changes nothing", async () => {
    store.show = { name: "Gala", path: "/shows/Gala.kshw", dirty: true };
    await Promise.all([saveShow(), flush().then(() => press(".dialog-ok"))]);
    expect(backend.calls).toEqual([["save_show", { path: null }]]);
    expect(store.show.dirty).toBe(true);
  });

  it("open sends the chosen path and reloads; cancelled, nothing", async () => {
    backend.answers["plugin:dialog|open"] = null;
    await openShow();
    expect(backend.calls.map(([c]) => c)).toEqual(["plugin:dialog|open"]);
    expect(backend.calls[0][1]).toMatchObject({ title: "Open Kelmar Show", multiple: false, directory: false });
    backend.calls.length = 0;
    backend.answers["plugin:dialog|open"] = "/shows/Gala.kshw";
    backend.answers.open_show = { name: "Gala", path: "/shows/Gala.kshw", dirty: false };
    backend.answers.get_desk = store.desk;
    const flow = openShow();
    await flush(8);
    // Loading stops at the first command this back end lacks; the flow shows it.
    expect(store.show.name).toBe("Gala");
    expect(text(dialogs()[0])).toBe("Command snapshot_all not found");
    press(".dialog-ok");
    await flow;
    expect(backend.calls.map(([c]) => c)).toEqual(["plugin:dialog|open", "open_show", "get_desk", "snapshot_all"]);
  });

  it("new show warns about unsaved changes", async () => {
    store.show.dirty = true;
    const flow = newShow();
    await flush();
    expect(title(dialogs()[0])).toBe("Start a new show?");
    expect(text(dialogs()[0])).toBe(
      "This clears all eight channels, their addresses and MIDI bindings. The current show has unsaved changes.",
    );
    press(".dialog-cancel");
    await flow;
    expect(backend.calls).toEqual([]);
  });
});

describe("recording-stopped alerts", () => {
  it("stack, name the camera and go only when dismissed", () => {
    store.desk.channels[2].name = "";
    store.desk.channels[0].name = "<i>Wide</i>";
    showRecordingStopped(2);
    showRecordingStopped(0);
    const texts = [...document.querySelectorAll(".record-alert-text")].map((e) => e.textContent);
    expect(texts).toEqual(["⚠ Camera 3 — recording stopped", "⚠ <i>Wide</i> — recording stopped"]);
    expect(document.querySelector(".record-alerts i")).toBeNull();
    (document.querySelector(".record-alert-dismiss") as HTMLButtonElement).click();
    expect(document.querySelectorAll(".record-alert")).toHaveLength(1);
  });
});
