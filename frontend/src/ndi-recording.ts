// The NDI view's recording controls: the NDI REC and REC SETTINGS buttons (on the stage
// and in the grid bar), the recording notes and one recording dot per thumbnail. They
// follow the recording store and refresh on every change of it.
import "./ndi-recording.css";
import { recButtonLabel, recordingDot, recordingNote } from "./recording-logic";
import { onRecordingChange, openRecordingSettings, recordingStore, setNdiArmed, toggleNdiRecording } from "./recording";
import { makeElement, setHidden, setText, setTitle } from "./widgets";

export interface NdiRecordingControls {
  // The two buttons for the stage's tools, and the grid bar's buttons and note.
  stageButtons: HTMLElement[];
  stageNote: HTMLElement;
  gridParts: HTMLElement[];
  // The recording dot of each thumbnail, to be placed in it.
  dots: HTMLElement[];
  refresh(): void;
}

function recButtons(): { rec: HTMLButtonElement; settings: HTMLButtonElement } {
  // The control kit's console look, as the view's other buttons.
  const rec = makeElement("button", "console compact ndi-tool ndi-rec-button", "● NDI REC");
  rec.type = "button";
  rec.title = "Record every armed camera (red dot on its thumbnail) to its own file";
  rec.addEventListener("click", () => void toggleNdiRecording());
  const settings = makeElement("button", "console compact ndi-tool ndi-rec-settings", "REC SETTINGS");
  settings.type = "button";
  settings.title = "Format, frame rate, file length and the A/B folders";
  settings.addEventListener("click", () => void openRecordingSettings());
  return { rec, settings };
}

export function buildNdiRecordingControls(cameras: number): NdiRecordingControls {
  const stage = recButtons();
  const grid = recButtons();
  const stageNote = makeElement("div", "ndi-rec-note");
  const gridNote = makeElement("div", "ndi-rec-note-grid");
  const dots = Array.from({ length: cameras }, (_, i) => {
    const dot = makeElement("span", "ndi-rec-dot");
    dot.setAttribute("role", "button");
    dot.dataset.camera = String(i);
    dot.addEventListener("click", (e) => {
      // The dot arms; the thumbnail under it selects.
      e.stopPropagation();
      if (recordingStore.status.recording) return;
      void setNdiArmed(i, recordingStore.config.armed[i] !== true);
    });
    return dot;
  });

  function refresh(): void {
    const { config, status, message } = recordingStore;
    for (const b of [stage.rec, grid.rec]) {
      setText(b, recButtonLabel(status));
      b.classList.toggle("active", status.recording);
    }
    const note = recordingNote(message, status);
    for (const n of [stageNote, gridNote]) {
      setText(n, note.text);
      n.classList.toggle("error", note.error);
      setHidden(n, note.text === "");
    }
    dots.forEach((dot, i) => {
      const d = recordingDot(i, config, status);
      dot.classList.toggle("armed", d.armed);
      dot.classList.toggle("rolling", d.rolling);
      dot.classList.toggle("warn", d.warn);
      dot.classList.toggle("locked", d.locked);
      setTitle(dot, d.title);
    });
  }
  onRecordingChange(refresh);
  refresh();
  return {
    stageButtons: [stage.rec, stage.settings],
    stageNote,
    gridParts: [grid.rec, grid.settings, gridNote],
    dots,
    refresh,
  };
}
