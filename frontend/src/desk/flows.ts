// The operator flows built on the page's dialogs: the recording-stopped alerts, storing and
// recalling the camera state, and the show-file flows New, Open, Save and Save As.
import { invoke } from "../backend/backend";
import { tallyKindInfo } from "./capabilities";
import { render, store, takeDesk } from "./state";
import { alertDialog, confirmDialog, showErrorDialog } from "../services/dialogs";
import { openDialog, saveDialog, type FileFilter } from "../services/system";
import type { CameraState, ShowState } from "../backend/types";
import { formatTakenAt, plural } from "../kit/format";
import { button, makeElement } from "../kit/widgets";
import { errorText, reloadAll } from "./wiring";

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


export function storedCameraNames(state: CameraState): string {
  return state.cameras.map((c) => c.name).join(", ");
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
  const note = tallyKindInfo(tally.kind).password && tally.password ? " (the OBS password is not saved)" : "";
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
