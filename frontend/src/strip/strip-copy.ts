// Copying one camera's exposure, white balance and paint settings to another camera of the
// same kind: the Copy row of each strip, and the copy itself, which sends ordinary camera
// actions and then watches the target's reported state until every setting has arrived or
// the wait runs out. Pan, tilt, zoom, focus and position are never copied.
import { alertDialog, confirmDialog } from "../services/dialogs";
import { canControl, CHANNEL_COUNT, store } from "../desk/state";
import type { ActionArguments, ActionType, ActionValues, ChannelState } from "../backend/types";
import { makeElement, makeRow, sectionCaption, setText, type Updaters } from "../kit/widgets";
import { sendAction } from "../desk/wiring";
import { pad2 } from "../kit/format";

export const copyTimeoutMs = 12000;
export const copyPollMs = 400;

export interface ChecklistEntry {
  label: string;
  taken(target: ChannelState): boolean;
}

export function channelName(index: number): string {
  const name = store.desk.channels[index]?.name ?? "";
  return name !== "" ? name : `CAM ${pad2(index + 1)}`;
}

function kindOfChannel(index: number): string | undefined {
  return store.desk.channels[index]?.protocolKind;
}

// The state fields that hold a value of type V.
type FieldOf<V> = { [F in keyof ChannelState]: ChannelState[F] extends V ? F : never }[keyof ChannelState];

// A row sends its action with the source's field, so the field holds the action's value.
type Row = {
  [K in ActionType]: {
    label: string;
    type: K;
    field: FieldOf<ActionValues[K]>;
    when?: (source: ChannelState) => boolean;
    taken?: (source: ChannelState, target: ChannelState) => boolean;
  };
}[ActionType];

const manualExposure = (s: ChannelState) => !s.exposureAuto;

// In sending order. The two gains and the colour temperature exclude each other by the
// source's white-balance mode.
const copyRows: readonly Row[] = [
  { label: "Exposure mode", type: "setExposureAuto", field: "exposureAuto" },
  { label: "Shutter", type: "setShutter", field: "shutterCode", when: manualExposure },
  {
    label: "ISO",
    type: "setIso",
    field: "iso",
    when: manualExposure,
    taken: (s, t) => Math.abs(t.iso - s.iso) <= 100,
  },
  { label: "Exp comp", type: "setExposureCompensation", field: "exposureCompensation" },
  { label: "Backlight", type: "setBacklight", field: "backlight" },
  { label: "Flicker", type: "setFlicker", field: "flicker" },
  { label: "White balance", type: "setWbMode", field: "wbMode" },
  { label: "R gain", type: "setRedGain", field: "rbRed", when: (s) => s.wbMode === 16 },
  { label: "B gain", type: "setBlueGain", field: "rbBlue", when: (s) => s.wbMode === 16 },
  {
    label: "Colour temp",
    type: "setColorTemperature",
    field: "colorTemperature",
    when: (s) => s.wbMode === 5 || s.wbMode === 3,
  },
  { label: "Style", type: "setImageStyle", field: "imageStyle" },
  { label: "Bright", type: "setBrightness", field: "brightness" },
  { label: "Contrast", type: "setContrast", field: "contrast" },
  { label: "Saturation", type: "setSaturation", field: "saturation" },
  { label: "Sharpness", type: "setSharpness", field: "sharpness" },
  { label: "Hue", type: "setHue", field: "hue" },
];

// Sends the source's settings to the target, each action answered before the next, and
// answers what the target's state must show for each one sent.
export async function sendSettings(target: number, source: ChannelState): Promise<ChecklistEntry[]> {
  const checklist: ChecklistEntry[] = [];
  for (const row of copyRows) {
    if (row.when && !row.when(source)) continue;
    const value = source[row.field];
    // A failure is logged by sendAction; the state will show that it did not arrive.
    // Row ties the field's type to the action's value; the compiler cannot follow that
    // through the union of rows.
    await sendAction(target, row.type, ...([value] as ActionArguments<typeof row.type>));
    const taken = row.taken;
    checklist.push({
      label: row.label,
      taken: taken ? (t) => taken(source, t) : (t) => t[row.field] === value,
    });
  }
  return checklist;
}

