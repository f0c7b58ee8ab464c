// The Recording Settings window ("#recording"): format, frame rate, file length, the two
// folders with their free space, the armed cameras and how each one's recording goes, and
// the start and stop button. Everything shown comes from the recording store; every
// change goes out through its wrappers.
import "./recording.css";
import {
  formatChoices,
  formatHint,
  freeLine,
  introText,
  NDI_MISSING,
  offersFormatChoice,
  parseSplitMinutes,
  rateHint,
  recordFrameRates,
  splitHint,
  settingsStatusLines,
  startStopLabel,
  type RecordFormat,
  type RecordingConfig,
} from "./recording-logic";
import {
  loadRecordFormats,
  loadRecording,
  onRecordingChange,
  recordingStore,
  toggleNdiRecording,
  updateRecordingConfig,
} from "./recording";
import { invoke } from "../backend/backend";
import { errorText } from "../desk/wiring";
import { openDialog } from "../services/system";
import {
  appendAll,
  button,
  classFlags,
  makeElement,
  numberField,
  selectField,
  textView,
  withOptions,
  type Updaters,
} from "../kit/widgets";

function change<K extends keyof RecordingConfig>(key: K, value: RecordingConfig[K]): void {
  void updateRecordingConfig({ ...recordingStore.config, [key]: value });
}

const recording = () => recordingStore.status.recording;

function field(label: string, value: HTMLElement, hint?: HTMLElement): HTMLElement {
  const row = makeElement("div", "rec-field");
  const column = appendAll(makeElement("div", "rec-value"), [value, hint]);
  row.append(makeElement("div", "rec-label", label), column);
  return row;
}

function hintLine(scope: Updaters, text: () => string, className = "rec-hint"): HTMLDivElement {
  return textView(scope, "div", { className, text });
}

// The format and frame-rate fields: a choice where the back end can record more than one
// format; without one they say what pass-through does.
function formatFields(scope: Updaters, choice: boolean): HTMLElement[] {
  if (!choice) {
    const fixed = (label: string, text: string, hint: string) =>
      field(label, makeElement("div", "rec-fixed", text), makeElement("div", "rec-hint", hint));
    return [
      fixed("Format", "NDI pass-through (.mov)", "the camera's own frames, kept as they are — lossless, and nothing to choose"),
      fixed(
        "Frame rate",
        "The camera's own rate",
        "NDI's recorder writes the frames as they come, so the file follows the camera",
      ),
    ];
  }
  const config = () => recordingStore.config;
  const format = selectField(scope, {
    className: "rec-select rec-format",
    choices: () =>
      formatChoices(recordingStore.formats, config().format).map((f) => [f.value, f.label, !f.available] as const),
    value: () => config().format,
    onChange: (value) => change("format", value as RecordFormat),
    enabled: () => !recording(),
  });
  const rate = selectField(scope, {
    className: "rec-select rec-rate",
    choices: () => recordFrameRates.map((n) => [String(n), `${n} fps`] as const),
    value: () => String(config().frameRate),
    onChange: (value) => change("frameRate", Number(value)),
    enabled: () => !recording() && config().format !== "ndiPassthrough",
  });
  return [
    field("Format", format, hintLine(scope, () => formatHint(config().format))),
    field("Frame rate", rate, hintLine(scope, () => rateHint(config().format))),
  ];
}

// The file length: a new file every so many minutes (0: one file per take).
function splitFields(scope: Updaters): HTMLElement[] {
  const split = numberField(scope, {
    className: "rec-split",
    min: 0,
    max: 1440,
    value: () => recordingStore.config.splitMinutes,
    parse: parseSplitMinutes,
    onCommit: (minutes) => change("splitMinutes", minutes),
    enabled: () => !recording(),
  });
  const row = appendAll(makeElement("div", "rec-split-row"), [split, makeElement("span", "rec-unit", "minutes")]);
  return [
    field("New file every", row),
    hintLine(scope, () => splitHint(recordingStore.config.splitMinutes), "rec-hint rec-split-hint"),
  ];
}

async function chooseFolder(slot: "A" | "B"): Promise<void> {
  const picked = await openDialog({ directory: true, multiple: false, title: `Folder ${slot}` }).catch((e) => {
    console.warn("folder dialog", e);
    return null;
  });
  if (typeof picked === "string") change(slot === "A" ? "folderA" : "folderB", picked);
}

