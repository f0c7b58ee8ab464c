// Keyboard shortcuts with the keys of the application menu's accelerators, the switch
// over menu ids that both the "menu" event and the shortcuts run, and the suppression of
// the webview's context menu outside text fields.
import { invoke } from "../backend/backend";
import {
  onDialogOpen,
  showErrorDialog,
} from "../services/dialogs";
import { toggleCardRecording } from "./bars";
import { openRecordingSettings, toggleNdiRecording } from "../recording/recording";
import { nextPage, previousPage, store } from "../desk/state";
import { connectAll, errorText, setLocked, setViewMode } from "../desk/wiring";
import { newShow, openShow, recallCameraStateFlow, saveShow, saveShowAs, storeCameraStateFlow } from "../desk/flows";

// Key name → menu id. Every shortcut needs Ctrl or Cmd and no Alt; a key written in upper
// case needs Shift as well.
export const shortcutKeys: Readonly<Record<string, string>> = {
  n: "new-show",
  o: "open-show",
  s: "save-show",
  S: "save-show-as",
  "4": "show-four",
  "8": "show-eight",
  "9": "show-ndi",
  "6": "show-ndi-grid-1",
  "7": "show-ndi-grid-2",
  ArrowRight: "next-page",
  ArrowLeft: "previous-page",
  l: "lock",
  r: "reconnect",
  E: "record-armed",
  R: "record-ndi",
  I: "recording-settings",
  K: "camera-clips",
};

const viewModes: Readonly<Record<string, string>> = {
  "show-four": "four",
  "show-eight": "eight",
  "show-ndi": "ndi",
  "show-ndi-grid-1": "ndiGrid1",
  "show-ndi-grid-2": "ndiGrid2",
};

function quietly(p: Promise<unknown>, what: string): void {
  p.catch((e) => console.warn(what, errorText(e)));
}

// Starts the flow of a menu id and does not wait for it; answers the flow, which ends
// when the flow (and any dialog it opens) has finished and never rejects.
export function runMenuCommand(id: string): Promise<void> {
  const started = startMenuCommand(id);
  return started ? started.then(done, done) : Promise.resolve();
}

const done = (): void => {};

function startMenuCommand(id: string): Promise<unknown> | undefined {
  if (id in viewModes) {
    const p = setViewMode(viewModes[id]);
    quietly(p, "view mode");
    return p;
  }
  switch (id) {
    case "new-show":
      return newShow();
    case "open-show":
      return openShow();
    case "save-show":
      return saveShow();
    case "save-show-as":
      return saveShowAs();
    case "next-page":
      nextPage();
      return undefined;
    case "previous-page":
      previousPage();
      return undefined;
    case "lock":
      return setLocked(!store.locked);
    case "reconnect": {
      const p = connectAll();
      quietly(p, "reconnect");
      return p;
    }
    case "record-armed":
      if (!store.locked) toggleCardRecording();
      return undefined;
    case "record-ndi":
      return toggleNdiRecording();
    case "recording-settings":
      return openRecordingSettings();
    case "camera-clips":
      return invoke("album_open", { index: store.selected }).catch((e) => showErrorDialog(errorText(e)));
    case "store-state":
      return storeCameraStateFlow();
    case "recall-state":
      return recallCameraStateFlow(false);
    default:
      return undefined;
  }
}

// The menu id a key press asks for, or null.
export function shortcutFor(e: KeyboardEvent): string | null {
  if (!(e.ctrlKey || e.metaKey) || e.altKey) return null;
  const key = e.key.length === 1 && e.shiftKey ? e.key.toUpperCase() : e.key;
  return Object.prototype.hasOwnProperty.call(shortcutKeys, key) ? shortcutKeys[key] : null;
}

function isTextField(target: EventTarget | null): boolean {
  return target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement;
}

// Only the main window holds the desk, the show and the lock: the Recording Settings and
// Clips windows load none of them, so a shortcut pressed there is handed to the main
// window instead of acting on that window's empty state.
const SHORTCUT_CHANNEL = "kelmar-shortcuts";
let isMainWindow = false;
let channel: BroadcastChannel | null = null;

function shortcutChannel(): BroadcastChannel | null {
  if (!channel && typeof BroadcastChannel !== "undefined") channel = new BroadcastChannel(SHORTCUT_CHANNEL);
  return channel;
}

// Flows started by another window's shortcut and not yet finished. A dialog that one of
// them opens here would sit behind the window where the key was pressed: the main window
// is brought forward for it.
let handedOverFlows = 0;

function bringMainWindowForward(): void {
  invoke("focus_main_window").catch((e) => console.warn("focus main window", errorText(e)));
}

// The main panel takes the shortcuts of the other windows.
export function acceptForwardedShortcuts(): void {
  isMainWindow = true;
  onDialogOpen(() => {
    if (handedOverFlows > 0) bringMainWindowForward();
  });
  const ch = shortcutChannel();
  if (!ch) return;
  ch.onmessage = (e: MessageEvent) => {
    const id = (e.data as { menu?: unknown } | null)?.menu;
    if (typeof id !== "string" || !Object.values(shortcutKeys).includes(id)) return;
    handedOverFlows++;
    void runMenuCommand(id).then(() => handedOverFlows--);
  };
}

function onKeyDown(e: KeyboardEvent): void {
  const id = shortcutFor(e);
  if (!id) return;
  if (isTextField(e.target) && id !== "save-show" && id !== "save-show-as") return;
  e.preventDefault();
  if (isMainWindow) runMenuCommand(id);
  else shortcutChannel()?.postMessage({ menu: id });
}

function onContextMenu(e: Event): void {
  // Text fields keep theirs (copy, paste).
  if (!isTextField(e.target)) e.preventDefault();
}

let installed = false;

// Installed once when the page script loads, in every window.
export function installShortcutHandlers(): void {
  if (installed) return;
  installed = true;
  window.addEventListener("keydown", onKeyDown, true);
  window.addEventListener("contextmenu", onContextMenu, true);
}

// Forgets the window's role (tests).
export function resetShortcuts(): void {
  isMainWindow = false;
  handedOverFlows = 0;
  onDialogOpen(null);
  channel?.close();
  channel = null;
}
