// The bottom stack's two bars: the record bar above the PTZ bar. Their controls are not
// built yet; the bars hold their place in the layout. The camera card-recording switch of
// the record bar is here because the menu runs it.
import { store } from "./state";
import { makeElement, makeRow, sectionCaption, type Updaters } from "./widgets";
import { sendAction } from "./wiring";

// Channels armed for card recording that are online, ascending.
export function armedOnlineChannels(): number[] {
  const list: number[] = [];
  store.desk.channels.forEach((c, i) => {
    if (c.recordArmed && store.states[i]?.status === "online") list.push(i);
  });
  return list;
}

export function anyArmedRolling(): boolean {
  return armedOnlineChannels().some((i) => store.states[i].isRecording);
}

// A rack where any armed camera rolls is stopped everywhere; otherwise started everywhere.
export function toggleCardRecording(): void {
  const channels = armedOnlineChannels();
  const start = !anyArmedRolling();
  for (const i of channels) void sendAction(i, "setRecording", start);
}

export function buildRecordBar(_updaters: Updaters): HTMLElement {
  return makeRow("bottom-bar record-bar", [sectionCaption("Record")]);
}

export function buildPtzBar(_updaters: Updaters): HTMLElement {
  return makeRow("bottom-bar ptz-bar", [sectionCaption("PTZ"), makeElement("span", "mono-small")]);
}