// One folder: its path, the buttons to choose and clear it, and its free space.
function folderBlock(scope: Updaters, slot: "A" | "B"): HTMLElement {
  const key = slot === "A" ? "folderA" : "folderB";
  const folder = () => recordingStore.config[key];
  const path = textView(scope, "div", {
    className: "rec-path",
    text: () => folder() || (slot === "A" ? "Not chosen" : "Not used"),
    title: folder,
  });
  classFlags(scope, path, { empty: () => folder() === "" });
  const row = appendAll(makeElement("div", "rec-folder"), [
    makeElement("span", "rec-slot", slot),
    path,
    button(scope, {
      className: "rec-button",
      name: "Choose…",
      enabled: () => !recording(),
      onClick: () => void chooseFolder(slot),
    }),
    button(scope, {
      className: "rec-button",
      name: "Clear",
      enabled: () => !recording() && folder() !== "",
      onClick: () => change(key, ""),
    }),
  ]);
  const free = textView(scope, "div", {
    className: "rec-free",
    text: () => freeLine(slot, recordingStore.config, recordingStore.status),
  });
  const block = appendAll(makeElement("div", "rec-folder-block"), [row, free]);
  block.dataset.slot = slot;
  return block;
}

// Why NDI cannot be used on this computer, empty while it can: asked once, when the window
// opens, by looking for sources (which loads and starts the runtime, as a recording does).
const ndi = { problem: "" };
const ndiMissing = () => ndi.problem !== "";

async function checkNdi(): Promise<void> {
  try {
    await invoke("ndi_sources");
    ndi.problem = "";
  } catch (e) {
    ndi.problem = errorText(e);
  }
}

// Said at the top of the panel while NDI is missing, in the NDI view's plain words.
function ndiNotice(scope: Updaters): HTMLElement {
  const notice = appendAll(makeElement("div", "rec-ndi-missing"), [
    makeElement("div", "rec-ndi-missing-title", NDI_MISSING),
    textView(scope, "div", { className: "rec-ndi-missing-detail", text: () => ndi.problem }),
  ]);
  return withOptions(scope, notice, { shown: ndiMissing });
}

// The start and stop button, the last refusal and how each armed camera's recording goes.
// The red bar holds what this window's own commands were refused, once: the back end's
// last start error is not repeated, as it outlives the refusal (a window opened after a
// refusal made in the main window would show it as news).
function actionParts(scope: Updaters): HTMLElement[] {
  const startStop = button(scope, {
    className: "rec-button rec-start",
    name: () => startStopLabel(recordingStore.status),
    title: () => (ndiMissing() && !recording() ? NDI_MISSING : ""),
    active: recording,
    // Without NDI nothing can start; a running recording can always be stopped.
    enabled: () => recording() || !ndiMissing(),
    onClick: () => void toggleNdiRecording(),
  });
  const messageText = () => recordingStore.message;
  const message = textView(scope, "div", { className: "rec-message", text: messageText, shown: () => messageText() !== "" });
  const statusList = makeElement("div", "rec-status");
  scope.push(() =>
    statusList.replaceChildren(
      ...settingsStatusLines(recordingStore.status, recordingStore.message).map((l) =>
        makeElement("div", l.warn ? "rec-line warn" : "rec-line", l.text),
      ),
    ),
  );
  return [appendAll(makeElement("div", "rec-actions"), [startStop]), message, statusList];
}

export async function buildRecordingSettingsPage(app: HTMLElement): Promise<void> {
  document.title = "Recording Settings";
  ndi.problem = "";
  // What the back end can record decides whether there is a format to choose.
  await loadRecordFormats();
  const choice = offersFormatChoice(recordingStore.formats);
  const scope: Updaters = [];
  const panel = appendAll(makeElement("div", "modal rec-window"), [
    makeElement("div", "rec-title", "NDI Recording"),
    makeElement("p", "settings-intro", introText(choice)),
    ndiNotice(scope),
    ...formatFields(scope, choice),
    ...splitFields(scope),
    makeElement("div", "rec-subtitle", "Folders"),
    folderBlock(scope, "A"),
    folderBlock(scope, "B"),
    makeElement(
      "p",
      "settings-note",
      "Files go to folder A. When A has less than 2 GB free — or, when the cameras write faster, less than five seconds of their writing — recording carries on in folder B in a new file: the same A/B fail-safe as Tarvo. Leave B empty to use A only.",
    ),
    ...actionParts(scope),
  ]);
  app.replaceChildren(appendAll(makeElement("div", "rec-page"), [panel]));
  const redraw = () => {
    for (const update of scope) update();
  };
  onRecordingChange(redraw);
  redraw();
  await Promise.all([checkNdi().then(redraw), loadRecording()]);
}
