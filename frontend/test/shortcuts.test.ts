import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../src/backend/backend", () => import("./fake-backend"));

import { backend } from "./fake-backend";

import { acceptForwardedShortcuts, installShortcutHandlers, resetShortcuts, runMenuCommand, shortcutFor, shortcutKeys } from "../src/shell/shortcuts";
import { showErrorDialog } from "../src/services/dialogs";
import { resetState, store } from "../src/desk/state";
import { resetWiring } from "../src/desk/wiring";

const flush = async (n = 4) => {
  for (let i = 0; i < n; i++) await new Promise((r) => setTimeout(r, 0));
};

function keydown(key: string, mods: { ctrl?: boolean; meta?: boolean; shift?: boolean; alt?: boolean } = {}, target: EventTarget = document.body) {
  const e = new KeyboardEvent("keydown", {
    key,
    ctrlKey: !!mods.ctrl,
    metaKey: !!mods.meta,
    shiftKey: !!mods.shift,
    altKey: !!mods.alt,
    bubbles: true,
    cancelable: true,
  });
  target.dispatchEvent(e);
  return e;
}

beforeEach(() => {
  resetState();
  resetWiring();
  resetShortcuts();
  backend.reset();
  document.body.replaceChildren();
});

describe("shortcut table", () => {
  const ev = (key: string, mods: Partial<KeyboardEventInit> = {}) => new KeyboardEvent("keydown", { key, ...mods });

  it("matches the menu's accelerators", () => {
    expect(shortcutKeys).toEqual({
      n: "new-show", o: "open-show", s: "save-show", S: "save-show-as",
      "4": "show-four", "8": "show-eight", "9": "show-ndi", "6": "show-ndi-grid-1", "7": "show-ndi-grid-2",
      ArrowRight: "next-page", ArrowLeft: "previous-page", l: "lock", r: "reconnect",
      E: "record-armed", R: "record-ndi", I: "recording-settings", K: "camera-clips",
    });
  });

  it.each([
    ["s", { ctrlKey: true }, "save-show"],
    ["s", { metaKey: true }, "save-show"],
    ["S", { ctrlKey: true, shiftKey: true }, "save-show-as"],
    ["s", { ctrlKey: true, shiftKey: true }, "save-show-as"],
    ["s", { ctrlKey: true, altKey: true }, null],
    ["s", {}, null],
    ["n", { ctrlKey: true, shiftKey: true }, null],
    ["ArrowRight", { ctrlKey: true, shiftKey: true }, "next-page"],
    ["ArrowLeft", { metaKey: true }, "previous-page"],
    ["r", { ctrlKey: true, shiftKey: true }, "record-ndi"],
    ["e", { ctrlKey: true }, null],
    ["x", { ctrlKey: true }, null],
  ] as const)("%s with %j runs %s", (key, mods, id) => {
    expect(shortcutFor(ev(key, mods))).toBe(id);
  });
});

describe("the shortcut handler in the main window", () => {
  beforeEach(() => {
    installShortcutHandlers();
    acceptForwardedShortcuts();
  });

  it("runs the switch once and prevents the key's default", async () => {
    backend.answers.set_locked = null;
    const e = keydown("l", { ctrl: true });
    expect(e.defaultPrevented).toBe(true);
    expect(store.locked).toBe(true);
    await flush();
    expect(backend.calls).toEqual([["set_locked", { locked: true }]]);
  });

  it("leaves text fields their keys except Save and Save As", async () => {
    const input = document.createElement("input");
    document.body.append(input);
    backend.answers["plugin:dialog|save"] = null;
    expect(keydown("l", { meta: true }, input).defaultPrevented).toBe(false);
    expect(keydown("4", { meta: true }, input).defaultPrevented).toBe(false);
    expect(keydown("s", { meta: true }, input).defaultPrevented).toBe(true);
    await flush();
    expect(backend.calls.map(([c]) => c)).toEqual(["plugin:dialog|save"]);
  });

  it("moves pages only in view mode four", () => {
    keydown("ArrowRight", { ctrl: true });
    expect(store.page).toBe(1);
    keydown("ArrowLeft", { ctrl: true });
    store.desk.viewMode = "eight";
    keydown("ArrowRight", { ctrl: true });
    expect(store.page).toBe(0);
  });

  it("keeps the context menu for text fields only", () => {
    const input = document.createElement("textarea");
    document.body.append(input);
    const onStrip = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
    document.body.dispatchEvent(onStrip);
    const inField = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
    input.dispatchEvent(inField);
    expect([onStrip.defaultPrevented, inField.defaultPrevented]).toEqual([true, false]);
  });
});

