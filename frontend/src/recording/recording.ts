// The page's NDI recording: the commands, and the store's recording slice kept current
// by them and by "rec-config" and "rec-status". Each window has its own page and so its
// own store; both follow those events.
import { invoke, listen } from "../backend/backend";
import { notifyRecording as notify, onRecordingChange, resetRecordingStore, store } from "../desk/state";
import type { RecordingConfig } from "../backend/types";
import { errorText } from "../desk/wiring";

// The recording slice of the store, by the name the recording views know it by.
export const recordingStore = store.recording;

export { onRecordingChange, resetRecordingStore };

function fail(e: unknown): void {
  recordingStore.message = errorText(e);
  notify();
}

export async function loadRecording(): Promise<void> {
  try {
    recordingStore.config = await invoke("rec_get_config");
    recordingStore.status = await invoke("rec_status");
    await listen("rec-config", (c) => {
      recordingStore.config = c;
      notify();
    });
    await listen("rec-status", (s) => {
      recordingStore.status = s;
      notify();
    });
  } catch (e) {
    console.warn("no recording backend:", errorText(e));
  }
  notify();
}

// The formats the back end can record; asked once by the Recording Settings page.
export async function loadRecordFormats(): Promise<void> {
  try {
    recordingStore.formats = await invoke("rec_formats");
  } catch (e) {
    console.warn("recording formats:", errorText(e));
  }
}

// Arming is refused on the page while recording; the "rec-config" event brings the change.
export async function setNdiArmed(index: number, armed: boolean): Promise<void> {
  if (recordingStore.status.recording) return;
  try {
    await invoke("rec_set_armed", { index, armed });
  } catch (e) {
    fail(e);
  }
}

export async function updateRecordingConfig(config: RecordingConfig): Promise<void> {
  try {
    recordingStore.config = await invoke("rec_set_config", { config });
    recordingStore.message = "";
  } catch (e) {
    recordingStore.message = errorText(e);
  }
  notify();
}

export async function toggleNdiRecording(): Promise<void> {
  recordingStore.message = "";
  try {
    await invoke(recordingStore.status.recording ? "rec_stop" : "rec_start");
  } catch (e) {
    recordingStore.message = errorText(e);
  }
  notify();
}

export async function openRecordingSettings(): Promise<void> {
  try {
    await invoke("rec_open_settings");
  } catch (e) {
    fail(e);
  }
}

