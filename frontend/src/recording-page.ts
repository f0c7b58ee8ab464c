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
  offersFormatChoice,
  parseSplitMinutes,
  rateHint,
  recordFrameRates,
  splitHint,
  startStopLabel,
  statusLines,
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
import { openDialog } from "./shell";
import { makeElement, setDisabled, setHidden, setText, setTitle } from "./widgets";

function change<K extends keyof RecordingConfig>(key: K, value: RecordingConfig[K]): void {
  void updateRecordingConfig({ ...recordingStore.config, [key]: value });
}

function field(label: string, value: HTMLElement, hint?: HTMLElement): HTMLElement {
  const row = makeElement("div", "rec-field");
  const column = makeElement("div", "rec-value");
  column.append(value);
  if (hint) column.append(hint);
  row.append(makeElement("div", "rec-label", label), column);
  return row;
}

function button(label: string, onClick: () => void): HTMLButtonElement {
  const b = makeElement("button", "rec-button", label);
  b.type = "button";
  b.addEventListener("click", onClick);
  return b;
}

function folderBlock(slot: "A" | "B"): { block: HTMLElement; update: () => void } {
  const key = slot === "A" ? "folderA" : "folderB";
  const path = makeElement("div", "rec-path");
  const choose = button("Choose…", async () => {
    const picked = await openDialog({ directory: true, multiple: false, title: `Folder ${slot}` }).catch((e) => {
      console.warn("folder dialog", e);
      return null;
    });
    if (typeof picked === "string") change(key, picked);
  });
  const clear = button("Clear", () => change(key, ""));
  const row = makeElement("div", "rec-folder");
  row.append(makeElement("span", "rec-slot", slot), path, choose, clear);
  const free = makeElement("div", "rec-free");
  const block = makeElement("div", "rec-folder-block");
  block.dataset.slot = slot;
  block.append(row, free);
  const update = () => {
    const { config, status } = recordingStore;
    const folder = config[key];
    setText(path, folder || (slot === "A" ? "Not chosen" : "Not used"));
    path.classList.toggle("empty", folder === "");
    setTitle(path, folder);
    setText(free, freeLine(slot, config, status));
    setDisabled(choose, status.recording);
    setDisabled(clear, status.recording || folder === "");
  };
  return { block, update };
}

export async function buildRecordingSettingsPage(app: HTMLElement): Promise<void> {
  document.title = "Recording Settings";
  // What the back end can record decides whether there is a format to choose.
  await loadRecordFormats();
  const choice = offersFormatChoice(recordingStore.formats);

  const formatSelect = makeElement("select", "rec-select rec-format");
  const formatHintLine = makeElement("div", "rec-hint");
  const rateSelect = makeElement("select", "rec-select rec-rate");
  for (const n of recordFrameRates) {
    const o = makeElement("option", "", `${n} fps`);
    o.value = String(n);
    rateSelect.append(o);
  }
  const rateHintLine = makeElement("div", "rec-hint");
  formatSelect.addEventListener("change", () => change("format", formatSelect.value as RecordFormat));
  rateSelect.addEventListener("change", () => change("frameRate", Number(rateSelect.value)));

  const split = makeElement("input", "rec-split");
  split.type = "number";
  split.min = "0";
  split.max = "1440";
  split.step = "1";
  split.addEventListener("change", () => {
    const minutes = parseSplitMinutes(split.value);
    split.value = String(minutes);
    change("splitMinutes", minutes);
  });
  const splitValue = makeElement("div", "rec-split-row");
  splitValue.append(split, makeElement("span", "rec-unit", "minutes"));
  const splitHintLine = makeElement("div", "rec-hint rec-split-hint");

  // Without a choice the fields say what pass-through does.
  const fixed = (label: string, text: string, hint: string) =>
    field(label, makeElement("div", "rec-fixed", text), makeElement("div", "rec-hint", hint));
  const formatField = choice
    ? field("Format", formatSelect, formatHintLine)
    : fixed(
        "Format",
        "NDI pass-through (.mov)",
        "the camera's own frames, kept as they are — lossless, and nothing to choose",
      );
  const rateField = choice
    ? field("Frame rate", rateSelect, rateHintLine)
    : fixed(
        "Frame rate",
        "The camera's own rate",
        "NDI's recorder writes the frames as they come, so the file follows the camera",
      );

  const folders = [folderBlock("A"), folderBlock("B")];
  const startStop = button("", () => void toggleNdiRecording());
  startStop.classList.add("rec-start");
  const actions = makeElement("div", "rec-actions");
  actions.append(startStop);
  const message = makeElement("div", "rec-message");
  const statusList = makeElement("div", "rec-status");

  const panel = makeElement("div", "modal rec-window");
  panel.append(
    makeElement("div", "rec-title", "NDI Recording"),
    makeElement("p", "settings-intro", introText(choice)),
    formatField,
    rateField,
    field("New file every", splitValue),
    splitHintLine,
    makeElement("div", "rec-subtitle", "Folders"),
    ...folders.map((f) => f.block),
    makeElement(
      "p",
      "settings-note",
      "Files go to folder A. When A has less than 2 GB free, recording carries on in folder B in a new file — the same A/B fail-safe as Tarvo. Leave B empty to use A only.",
    ),
    actions,
    message,
    statusList,
  );
  const page = makeElement("div", "rec-page");
  page.append(panel);
  app.replaceChildren(page);

  const redraw = () => {
    const { config, status } = recordingStore;
    if (choice) {
      const options = formatChoices(recordingStore.formats, config.format);
      if (
        formatSelect.options.length !== options.length ||
        [...formatSelect.options].some((o, i) => o.value !== options[i].value || o.disabled === options[i].available)
      ) {
        formatSelect.replaceChildren(
          ...options.map((f) => {
            const o = makeElement("option", "", f.label);
            o.value = f.value;
            o.disabled = !f.available;
            return o;
          }),
        );
      }
      formatSelect.value = config.format;
      rateSelect.value = String(config.frameRate);
      setText(formatHintLine, formatHint(config.format));
      setText(rateHintLine, rateHint(config.format));
      setDisabled(formatSelect, status.recording);
      setDisabled(rateSelect, status.recording || config.format === "ndiPassthrough");
    }
    if (document.activeElement !== split) split.value = String(config.splitMinutes);
    setDisabled(split, status.recording);
    setText(splitHintLine, splitHint(config.splitMinutes));
    for (const f of folders) f.update();
    setText(startStop, startStopLabel(status));
    startStop.classList.toggle("active", status.recording);
    const text = recordingStore.message || status.error;
    setText(message, text);
    setHidden(message, text === "");
    statusList.replaceChildren(
      ...statusLines(status).map((l) => makeElement("div", l.warn ? "rec-line warn" : "rec-line", l.text)),
    );
  };
  onRecordingChange(redraw);
  redraw();
  await loadRecording();
}
