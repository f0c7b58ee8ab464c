// The Settings dialog's MIDI Control section: which MIDI message drives which action on
// the selected camera. Every change goes to the back end at once and stays when the
// dialog is cancelled.
import { sameMidiBinding } from "../desk/capabilities";
import { midiLearnCell, textButton } from "./settings-kit";
import { store } from "../desk/state";
import type { MidiBinding, MidiCatalogueEntry } from "../backend/types";
import { makeElement, sectionCaption, spacer, type Updaters } from "../kit/widgets";
import { setMidiMap } from "../desk/wiring";

export const MIDI_CAPTION = "MIDI Control — Selected Camera";
export const MIDI_NOTE =
  "Knobs read as bipolar (centre = stop); buttons drive while held. Releasing always sends the stop, because pan, zoom and focus are motion commands.";

// The learn slot of the action at catalogue index i, and back.
export function actionSlot(index: number): number {
  return -(index + 1);
}
export function actionIndex(slot: number): number {
  return -slot - 1;
}

// The catalogue's entries by group, groups in the order they first occur.
export function catalogueGroups(catalogue: MidiCatalogueEntry[]): [string, { entry: MidiCatalogueEntry; index: number }[]][] {
  const groups = new Map<string, { entry: MidiCatalogueEntry; index: number }[]>();
  catalogue.forEach((entry, index) => {
    const list = groups.get(entry.group) ?? [];
    list.push({ entry, index });
    groups.set(entry.group, list);
  });
  return [...groups];
}

// One MIDI message drives at most one action: learning it for `key` takes it from any
// other action.
export function bindingsAfterLearn(
  bindings: Record<string, MidiBinding>,
  key: string,
  binding: MidiBinding,
): Record<string, MidiBinding> {
  const out: Record<string, MidiBinding> = {};
  for (const [k, b] of Object.entries(bindings)) if (!sameMidiBinding(b, binding)) out[k] = b;
  out[key] = { ...binding };
  return out;
}

function sendMap(bindings: Record<string, MidiBinding>): void {
  // A refusal shows nothing: the page keeps its own map until the back end says more.
  setMidiMap({ bindings }).catch(() => {});
}

// A learned action binding (slot below 0), from the dialog's "midi-learned" handler.
export function learnedAction(slot: number, binding: MidiBinding): void {
  const entry = store.midi.catalogue[actionIndex(slot)];
  if (!entry) return;
  sendMap(bindingsAfterLearn(store.midi.map.bindings ?? {}, entry.key, binding));
}

function actionRow(updaters: Updaters, entry: MidiCatalogueEntry, index: number): HTMLDivElement {
  const text = makeElement("div", "midi-action-text");
  text.append(makeElement("span", "midi-action-label", entry.label), makeElement("span", "midi-action-hint", entry.hint));
  const cell = midiLearnCell(
    updaters,
    actionSlot(index),
    () => store.midi.map.bindings?.[entry.key],
    () => {
      const rest = { ...store.midi.map.bindings };
      delete rest[entry.key];
      sendMap(rest);
    },
    "midi-label small",
  );
  const row = makeElement("div", "midi-action");
  row.dataset.key = entry.key;
  row.append(text, cell);
  return row;
}

// Built once, when the dialog opens, from the catalogue the back end gave.
export function midiSection(updaters: Updaters): HTMLDivElement {
  const head = makeElement("div", "midi-head");
  head.append(
    sectionCaption(MIDI_CAPTION),
    makeElement("span", "settings-note", MIDI_NOTE),
    spacer(),
    textButton("Clear all", () => sendMap({})),
  );
  const groups = makeElement("div", "midi-groups");
  for (const [name, entries] of catalogueGroups(store.midi.catalogue ?? [])) {
    const column = makeElement("div", "midi-group");
    column.append(sectionCaption(name));
    for (const { entry, index } of entries) column.append(actionRow(updaters, entry, index));
    groups.append(column);
  }
  const section = makeElement("div", "settings-section midi-section");
  section.append(head, groups);
  return section;
}
