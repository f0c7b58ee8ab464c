// The page's one modal dialog, queued so that dialogs never stack; the recording-stopped
// alerts; and the operator flows built on them: storing and recalling the camera state and
// the show-file flows New, Open, Save and Save As. The webview's own alert and confirm
// boxes are never used.
import { invoke } from "../backend/backend";
import { render, store, takeDesk } from "../desk/state";
import { openDialog, saveDialog, type FileFilter } from "./shell";
import type { CameraState, ShowState } from "../backend/types";
import { button, makeElement, type Updaters } from "../kit/widgets";
import { errorText, reloadAll } from "../backend/wiring";

export type DialogKind = "info" | "warning" | "error";

export interface DialogOptions {
  title?: string;
  kind?: DialogKind;
  okLabel?: string;
  cancelLabel?: string;
  danger?: boolean;
  requireText?: string;
}

// Settles when the last queued dialog has closed; never fails.
let chain: Promise<unknown> = Promise.resolve();

export function showDialog(text: string, options: DialogOptions = {}, withCancel = false): Promise<boolean> {
  const shown = chain.then(() => openDialogBox(text, options, withCancel));
  chain = shown.catch(() => false);
  return shown;
}

export async function alertDialog(text: string, options: DialogOptions = {}): Promise<void> {
  await showDialog(text, options, false);
}

export function confirmDialog(text: string, options: DialogOptions = {}): Promise<boolean> {
  return showDialog(text, options, true);
}

export function showErrorDialog(text: string): Promise<void> {
  return alertDialog(text, { title: "Kelmar", kind: "error" });
}

let dialogOpened: (() => void) | null = null;

// Called each time a dialog appears (one hook; null removes it).
export function onDialogOpen(hook: (() => void) | null): void {
  dialogOpened = hook;
}

function openDialogBox(text: string, o: DialogOptions, withCancel: boolean): Promise<boolean> {
  return new Promise<boolean>((settle) => {
    const kind = o.kind ?? "info";
    const overlay = makeElement("div", "modal-overlay dialog-overlay");
    const box = makeElement("div", `modal dialog ${kind}`);
    box.setAttribute("role", withCancel ? "alertdialog" : "dialog");
    box.setAttribute("aria-modal", "true");
    // Texts come from the back end and from files: text, never markup.
    box.append(makeElement("div", "dialog-title", o.title ?? "Kelmar"), makeElement("div", "dialog-text", text));

    let input: HTMLInputElement | null = null;
    const word = o.requireText;
    const allowed = () => word === undefined || (input !== null && input.value.trim() === word);
    if (word !== undefined) {
      input = makeElement("input", "dialog-confirm-input");
      input.type = "text";
      input.autocomplete = "off";
      input.spellcheck = false;
      input.placeholder = `Type ${word} to continue`;
      box.append(input);
    }

    const buttons = makeElement("div", "dialog-buttons");
    let closed = false;
    const close = (answer: boolean) => {
      if (closed) return;
      closed = true;
      window.removeEventListener("keydown", onKey, true);
      overlay.remove();
      settle(answer);
    };
    // The OK button follows the typed word.
    const updaters: Updaters = [];
    if (withCancel) {
      buttons.append(button(updaters, { className: "dialog-cancel", name: o.cancelLabel ?? "Cancel", onClick: () => close(false) }));
    }
    const ok = button(updaters, {
      className: o.danger ? "dialog-ok danger" : "dialog-ok",
      name: o.okLabel ?? "OK",
      enabled: allowed,
      onClick: () => close(true),
    });
    buttons.append(ok);
    box.append(buttons);
    input?.addEventListener("input", () => {
      for (const u of updaters) u();
    });

    // Ahead of the page's elements: Escape and Enter belong to the dialog while it is open.
    // A key held down from before answers nothing: its repeats would otherwise answer the
    // next queued dialog as soon as it opens.
    function onKey(e: KeyboardEvent) {
      if (e.key !== "Escape" && e.key !== "Enter") return;
      e.preventDefault();
      e.stopImmediatePropagation();
      if (e.repeat) return;
      if (e.key === "Escape") close(false);
      else if (allowed()) close(true);
    }
    window.addEventListener("keydown", onKey, true);

    overlay.addEventListener("pointerdown", (e) => {
      if (e.target === overlay && !withCancel) close(true);
    });
    overlay.append(box);
    document.body.append(overlay);
    (input ?? ok).focus();
    dialogOpened?.();
  });
}

// Recording-stopped alerts: a camera's own card recording stopped without being asked to.

let alerts: HTMLDivElement | null = null;

