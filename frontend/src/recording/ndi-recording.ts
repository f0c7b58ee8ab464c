// The NDI view's recording controls: the NDI REC and REC SETTINGS buttons (on the stage
// and in the grid bar), the recording notes and one recording dot per thumbnail. They
// follow the recording store and refresh on every change of it.
import "./ndi-recording.css";
import { recButtonLabel, recordingDot, recordingNote } from "./recording-logic";
import { onRecordingChange, openRecordingSettings, recordingStore, setNdiArmed, toggleNdiRecording } from "./recording";
import { button, classFlags, makeElement, textView, withOptions, type Updaters } from "../kit/widgets";

export interface NdiRecordingControls {
  // The two buttons for the stage's tools, and the grid bar's buttons and note.
  stageButtons: HTMLElement[];
  stageNote: HTMLElement;
  gridParts: HTMLElement[];
  // The recording dot of each thumbnail, to be placed in it.
  dots: HTMLElement[];
  refresh(): void;
}

// The control kit's console look, as the view's other buttons.
function recButtons(scope: Updaters): HTMLButtonElement[] {
  const rec = button(scope, {
    className: "console compact ndi-tool ndi-rec-button",
    name: () => recButtonLabel(recordingStore.status),
    title: "Record every armed camera (red dot on its thumbnail) to its own file",
    active: () => recordingStore.status.recording,
    onClick: () => void toggleNdiRecording(),
  });
  const settings = button(scope, {
    className: "console compact ndi-tool ndi-rec-settings",
    name: "REC SETTINGS",
    title: "Format, frame rate, file length and the A/B folders",
    onClick: () => void openRecordingSettings(),
  });
  return [rec, settings];
}

// The last message or what the recording does, hidden while there is nothing to say.
function recNote(scope: Updaters, className: string): HTMLDivElement {
  const note = () => recordingNote(recordingStore.message, recordingStore.status);
  const el = textView(scope, "div", { className, text: () => note().text, shown: () => note().text !== "" });
  return classFlags(scope, el, { error: () => note().error });
}

// A thumbnail's dot: a press arms or disarms its camera while nothing records.
function recDot(scope: Updaters, index: number): HTMLSpanElement {
  const dot = makeElement("span", "ndi-rec-dot");
  dot.setAttribute("role", "button");
  dot.dataset.camera = String(index);
  dot.addEventListener("click", (e) => {
    // The dot arms; the thumbnail under it selects.
    e.stopPropagation();
    if (recordingStore.status.recording) return;
    void setNdiArmed(index, recordingStore.config.armed[index] !== true);
  });
  const state = () => recordingDot(index, recordingStore.config, recordingStore.status);
  withOptions(scope, dot, { title: () => state().title });
  return classFlags(scope, dot, {
    armed: () => state().armed,
    rolling: () => state().rolling,
    warn: () => state().warn,
    locked: () => state().locked,
  });
}

export function buildNdiRecordingControls(cameras: number): NdiRecordingControls {
  const scope: Updaters = [];
  const stageButtons = recButtons(scope);
  const gridButtons = recButtons(scope);
  const stageNote = recNote(scope, "ndi-rec-note");
  const gridNote = recNote(scope, "ndi-rec-note-grid");
  const dots = Array.from({ length: cameras }, (_, i) => recDot(scope, i));
  const refresh = () => {
    for (const update of scope) update();
  };
  onRecordingChange(refresh);
  return { stageButtons, stageNote, gridParts: [...gridButtons, gridNote], dots, refresh };
}
