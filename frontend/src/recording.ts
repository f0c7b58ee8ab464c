// The page's NDI recording store: the back end's recording settings and status, the last
// error text, the recording commands and the subscribers told after every change. Each
// window has its own page and so its own store; both follow "rec-config" and
// "rec-status".
import { invoke, listen } from "./backend";
import {
  defaultRecordingConfig,
  defaultRecordingStatus,
  type RecordFormat,
  type RecordingConfig,
  type RecordingStatus,
} from "./recording-logic";
import { errorText } from "./wiring";

export const recordingStore: {
  config: RecordingConfig;
  status: RecordingStatus;
  message: string;
  // The formats the back end can record here; empty until asked.
  formats: RecordFormat[];
} = {
  config: defaultRecordingConfig(),
  status: defaultRecordingStatus(),
  message: "",
  formats: [],
};

const subscribers: (() => void)[] = [];

export function onRecordingChange(fn: () => void): void {
  subscribers.push(fn);
}

function notify(): void {
  for (const fn of subscribers) {
    try {
      fn();
    } catch (e) {
      console.error("recording subscriber", e);
    }
  }
}

function fail(e: unknown): void {
  recordingStore.message = errorText(e);
  notify();
}

// For tests: a store as before the first load, without subscribers.
export function resetRecordingStore(): void {
  recordingStore.config = defaultRecordingConfig();
  recordingStore.status = defaultRecordingStatus();
  recordingStore.message = "";
  recordingStore.formats = [];
  subscribers.length = 0;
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

// NDI recording runs and records this camera: its output settings are left alone. While
// recording, the status marks exactly the cameras recorded (an armed camera whose channel
// is disabled is not).
export function isNdiRecorded(index: number): boolean {
  return recordingStore.status.recording && recordingStore.status.channels[index]?.armed === true;
}
