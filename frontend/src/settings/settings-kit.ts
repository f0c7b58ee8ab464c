// What the CHANNEL SETTINGS dialog and its sections (remote control, tally, MIDI) share: the
// port reader, the worded button and the MIDI learn cell.
import { midiBindingLabel } from "../desk/capabilities";
import { store } from "../desk/state";
import type { MidiBinding } from "../backend/types";
import { button, makeElement, type Updaters } from "../kit/widgets";
import { errorText, midiCancelLearn, midiLearn } from "../desk/wiring";

// A port typed as text: its leading decimal digits (after any spaces), when they make 1..65535.
export function parsePort(text: string): number | null {
  const m = /^\s*(\d+)/.exec(text);
  if (!m) return null;
  const port = Number(m[1]);
  return port >= 1 && port <= 65535 ? port : null;
}

// A worded button of the dialog, lit for the one that ends it; it follows nothing, so it
// needs no render.
export function textButton(text: string, onClick: () => void, lit = false): HTMLButtonElement {
  const className = lit ? "console compact text-button active" : "console compact text-button";
  return button([], { className, name: text, onClick });
}

// The MIDI learn cell: the binding, Learn (a second press cancels) and ✕. Slots above 0
// are camera-select bindings, slots below 0 actions.
export function midiLearnCell(
  updaters: Updaters,
  slot: number,
  binding: () => MidiBinding | null | undefined,
  clear: () => void,
  labelClass = "midi-label",
): HTMLDivElement {
  const label = makeElement("span", labelClass);
  const learning = () => store.midi.status.learningFor === slot;
  const learn = button(updaters, {
    className: "console compact learn",
    name: () => (learning() ? "…" : "Learn"),
    active: learning,
    onClick: () => {
      const p = learning() ? midiCancelLearn() : midiLearn(slot);
      p.catch((e) => console.warn("midi learn", errorText(e)));
    },
  });
  const x = button(updaters, {
    className: "console compact icon-button x",
    name: "✕",
    enabled: () => binding() != null,
    onClick: clear,
  });
  const cell = makeElement("div", "midi-cell");
  cell.append(label, learn, x);
  const update = () => {
    const on = learning();
    const b = binding() ?? null;
    if (on) label.textContent = slot > 0 ? "press a button…" : "move a control…";
    else if (b) label.textContent = midiBindingLabel(b);
    else label.textContent = slot > 0 ? "unassigned" : "—";
    label.classList.toggle("learning", on);
    label.classList.toggle("empty", !on && !b);
  };
  update();
  updaters.push(update);
  return cell;
}
