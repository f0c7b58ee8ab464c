// The record bar: the cameras' own card recording (Record Enable per channel and the
// master RECORD), Quick Setup of flicker and shutter on every online camera, the rack's
// camera state, and the Armed, Rolling and Take readouts. The bar keeps no state: every
// text, class and enabled state is read from the store at each render.
//
// RECORD drives only the cameras' card recording; the NDI recording is the NDI view's.
import { kindOf } from "../desk/capabilities";
import { isConfigured, isOnline, onlineCount, quickSetups, store, type QuickSetup } from "../desk/state";
import {
  button,
  consoleButton,
  fixedWidth,
  makeColumn,
  makeElement,
  makeRow,
  readout,
  sectionCaption,
  setText,
  setTitle,
  type Updaters,
} from "../kit/widgets";
import { errorText, sendAction, setArmed } from "../desk/wiring";
import { pad2, formatTakenAt, formatTake } from "../kit/format";
import { recallCameraStateFlow, storeCameraStateFlow } from "../desk/flows";
import { captionFit } from "../desk/captions";

// Layout helpers shared with the PTZ bar ---------------------------------------------------

// A fixed width that neither grows nor shrinks.
export function setWidth<T extends HTMLElement>(el: T, px: number): T {
  el.style.width = `${px}px`;
  el.style.flex = "0 0 auto";
  return el;
}

function tallDivider(): HTMLSpanElement {
  return makeElement("span", "vdivider tall");
}

// Derived values -------------------------------------------------------------------------

// Channels armed for card recording that are online, ascending.
export function armedOnlineChannels(): number[] {
  const list: number[] = [];
  store.desk.channels.forEach((c, i) => {
    if (c.recordArmed && isOnline(i)) list.push(i);
  });
  return list;
}

export function anyArmedRolling(): boolean {
  return armedOnlineChannels().some((i) => store.states[i].isRecording === true);
}

// Every channel that records, armed or not.
export function rollingCount(): number {
  return store.states.filter((s) => s.isRecording === true).length;
}

export function longestTake(): number {
  let longest = 0;
  for (const s of store.states) if (s.isRecording === true) longest = Math.max(longest, s.recordSeconds ?? 0);
  return longest;
}

// A missing card report does not count: only a camera that says it has no card.
export function armedWithoutCard(): number[] {
  return armedOnlineChannels().filter((i) => store.states[i].card?.present === false);
}

// Formats --------------------------------------------------------------------------------

export { formatTake };


export function formatCardTime(seconds: number): string {
  if (seconds >= 3600) return `${(seconds / 3600).toFixed(1)} h`;
  return `${Math.round(seconds / 60)} min`;
}

export function recordSubtitle(): string {
  if (anyArmedRolling()) return `${rollingCount()} rolling · ${formatTake(longestTake())} — click to stop`;
  const armed = armedOnlineChannels().length;
  if (armed === 0) return "nothing armed";
  const noCard = armedWithoutCard().length;
  return noCard > 0 ? `${armed} armed · ${noCard} with no card` : `${armed} armed`;
}

export function armTooltip(index: number): string {
  const name = store.desk.channels[index]?.name ?? "";
  const card = store.states[index]?.card;
  if (card?.present === false) return `${name} — no card in the camera`;
  if (card && card.secondsLeft > 0) return `${name} — ${formatCardTime(card.secondsLeft)} left on its card`;
  return name;
}

// Actions --------------------------------------------------------------------------------

// A rack where any armed camera rolls is stopped everywhere (also the armed cameras that
// were not rolling); otherwise started everywhere. Armed cameras that are offline are
// skipped, online cameras that are not armed are left alone.
export function toggleCardRecording(): void {
  const channels = armedOnlineChannels();
  const start = !anyArmedRolling();
  for (const i of channels) void sendAction(i, "setRecording", start);
}

// Flicker first, then manual exposure where the camera is automatic, then the shutter,
// on every online camera; arming plays no part.
export function applyQuickSetup(row: QuickSetup): void {
  store.states.forEach((state, i) => {
    if (state.status !== "online") return;
    void sendAction(i, "setFlicker", row.flicker);
    if (state.exposureAuto === true) void sendAction(i, "setExposureAuto", false);
    void sendAction(i, "setShutter", kindOf(i) === "katoVision" ? row.katoShutterCode : row.shutterCode);
  });
}

export function quickSetupTooltip(row: QuickSetup): string {
  return `${row.flicker === 1 ? "50Hz" : "60Hz"} anti-flicker and ${row.shutter} shutter on every camera that is online`;
}

