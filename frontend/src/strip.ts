// One camera slot's strip in the rack. Its panes are not built yet: the strip shows the
// channel number, the camera's name and its connection status, takes the tally colours
// and selects its channel when pressed.
import { isOnline, store, tallyOf } from "./state";
import { pad2 } from "./capabilities";
import { makeColumn, makeElement, makeRow } from "./widgets";
import { selectChannel } from "./wiring";

export class ChannelStrip {
  readonly root: HTMLElement;
  private readonly name: HTMLElement;
  private readonly status: HTMLElement;

  constructor(readonly index: number) {
    this.name = makeElement("span", "strip-name");
    this.status = makeElement("span", "strip-status mono-small");
    const header = makeRow("strip-header", [
      makeElement("span", "strip-number", pad2(index + 1)),
      makeColumn("grow", [this.name, this.status]),
    ]);
    this.root = makeColumn("strip", [header]);
    this.root.dataset.index = String(index);
    this.root.addEventListener("pointerdown", () => void selectChannel(index));
    this.render();
  }

  render(): void {
    const config = store.desk.channels[this.index];
    const state = store.states[this.index];
    // Camera names and details come from outside: text, never markup.
    this.name.textContent = config?.name ?? "";
    this.status.textContent = isOnline(this.index) && state.statusDetail ? state.statusDetail : state.status;
    this.root.dataset.status = state.status;
    const tally = tallyOf(this.index);
    this.root.classList.toggle("tally-preview", tally === "preview");
    this.root.classList.toggle("tally-program", tally === "program");
  }
}