export function showRecordingStopped(index: number): void {
  const name = store.desk.channels[index]?.name || `Camera ${index + 1}`;
  if (!alerts || !alerts.isConnected) {
    alerts = makeElement("div", "record-alerts");
    document.body.append(alerts);
  }
  const alert = makeElement("div", "record-alert");
  const dismiss = button([], { className: "record-alert-dismiss", name: "×", title: "Dismiss", onClick: () => alert.remove() });
  alert.append(makeElement("span", "record-alert-text", `⚠ ${name} — recording stopped`), dismiss);
  alerts.append(alert);
}

// Texts of a stored camera state.

export function formatTakenAt(state: CameraState, now: Date = new Date()): string {
  const when = new Date(state.takenAt);
  if (Number.isNaN(when.getTime())) return state.takenAt;
  const time = when.toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit" });
  const today =
    when.getFullYear() === now.getFullYear() && when.getMonth() === now.getMonth() && when.getDate() === now.getDate();
  if (today) return time;
  return `${when.toLocaleDateString(undefined, { day: "numeric", month: "short" })} ${time}`;
}

export function storedCameraNames(state: CameraState): string {
  return state.cameras.map((c) => c.name).join(", ");
}

export function plural(n: number, word: string): string {
  return n === 1 ? `${n} ${word}` : `${n} ${word}s`;
}

export async function storeCameraStateFlow(): Promise<void> {
  const stored = store.desk.cameraState;
  if (stored) {
    const replace = await confirmDialog(
      `Replace the camera state stored at ${formatTakenAt(stored)} (${storedCameraNames(stored)}) with what the cameras show now?`,
      { title: "Store Camera State", kind: "warning", okLabel: "Replace", cancelLabel: "Cancel" },
    );
    if (!replace) return;
  }
  try {
    takeDesk(await invoke("store_camera_state"));
    render();
  } catch (e) {
    await alertDialog(errorText(e), { title: "Store Camera State", kind: "error" });
  }
}

export async function recallCameraStateFlow(fromShow = false): Promise<void> {
  const stored = store.desk.cameraState;
  if (!stored || stored.cameras.length === 0 || store.locked) return;
  const names = storedCameraNames(stored);
  const when = formatTakenAt(stored);
  const send = fromShow
    ? await confirmDialog(
        `This show has saved camera settings for ${plural(stored.cameras.length, "camera")} (${names}), stored ${when}. Send them to the cameras now?`,
        { title: "Camera settings in this show", kind: "warning", okLabel: "Send", cancelLabel: "Just load" },
      )
    : await confirmDialog(`Send the camera state stored at ${when} to ${names}? This changes the live picture.`, {
        title: "Recall Camera State",
        kind: "warning",
        okLabel: "Send",
        cancelLabel: "Cancel",
      });
  if (!send) return;
  try {
    const { sent, skipped } = await invoke("recall_camera_state");
    if (skipped.length > 0) {
      await alertDialog(
        `Sent to ${sent.length > 0 ? sent.join(", ") : "no cameras"}. Not online, so skipped: ${skipped.join(", ")}.`,
        { title: "Recall Camera State", kind: "warning" },
      );
    }
  } catch (e) {
    await alertDialog(errorText(e), { title: "Recall Camera State", kind: "error" });
  }
}

// Show files.

export const showFileFilters: FileFilter[] = [{ name: "Kelmar Show", extensions: ["kshw"] }];

export function setShowState(show: ShowState): void {
  store.show = show;
  render();
}

async function showCommand(run: () => Promise<void>): Promise<void> {
  try {
    await run();
  } catch (e) {
    await showErrorDialog(errorText(e));
  }
}

export async function saveShow(): Promise<void> {
  if (!store.show.path) return saveShowAs();
  await showCommand(async () => setShowState(await invoke("save_show", { path: null })));
}

export async function saveShowAs(): Promise<void> {
  const tally = store.tally.config;
  // Show files never carry the tally password.
  const note = tally.kind === "obs" && tally.password ? " (the OBS password is not saved)" : "";
  const path = await saveDialog({
    title: `Save Kelmar Show${note}`,
    defaultPath: `${store.show.name}.kshw`,
    filters: showFileFilters,
  });
  if (!path) return;
  await showCommand(async () => setShowState(await invoke("save_show", { path })));
}

export async function openShow(): Promise<void> {
  const path = await openDialog({ title: "Open Kelmar Show", multiple: false, directory: false, filters: showFileFilters });
  if (typeof path !== "string") return;
  await showCommand(async () => {
    setShowState(await invoke("open_show", { path }));
    await reloadAll();
  });
}

export async function newShow(): Promise<void> {
  const dirty = store.show.dirty ? " The current show has unsaved changes." : "";
  const ok = await confirmDialog(`This clears all eight channels, their addresses and MIDI bindings.${dirty}`, {
    title: "Start a new show?",
    kind: "warning",
    okLabel: "New Show",
    cancelLabel: "Cancel",
  });
  if (!ok) return;
  await showCommand(async () => {
    setShowState(await invoke("new_show"));
    await reloadAll();
  });
}
