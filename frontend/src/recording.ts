// The page's NDI recording store: its loading, the start and stop switch and the opener of
// the Recording Settings window. The store itself (configuration, status, formats) is not
// built yet: loading has nothing to load and the switch does nothing.
import { invoke } from "./backend";
import { errorText } from "./wiring";

export async function loadRecording(): Promise<void> {}

export async function toggleNdiRecording(): Promise<void> {
  console.info("NDI recording is not available in this build");
}

export async function openRecordingSettings(): Promise<void> {
  try {
    await invoke("rec_open_settings");
  } catch (e) {
    console.warn("recording settings", errorText(e));
  }
}

// Whether NDI recording runs with this camera armed for it; its output settings are then
// left alone. Follows the recording store once that is built; until then nothing records.
export function isNdiRecorded(_index: number): boolean {
  return false;
}