describe("the menu switch", () => {
  it("record-armed does nothing while locked; record-ndi and recall follow their own rules", async () => {
    backend.answers.act = null;
    store.desk.channels[1].recordArmed = true;
    store.states[1] = { ...store.states[1], status: "online" };
    store.locked = true;
    runMenuCommand("record-armed");
    runMenuCommand("recall-state");
    await flush();
    expect(backend.calls).toEqual([]);
    store.locked = false;
    runMenuCommand("record-armed");
    await flush();
    expect(backend.calls).toEqual([["act", { index: 1, action: { type: "setRecording", value: true } }]]);
  });

  it("ignores ids it does not know", async () => {
    runMenuCommand("exit");
    runMenuCommand("nonsense");
    await flush();
    expect(backend.calls).toEqual([]);
  });

  it("shows a failure to open the Clips window", async () => {
    store.selected = 3;
    runMenuCommand("camera-clips");
    await flush();
    expect(backend.calls).toEqual([["album_open", { index: 3 }]]);
    expect(document.querySelector(".dialog-text")!.textContent).toBe("Command album_open not found");
    (document.querySelector(".dialog-ok") as HTMLButtonElement).click();
  });
});

describe("shortcuts pressed in another window", () => {
  // The Recording Settings and Clips windows load no desk, show or lock. A shortcut there
  // must act on the main window's real state, not on that window's defaults.
  it("are handed to the main window, which runs them once on its own state", async () => {
    installShortcutHandlers();
    const main = new BroadcastChannel("kelmar-shortcuts");
    const got: string[] = [];
    main.onmessage = (e) => got.push((e.data as { menu: string }).menu);
    backend.answers.set_locked = null;
    backend.answers.new_show = null;

    const lock = keydown("l", { ctrl: true });
    keydown("n", { ctrl: true });
    keydown("R", { ctrl: true, shift: true });
    await flush(10);
    main.close();
    expect(lock.defaultPrevented).toBe(true);
    expect(got).toEqual(["lock", "new-show", "record-ndi"]);
    // Nothing ran on this window's empty state: no lock, no new show without its warning.
    expect(backend.calls).toEqual([]);
    expect(store.locked).toBe(false);
    expect(document.querySelector(".dialog")).toBeNull();
  });

  it("reach the main window's switch", async () => {
    acceptForwardedShortcuts();
    backend.answers.set_locked = null;
    store.locked = true;
    const other = new BroadcastChannel("kelmar-shortcuts");
    other.postMessage({ menu: "lock" });
    other.postMessage({ menu: "exit" });
    await flush(10);
    other.close();
    expect(backend.calls).toEqual([["set_locked", { locked: false }]]);
  });

  it("bring the main window forward when they open a dialog there, and only then", async () => {
    acceptForwardedShortcuts();
    backend.answers.set_locked = null;
    backend.answers.focus_main_window = null;
    const other = new BroadcastChannel("kelmar-shortcuts");
    other.postMessage({ menu: "lock" });
    await flush(10);
    expect(backend.calls).toEqual([["set_locked", { locked: true }]]);
    other.postMessage({ menu: "new-show" });
    await flush(10);
    other.close();
    expect(document.querySelector(".dialog-title")!.textContent).toBe("Start a new show?");
    expect(backend.calls.slice(1)).toEqual([["focus_main_window", undefined]]);
    (document.querySelector(".dialog-cancel") as HTMLButtonElement).click();
    await flush();
    // A dialog of the main window's own later on stays where it is.
    void showErrorDialog("later");
    await flush();
    expect(backend.calls).toHaveLength(2);
    (document.querySelector(".dialog-ok") as HTMLButtonElement).click();
  });
});
