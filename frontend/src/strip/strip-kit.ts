// What every pane of a channel strip is built with: the strip's view of its channel (state,
// configuration, capabilities), its shorthands for acting, the tints, and the way a
// control keeps its place while a camera kind lacks it (the kit's `shown` removes it).
import { capabilitiesOf, kindOf, type Capabilities } from "../desk/capabilities";
import { canControl, defaultChannelConfig, defaultChannelState, store } from "../desk/state";
import type { ActionArguments, ActionType, ChannelConfig, ChannelState, ProtocolKind } from "../backend/types";
import type { Updaters } from "../kit/widgets";
// Shared with the strip's panes, which import them from here.
export { setHidden, setTitle } from "../kit/widgets";
import { sendAction } from "../desk/wiring";

export const tint = {
  auto: "var(--auto-lit)",
  manual: "var(--manual-lit)",
  amber: "var(--auto-amber)",
  purple: "var(--brand-purple)",
  teal: "var(--brand-teal)",
  accent: "var(--accent)",
  red: "var(--live-red)",
} as const;

export interface StripContext {
  index: number;
  scope: Updaters;
  s(): ChannelState;
  config(): ChannelConfig;
  kind(): ProtocolKind;
  caps(): Capabilities;
  can(): boolean;
  act<K extends ActionType>(type: K, ...value: ActionArguments<K>): void;
  gesture(started: boolean): void;
}

export function stripContext(index: number, scope: Updaters): StripContext {
  return {
    index,
    scope,
    s: () => store.states[index] ?? defaultChannelState(),
    config: () => store.desk.channels[index] ?? defaultChannelConfig(index),
    kind: () => kindOf(index),
    caps: () => capabilitiesOf(index),
    can: () => canControl(index),
    act: (type, ...value) => void sendAction(index, type, ...value),
    gesture: (started) => void sendAction(index, "setInteracting", started),
  };
}

// Kept in the layout but not seen (and not touchable) while `shown` is false.
export function blank<T extends HTMLElement>(scope: Updaters, el: T, shown: () => boolean): T {
  const update = () => {
    el.classList.toggle("invisible", !shown());
  };
  update();
  scope.push(update);
  return el;
}

// Names a control for tests and styles.
export function named<T extends HTMLElement>(el: T, name: string): T {
  el.dataset.control = name;
  return el;
}