function sleep(ms: number): Promise<void> {
  return new Promise((r) => setTimeout(r, ms));
}

// Watches the target's state every copyPollMs until every entry is taken or copyTimeoutMs
// have passed; answers the labels still missing, in checklist order.
export async function awaitSettings(target: number, checklist: ChecklistEntry[]): Promise<string[]> {
  let remaining = [...checklist];
  const deadline = Date.now() + copyTimeoutMs;
  while (remaining.length > 0 && Date.now() < deadline) {
    await sleep(copyPollMs);
    const state = store.states[target];
    if (state) remaining = remaining.filter((e) => !e.taken(state));
  }
  return remaining.map((e) => e.label);
}

export async function copySettings(source: number, target: number): Promise<void> {
  if (kindOfChannel(source) !== kindOfChannel(target)) return;
  // The source as it is now: later changes of the source do not reach a copy under way.
  const sourceState = structuredClone(store.states[source]);
  const sourceName = channelName(source);
  const targetName = channelName(target);
  const ok = await confirmDialog(
    `Copy ${sourceName}'s exposure, white balance and paint settings to ${targetName}? Pan, tilt, zoom, focus and position are not copied. This changes the live picture.`,
    { title: "Copy Settings", kind: "warning", okLabel: "Copy", cancelLabel: "Cancel" },
  );
  if (!ok) return;
  const checklist = await sendSettings(target, sourceState);
  const missing = await awaitSettings(target, checklist);
  if (missing.length === 0) return;
  await alertDialog(
    `${targetName} did not take: ${missing.join(", ")}.\n\nEverything else arrived. On a wireless link this is usually lost commands — check Late replies in that camera's Data tab, and copy again.`,
    { title: "Copy Settings", kind: "warning" },
  );
}

// The Copy row: a menu of the other channels; only cameras of this kind are offered, and
// only those that can be controlled now can be picked.
export function buildCopyRow(index: number, scope: Updaters): HTMLElement {
  const menu = makeElement("select", "copy-menu");
  const prompt = makeElement("option");
  prompt.value = "";
  prompt.disabled = true;
  prompt.hidden = true;
  menu.append(prompt);
  const targets: { index: number; option: HTMLOptionElement }[] = [];
  for (let i = 0; i < CHANNEL_COUNT; i++) {
    if (i === index) continue;
    const option = makeElement("option", "", pad2(i + 1));
    option.value = String(i);
    menu.append(option);
    targets.push({ index: i, option });
  }
  menu.value = "";
  menu.addEventListener("change", () => {
    const chosen = menu.value;
    menu.value = "";
    const target = Number(chosen);
    if (chosen !== "" && Number.isInteger(target) && target >= 0) void copySettings(index, target);
  });
  const update = () => {
    const kind = kindOfChannel(index);
    let sameKind = 0;
    let usable = 0;
    for (const t of targets) {
      const shown = kindOfChannel(t.index) === kind;
      const enabled = shown && canControl(t.index);
      if (t.option.hidden !== !shown) t.option.hidden = !shown;
      if (t.option.disabled !== !enabled) t.option.disabled = !enabled;
      if (shown) sameKind++;
      if (enabled) usable++;
    }
    const off = !canControl(index) || usable === 0;
    if (menu.disabled !== off) menu.disabled = off;
    setText(prompt, sameKind === 0 ? "No camera of this kind" : usable === 0 ? "No camera online" : "Copy to…");
    if (menu.value !== "") menu.value = "";
  };
  update();
  scope.push(update);
  return makeRow("copy-row", [sectionCaption("Copy"), menu]);
}