export function cameraStateText(): string {
  const state = store.desk.cameraState;
  if (!state) return "none stored";
  const n = state.cameras.length;
  return `${formatTakenAt(state)} · ${n} cam${n === 1 ? "" : "s"}`;
}

export function cameraStateTooltip(): string {
  const state = store.desk.cameraState;
  if (!state) return "";
  return state.cameras.map((c) => `${pad2(c.id)} ${c.name}`).join("\n");
}

// The bar --------------------------------------------------------------------------------

function armButton(updaters: Updaters, index: number): HTMLButtonElement {
  const b = button(updaters, {
    className: "arm",
    title: () => armTooltip(index),
    enabled: () => !store.locked && isConfigured(store.desk.channels[index]),
    onClick: () => {
      const armed = store.desk.channels[index].recordArmed === true;
      // A refusal leaves the desk as it was; the button keeps its look.
      setArmed(index, !armed).catch((e) => console.warn("set_armed", errorText(e)));
    },
  });
  const lamp = makeElement("span", "arm-lamp");
  b.append(makeElement("span", "arm-number", pad2(index + 1)), lamp);
  const update = () => {
    const state = store.states[index];
    b.classList.toggle("armed", store.desk.channels[index]?.recordArmed === true);
    lamp.classList.toggle("rolling", state?.isRecording === true);
    b.classList.toggle("no-card", state?.card?.present === false);
  };
  update();
  updaters.push(update);
  return b;
}

function masterButton(updaters: Updaters): HTMLButtonElement {
  const b = button(updaters, {
    className: "master-record",
    enabled: () => !store.locked && armedOnlineChannels().length > 0,
    onClick: () => toggleCardRecording(),
  });
  const title = makeElement("span", "master-title");
  const sub = makeElement("span", "master-sub");
  b.append(makeElement("span", "master-dot"), makeColumn("master-text", [title, sub]));
  const update = () => {
    const rolling = anyArmedRolling();
    b.classList.toggle("rolling", rolling);
    setText(title, rolling ? "RECORDING" : "RECORD");
    setText(sub, recordSubtitle());
  };
  update();
  updaters.push(update);
  return b;
}

export function buildRecordBar(updaters: Updaters): HTMLElement {
  const arms = makeRow(
    "arm-row",
    store.desk.channels.map((_, i) => armButton(updaters, i)),
  );
  const quick = makeRow(
    "mode-row",
    quickSetups.map((row) =>
      fixedWidth(
        consoleButton(updaters, {
          name: row.label,
          title: quickSetupTooltip(row),
          enabled: () => !store.locked && onlineCount() > 0,
          onClick: () => applyQuickSetup(row),
        }),
        54,
      ),
    ),
  );
  const info = makeElement("span", "state-info");
  const updateInfo = () => {
    setText(info, cameraStateText());
    setTitle(info, cameraStateTooltip());
  };
  updateInfo();
  updaters.push(updateInfo);
  const stateRow = makeRow("mode-row state-row", [
    fixedWidth(
      consoleButton(updaters, {
        name: "Store",
        title: "Store the current settings of every online camera",
        // The lock does not keep the operator from taking a snapshot.
        enabled: () => onlineCount() > 0,
        onClick: () => void storeCameraStateFlow(),
      }),
      64,
    ),
    fixedWidth(
      consoleButton(updaters, {
        name: "Recall",
        title: "Send the stored settings back to the cameras",
        enabled: () => !store.locked && !!store.desk.cameraState,
        onClick: () => void recallCameraStateFlow(false),
      }),
      64,
    ),
    info,
  ]);
  const readouts = makeRow("readouts", [
    readout(updaters, { text: () => String(armedOnlineChannels().length), name: "Armed", width: 60, fontSize: 13 }),
    readout(updaters, { text: () => String(rollingCount()), name: "Rolling", width: 60, fontSize: 13 }),
    readout(updaters, { text: () => formatTake(longestTake()), name: "Take", width: 76, fontSize: 13 }),
  ]);
  return makeRow("bottom-bar record-bar", [
    makeColumn("bar-group", [sectionCaption("Record Enable"), arms]),
    tallDivider(),
    masterButton(updaters),
    tallDivider(),
    makeColumn("bar-group", [
      captionFit(updaters, "Quick Setup — flicker + 180° shutter, all online cameras", "Quick Setup"),
      quick,
    ]),
    tallDivider(),
    makeColumn("bar-group", [captionFit(updaters, "Camera State — all online cameras", "Camera State"), stateRow]),
    makeElement("span", "grow"),
    readouts,
  ]);
}
