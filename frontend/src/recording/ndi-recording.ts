// The NDI view's recording controls: the NDI REC and REC SETTINGS buttons (on the stage
// and in the grid bar), the recording notes and one recording dot per thumbnail. They
// follow the recording store and refresh on every change of it.
import "./ndi-recording.css";
import { NDI_MISSING, recButtonLabel, recordingDot, recordingNote } from "./recording-logic";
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

const REC_TITLE = "Record every armed camera (red dot on its thumbnail) to its own file";

// The control kit's console look, as the view's other buttons. Without NDI there is
// nothing to record: NDI REC cannot be pressed and says why (a running recording can
// always be stopped).
function recButtons(scope: Updaters, ndiProblem: () => string): HTMLButtonElement[] {
  const missing = () => ndiProblem() !== "" && !recordingStore.status.recording;
  const rec = button(scope, {
    className: "console compact ndi-tool ndi-rec-button",
    name: () => recButtonLabel(recordingStore.status),
    title: () => (missing() ? `${NDI_MISSING} ${ndiProblem()}` : REC_TITLE),
    active: () => recordingStore.status.recording,
    enabled: () => !missing(),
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
function recNote(scope: Updaters, className: string, ndiProblem: () => string): HTMLDivElement {
  const note = () => recordingNote(recordingStore.message, recordingStore.status, ndiProblem());
  const el = textView(scope, "div", {
    className,
    text: () => note().text,
    title: () => (note().text === NDI_MISSING ? ndiProblem() : note().text),
    shown: () => note().text !== "",
  });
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

// `ndiProblem` gives why NDI cannot be used here (empty while it can).
export function buildNdiRecordingControls(cameras: number, ndiProblem: () => string = () => ""): NdiRecordingControls {
  const scope: Updaters = [];
  const stageButtons = recButtons(scope, ndiProblem);
  const gridButtons = recButtons(scope, ndiProblem);
  const stageNote = recNote(scope, "ndi-rec-note", ndiProblem);
  const gridNote = recNote(scope, "ndi-rec-note-grid", ndiProblem);
  const dots = Array.from({ length: cameras }, (_, i) => recDot(scope, i));
  const refresh = () => {
    for (const update of scope) update();
  };
  onRecordingChange(refresh);
  return { stageButtons, stageNote, gridParts: [...gridButtons, gridNote], dots, refresh };
}
