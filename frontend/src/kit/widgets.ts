// The control widget kit every panel is built from. Widgets keep no copy of application
// state: each is given functions that read the state and callbacks that act, and appends
// one update closure to its owner's updater list when it is built; the owner runs the list
// on every render. The widgets call no command themselves.
//
// Every text a widget shows is set as text, never as markup: names and errors come from
// cameras and files.

export type Updater = () => void;
export type Updaters = Updater[];
export type Dynamic<T> = T | (() => T);

function resolve<T>(v: Dynamic<T>): T {
  return typeof v === "function" ? (v as () => T)() : v;
}

function test(fn: (() => boolean) | undefined): boolean {
  return fn ? fn() === true : false;
}

// Every control's options ---------------------------------------------------------------

// What every builder of the kit takes, in its one options object: whether the control
// acts (`enabled`) and whether it is on the page (`shown`), both always when left out;
// the words that name it where it shows them (`name`: a button's label, the caption of a
// readout, stepper or slider, a feedback row's name); its tooltip and its extra classes.
export interface ControlOptions {
  enabled?: () => boolean;
  shown?: () => boolean;
  name?: Dynamic<string>;
  title?: Dynamic<string>;
  className?: string;
}

function isEnabled(o: ControlOptions): boolean {
  return o.enabled ? o.enabled() === true : true;
}

function classes(base: string, extra: string | undefined): string {
  return extra ? (base ? `${base} ${extra}` : extra) : base;
}

// Runs a control's update now and on every render, with what every control has: its
// place on the page and its tooltip.
function follow(updaters: Updaters, el: HTMLElement, o: ControlOptions, update: () => void): void {
  const run = () => {
    if (o.shown) setHidden(el, !o.shown());
    if (o.title !== undefined) setTitle(el, resolve(o.title));
    update();
  };
  run();
  updaters.push(run);
}

function clamp(v: number, lo: number, hi: number): number {
  return Math.min(hi, Math.max(lo, v));
}

// Element builders ---------------------------------------------------------------------

export function makeElement<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  className = "",
  text = "",
): HTMLElementTagNameMap[K] {
  const el = document.createElement(tag);
  if (className) el.className = className;
  if (text) el.textContent = text;
  return el;
}

// Writes a text only when it differs: an unchanged text then costs the page no style or
// layout work at the next frame.
export function setText(el: Node, text: string): void {
  if (el.textContent !== text) el.textContent = text;
}

// Attribute writes only on a change, for the same reason: an attribute set to its own
// value still costs the page a style pass.
export function setHidden(el: HTMLElement, hidden: boolean): void {
  if (el.hidden !== hidden) el.hidden = hidden;
}

export function setTitle(el: HTMLElement, title: string): void {
  if (el.title !== title) el.title = title;
}

export function setData(el: HTMLElement, key: string, value: string | undefined): void {
  if (el.dataset[key] === value) return;
  if (value === undefined) delete el.dataset[key];
  else el.dataset[key] = value;
}

export function setDisabled(el: HTMLButtonElement | HTMLInputElement | HTMLSelectElement, disabled: boolean): void {
  if (el.disabled !== disabled) el.disabled = disabled;
}

export function appendAll<T extends HTMLElement>(parent: T, children: (Node | null | undefined)[]): T {
  for (const c of children) if (c) parent.append(c);
  return parent;
}

export function makeRow(extraClass: string, children: (Node | null | undefined)[]): HTMLDivElement {
  return appendAll(makeElement("div", extraClass ? `row ${extraClass}` : "row"), children);
}

export function makeColumn(extraClass: string, children: (Node | null | undefined)[]): HTMLDivElement {
  return appendAll(makeElement("div", extraClass ? `column ${extraClass}` : "column"), children);
}

export function sectionCaption(text: string): HTMLSpanElement {
  return makeElement("span", "section-caption", text);
}

export function divider(): HTMLDivElement {
  return makeElement("div", "divider");
}

export function spacer(): HTMLDivElement {
  return makeElement("div", "spacer");
}

export function fixedWidth<T extends HTMLElement>(el: T, px: number): T {
  el.style.flex = `0 0 ${px}px`;
  el.style.width = `${px}px`;
  return el;
}

// Any element under the options every control has: it leaves the page while `shown` does
// not hold, and wears `title` as its tooltip.
export function withOptions<T extends HTMLElement>(updaters: Updaters, el: T, o: ControlOptions): T {
  follow(updaters, el, o, () => {});
  return el;
}

// Classes that follow the state: each one on while its test holds.
export function classFlags<T extends HTMLElement>(updaters: Updaters, el: T, flags: Record<string, () => boolean>): T {
  const entries = Object.entries(flags);
  follow(updaters, el, {}, () => {
    for (const [name, on] of entries) el.classList.toggle(name, on());
  });
  return el;
}

export interface TextViewOptions extends ControlOptions {
  text: () => string;
}

// An element showing a text that follows the state (a caption, a note, a badge).
export function textView<K extends keyof HTMLElementTagNameMap>(
  updaters: Updaters,
  tag: K,
  o: TextViewOptions,
): HTMLElementTagNameMap[K] {
  const el = makeElement(tag, o.className ?? "");
  follow(updaters, el, o, () => setText(el, o.text()));
  return el;
}

// Buttons ------------------------------------------------------------------------------

export interface ButtonOptions extends ControlOptions {
  onClick?: (e: MouseEvent) => void;
  active?: () => boolean;
}

// A plain button: its name as its text (none leaves the text to the caller), "active"
// while `active` holds. A press while it is not enabled does nothing.
export function button(updaters: Updaters, o: ButtonOptions): HTMLButtonElement {
  const b = makeElement("button", o.className ?? "");
  b.type = "button";
  b.addEventListener("click", (e) => {
    if (b.disabled || !isEnabled(o)) return;
    o.onClick?.(e);
  });
  follow(updaters, b, o, () => {
    if (o.name !== undefined) setText(b, resolve(o.name));
    if (o.active) b.classList.toggle("active", o.active());
    setDisabled(b, !isEnabled(o));
  });
  return b;
}

export interface ConsoleButtonOptions extends ButtonOptions {
  icon?: string;
  tint?: Dynamic<string>;
  justTriggered?: () => boolean;
  compact?: boolean;
}

export function consoleButton(updaters: Updaters, o: ConsoleButtonOptions): HTMLButtonElement {
  const b = makeElement("button", classes(o.compact === false ? "console" : "console compact", o.className));
  b.type = "button";
  if (o.icon) b.append(makeElement("span", "icon", o.icon));
  const label = makeElement("span", "label");
  b.append(label);
  b.addEventListener("click", (e) => {
    if (b.disabled || !isEnabled(o)) return;
    o.onClick?.(e);
  });
  follow(updaters, b, o, () => {
    setText(label, o.name === undefined ? "" : resolve(o.name));
    const tint = o.tint === undefined ? "" : resolve(o.tint);
    // An empty tint leaves the earlier one in place.
    if (tint && b.style.getPropertyValue("--lit") !== tint) b.style.setProperty("--lit", tint);
    b.classList.toggle("active", test(o.active));
    b.classList.toggle("just-triggered", test(o.justTriggered));
    setDisabled(b, !isEnabled(o));
  });
  return b;
}

export interface IconButtonOptions extends ButtonOptions {
  name: string;
  size?: number;
}

export function iconButton(updaters: Updaters, o: IconButtonOptions): HTMLButtonElement {
  const size = o.size ?? 26;
  const b = button(updaters, { ...o, className: classes("console icon-button", o.className) });
  b.style.width = `${size}px`;
  b.style.height = `${size}px`;
  return b;
}

// An on/off switch: "on" while `on` holds; a press asks for the other state.
export interface SwitchOptions extends ControlOptions {
  on: () => boolean;
  onToggle: () => void;
}

export function switchControl(updaters: Updaters, o: SwitchOptions): HTMLButtonElement {
  const sw = button(updaters, { ...o, name: undefined, className: classes("switch", o.className), onClick: () => o.onToggle() });
  sw.append(makeElement("span", "knob"));
  updaters.push(() => sw.classList.toggle("on", o.on()));
  sw.classList.toggle("on", o.on());
  return sw;
}

export interface ModeRowOptions<V> extends ControlOptions {
  choices: readonly (readonly [V, string])[];
  current: () => V;
  onPick: (value: V) => void;
  tint?: (value: V) => string;
}

export function modeRow<V>(updaters: Updaters, o: ModeRowOptions<V>): HTMLDivElement {
  const row = makeRow(classes("mode-row", o.className), []);
  for (const [value, label] of o.choices) {
    row.append(
      consoleButton(updaters, {
        name: label,
        tint: o.tint ? o.tint(value) : "var(--accent)",
        active: () => o.current() === value,
        enabled: () => isEnabled(o),
        onClick: () => o.onPick(value),
      }),
    );
  }
  if (o.shown) follow(updaters, row, { shown: o.shown }, () => {});
  return row;
}

// Fields ---------------------------------------------------------------------------------

export interface TextFieldOptions extends ControlOptions {
  // The value shown while the operator is not typing in the field.
  value: () => string;
  placeholder?: Dynamic<string>;
  // Each keystroke's text.
  onInput?: (text: string) => void;
  // The text once the edit is committed (leaving the field, or Enter).
  onCommit?: (text: string) => void;
}

export function textField(updaters: Updaters, o: TextFieldOptions): HTMLInputElement {
  const input = makeElement("input", classes("text-field", o.className));
  input.type = "text";
  input.spellcheck = false;
  input.autocomplete = "off";
  input.value = o.value();
  if (o.onInput) input.addEventListener("input", () => o.onInput?.(input.value));
  if (o.onCommit) input.addEventListener("change", () => o.onCommit?.(input.value));
  follow(updaters, input, o, () => {
    showValue(input, o.value());
    const placeholder = o.placeholder === undefined ? "" : resolve(o.placeholder);
    if (input.placeholder !== placeholder) input.placeholder = placeholder;
    setDisabled(input, !isEnabled(o));
  });
  return input;
}

export interface NumberFieldOptions extends ControlOptions {
  // The value shown while the operator is not typing in the field.
  value: () => number;
  min: number;
  max: number;
  step?: number;
  // The committed text as a value; the field shows that value at once.
  parse: (text: string) => number;
  onCommit: (value: number) => void;
}

export function numberField(updaters: Updaters, o: NumberFieldOptions): HTMLInputElement {
  const input = makeElement("input", o.className ?? "");
  input.type = "number";
  input.min = String(o.min);
  input.max = String(o.max);
  input.step = String(o.step ?? 1);
  input.addEventListener("change", () => {
    const value = o.parse(input.value);
    input.value = String(value);
    o.onCommit(value);
  });
  follow(updaters, input, o, () => {
    showValue(input, String(o.value()));
    setDisabled(input, !isEnabled(o));
  });
  return input;
}

// Shows `text` in a field unless the operator is typing in it.
export function showValue(input: HTMLInputElement, text: string): void {
  if (document.activeElement !== input && input.value !== text) input.value = text;
}

export function menuOption(value: string, text: string, disabled = false): HTMLOptionElement {
  const o = makeElement("option");
  o.value = value;
  o.textContent = text;
  o.disabled = disabled;
  return o;
}

// One entry of a select: its value, its text and whether it can be picked.
export type Choice = readonly [value: string, text: string, disabled?: boolean];

export interface SelectOptions extends ControlOptions {
  choices: () => readonly Choice[];
  value: () => string;
  onChange: (value: string) => void;
}

// A select whose entries are rebuilt only when they change, so that a render never closes
// a menu the operator has open.
export function selectField(updaters: Updaters, o: SelectOptions): HTMLSelectElement {
  const select = makeElement("select", o.className ?? "");
  select.addEventListener("change", () => o.onChange(select.value));
  let built = "";
  follow(updaters, select, o, () => {
    const choices = o.choices();
    const wanted = JSON.stringify(choices);
    if (wanted !== built) {
      built = wanted;
      select.replaceChildren(...choices.map(([value, text, disabled]) => menuOption(value, text, disabled === true)));
    }
    const value = o.value();
    if (select.value !== value) select.value = value;
    setDisabled(select, !isEnabled(o));
  });
  return select;
}

// The release guard: the safety net of the hold button and the joystick, so that nothing
// keeps moving after the operator lets go. While armed, a pointer going up anywhere, a
// cancelled pointer, the window losing the focus, any context menu or the page being
// hidden ends the hold.
export interface ReleaseGuard {
  arm(): void;
  disarm(): void;
}

export function releaseGuard(active: () => boolean, release: () => void): ReleaseGuard {
  let armed = false;
  const fire = (e: Event) => {
    // Listening in the capture phase also hears the blur of every element that loses the
    // focus (a press on another control); only the window's own blur ends a hold. (The
    // test is on the target's kind: an emulated window is not always the same object.)
    if (e.type === "blur" && e.target instanceof Node) return;
    if (active()) release();
  };
  const windowEvents = ["pointerup", "pointercancel", "blur", "contextmenu"] as const;
  return {
    arm() {
      if (armed) return;
      armed = true;
      for (const ev of windowEvents) window.addEventListener(ev, fire, true);
      document.addEventListener("visibilitychange", fire, true);
    },
    disarm() {
      if (!armed) return;
      armed = false;
      for (const ev of windowEvents) window.removeEventListener(ev, fire, true);
      document.removeEventListener("visibilitychange", fire, true);
    },
  };
}

function capture(el: Element, e: PointerEvent): void {
  try {
    el.setPointerCapture(e.pointerId);
  } catch {
    // the pointer is already gone; the guard still sees its release
  }
}

export interface HoldButtonOptions extends ControlOptions {
  name: string;
  onPress: () => void;
  onRelease: () => void;
}

export function holdButton(updaters: Updaters, o: HoldButtonOptions): HTMLButtonElement {
  const { onPress, onRelease } = o;
  const enabled = () => isEnabled(o);
  const b = makeElement("button", classes("console hold", o.className), o.name);
  b.type = "button";
  let held = false;
  const release = () => {
    if (!held) return;
    held = false;
    b.classList.remove("pressed");
    guard.disarm();
    onRelease();
  };
  const guard = releaseGuard(() => held, release);
  b.addEventListener("pointerdown", (e) => {
    if (e.button !== 0 || held || b.disabled || !enabled()) return;
    capture(b, e);
    held = true;
    b.classList.add("pressed");
    guard.arm();
    onPress();
  });
  for (const ev of ["pointerup", "pointercancel", "lostpointercapture"]) b.addEventListener(ev, release);
  b.addEventListener("contextmenu", (e) => {
    e.preventDefault();
    release();
  });
  follow(updaters, b, o, () => {
    setDisabled(b, !enabled());
    if (b.disabled) release();
  });
  return b;
}

// Joystick ------------------------------------------------------------------------------

export type Direction =
  | "right"
  | "upRight"
  | "up"
  | "upLeft"
  | "left"
  | "downLeft"
  | "down"
  | "downRight"
  | "stop";

export const JOYSTICK_FULL_PX = 48;
export const JOYSTICK_DEAD_ZONE = 0.12;
export const JOYSTICK_KNOB_TRAVEL_PX = 10;
const SECTORS: readonly Direction[] = ["right", "upRight", "up", "upLeft", "left", "downLeft", "down", "downRight"];

export interface JoystickReading {
  direction: Direction;
  magnitude: number;
  knobX: number;
  knobY: number;
}

// A pointer offset from the pad's centre (screen pixels, y growing downwards) as a drive:
// eight sectors of 45 degrees centred on their axes, full deflection at 48 px, a stop
// within the dead zone. The knob follows the pointer but stays within 10 px.
export function joystickReading(dx: number, dy: number): JoystickReading {
  const d = Math.hypot(dx, dy);
  const shift = d === 0 ? 0 : Math.min(JOYSTICK_KNOB_TRAVEL_PX, d) / d;
  const knobX = dx * shift;
  const knobY = dy * shift;
  const m = Math.min(1, d / JOYSTICK_FULL_PX);
  if (m < JOYSTICK_DEAD_ZONE) return { direction: "stop", magnitude: 0, knobX, knobY };
  const a = (Math.atan2(-dy, dx) * 180) / Math.PI;
  // Halves round up: exactly 22.5 degrees is upRight (the tolerance absorbs the float
  // error of an angle worked out from pixel offsets).
  const sector = Math.floor(((a + 360) % 360) / 45 + 0.5 + 1e-9) % 8;
  return { direction: SECTORS[sector], magnitude: m, knobX, knobY };
}

export interface JoystickOptions extends ControlOptions {
  size?: number;
  onDrive: (direction: Direction, magnitude: number) => void;
  onRelease: () => void;
}

export function joystickPad(updaters: Updaters, o: JoystickOptions): HTMLButtonElement {
  const size = o.size ?? 32;
  const pad = makeElement("button", classes("console icon-button hold pad joystick", o.className));
  pad.type = "button";
  pad.style.width = `${size}px`;
  pad.style.height = `${size}px`;
  const knob = makeElement("span", "joystick-knob");
  pad.append(knob);
  let active = false;
  let originX = 0;
  let originY = 0;
  const process = (x: number, y: number) => {
    const r = joystickReading(x - originX, y - originY);
    knob.style.transform = `translate(${r.knobX}px, ${r.knobY}px)`;
    o.onDrive(r.direction, r.magnitude);
  };
  const release = () => {
    if (!active) return;
    active = false;
    guard.disarm();
    pad.classList.remove("pressed");
    knob.style.transform = "";
    o.onDrive("stop", 0);
    o.onRelease();
  };
  const guard = releaseGuard(() => active, release);
  pad.addEventListener("pointerdown", (e) => {
    if (e.button !== 0 || active || pad.disabled || !isEnabled(o)) return;
    const box = pad.getBoundingClientRect();
    originX = box.left + box.width / 2;
    originY = box.top + box.height / 2;
    capture(pad, e);
    active = true;
    pad.classList.add("pressed");
    guard.arm();
    process(e.clientX, e.clientY);
  });
  pad.addEventListener("pointermove", (e) => {
    if (active) process(e.clientX, e.clientY);
  });
  for (const ev of ["pointerup", "pointercancel", "lostpointercapture"]) pad.addEventListener(ev, release);
  pad.addEventListener("contextmenu", (e) => {
    e.preventDefault();
    release();
  });
  follow(updaters, pad, o, () => {
    setDisabled(pad, !isEnabled(o));
    if (pad.disabled) release();
  });
  return pad;
}

// Readouts ------------------------------------------------------------------------------

export interface ReadoutOptions extends ControlOptions {
  text: () => string;
  width?: number;
  fontSize?: number;
}

// A value in a box, under its name when it has one.
export function readout(updaters: Updaters, o: ReadoutOptions): HTMLDivElement {
  const box = makeElement("div", "readout");
  box.style.fontSize = `${o.fontSize ?? 14}px`;
  const caption = o.name === undefined ? null : sectionCaption(resolve(o.name));
  const cell = makeColumn(classes("readout-cell", o.className), [caption, box]);
  if (o.width) fixedWidth(cell, o.width);
  follow(updaters, cell, o, () => {
    if (caption && typeof o.name === "function") setText(caption, o.name());
    setText(box, o.text());
  });
  return cell;
}

export interface StepperOptions extends ControlOptions {
  value: () => string;
  busy?: () => boolean;
  onUp: () => void;
  onDown: () => void;
  tint?: string;
}

export function stepper(updaters: Updaters, o: StepperOptions): HTMLDivElement {
  const enabled = () => isEnabled(o);
  const up = iconButton(updaters, { name: "▲", onClick: () => o.onUp(), enabled });
  const value = makeElement("div", "stepper-value");
  if (o.tint) value.style.setProperty("--tint", o.tint);
  const down = iconButton(updaters, { name: "▼", onClick: () => o.onDown(), enabled });
  const name = o.name === undefined ? "" : resolve(o.name);
  const cell = makeColumn(classes("stepper-cell", o.className), [name ? sectionCaption(name) : null, up, value, down]);
  follow(updaters, cell, o, () => {
    setText(value, o.value());
    value.classList.toggle("disabled", !enabled());
    value.classList.toggle("busy", test(o.busy));
  });
  return cell;
}

export interface FeedbackRowOptions extends ControlOptions {
  name: string;
  value: () => string;
  unsupported?: () => boolean;
}

export function feedbackRow(updaters: Updaters, o: FeedbackRowOptions): HTMLDivElement {
  const v = makeElement("span", "fb-value");
  const row = makeRow(classes("feedback-row", o.className), [makeElement("span", "fb-name", o.name), makeElement("span", "fb-rule"), v]);
  follow(updaters, row, o, () => {
    setText(v, o.value());
    v.classList.toggle("unsupported", test(o.unsupported));
  });
  return row;
}

// Slider --------------------------------------------------------------------------------

export interface SliderOptions extends ControlOptions {
  min: Dynamic<number>;
  max: Dynamic<number>;
  step?: number;
  tint?: string;
  value: () => number;
  onChange: (value: number) => void;
  onGesture?: (dragging: boolean) => void;
}

// The fraction of the track a value fills: 0 when the range is empty.
export function sliderFraction(v: number, min: number, max: number): number {
  const span = max - min;
  return span > 0 ? clamp((v - min) / span, 0, 1) : 0;
}

// The value under the pointer: a multiple of the step (not min plus multiples), held
// within the range.
export function sliderValueAt(x: number, left: number, width: number, min: number, max: number, step = 1): number {
  const g = width > 0 ? clamp((x - left) / width, 0, 1) : 0;
  const v = Math.round((min + g * (max - min)) / step) * step;
  return clamp(v, min, max);
}

export function slider(updaters: Updaters, o: SliderOptions): HTMLDivElement {
  const root = makeElement("div", classes("cslider", o.className));
  if (o.tint) root.style.setProperty("--tint", o.tint);
  const fill = makeElement("div", "cslider-fill");
  const handle = makeElement("div", "cslider-handle");
  root.append(makeElement("div", "cslider-track"), fill, handle);
  let drag: number | null = null;
  let drawn = NaN;
  const draw = (v: number) => {
    const f = sliderFraction(v, resolve(o.min), resolve(o.max)) * 100;
    if (f === drawn) return;
    drawn = f;
    fill.style.width = `${f}%`;
    handle.style.left = `clamp(0px, calc(${f}% - 6px), calc(100% - 12px))`;
  };
  const take = (x: number) => {
    const box = root.getBoundingClientRect();
    const v = sliderValueAt(x, box.left, box.width, resolve(o.min), resolve(o.max), o.step ?? 1);
    if (v === drag) return;
    drag = v;
    draw(v);
    o.onChange(v);
  };
  root.addEventListener("pointerdown", (e) => {
    if (root.classList.contains("disabled")) return;
    capture(root, e);
    o.onGesture?.(true);
    drag = null;
    take(e.clientX);
  });
  root.addEventListener("pointermove", (e) => {
    if (drag !== null) take(e.clientX);
  });
  const end = () => {
    if (drag === null) return;
    drag = null;
    o.onGesture?.(false);
  };
  root.addEventListener("pointerup", end);
  root.addEventListener("pointercancel", end);
  follow(updaters, root, o, () => {
    root.classList.toggle("disabled", !isEnabled(o));
    // During a drag the handle stays under the operator's hand, whatever the camera says.
    if (drag === null) draw(o.value());
  });
  return root;
}

export interface LabeledSliderOptions extends SliderOptions {
  name: Dynamic<string>;
  valueText: () => string;
}

// A slider under its name and its value's text.
export function labeledSlider(updaters: Updaters, o: LabeledSliderOptions): HTMLDivElement {
  const { name, valueText, shown, title, className, ...options } = o;
  const cap = sectionCaption(resolve(name));
  const value = makeElement("span", "slider-value");
  const head = makeRow("slider-head", [cap, spacer(), value]);
  const cell = makeColumn(classes("labeled-slider", className), [head]);
  follow(updaters, cell, { shown, title }, () => {
    if (typeof name === "function") setText(cap, name());
    setText(value, valueText());
    value.classList.toggle("disabled", !isEnabled(o));
  });
  cell.append(slider(updaters, options));
  return cell;
}

// Vertical fader ------------------------------------------------------------------------

export const FADER_HANDLE_PX = 26;

export function faderTravel(height: number): number {
  return Math.max(1, height - FADER_HANDLE_PX);
}

// The position (0 = bottom, 1 = top) under a pointer at y.
export function faderPositionAt(y: number, top: number, height: number): number {
  return clamp(1 - (y - top - FADER_HANDLE_PX / 2) / faderTravel(height), 0, 1);
}

export interface VerticalFaderOptions extends ControlOptions {
  tint?: string;
  topLabel: () => string;
  bottomLabel: () => string;
  position: () => number;
  preview: (position: number) => string;
  onChange: (position: number) => void;
  onGesture?: (dragging: boolean) => void;
}

export function verticalFader(updaters: Updaters, o: VerticalFaderOptions): HTMLDivElement {
  const root = makeElement("div", classes("vfader", o.className));
  if (o.tint) root.style.setProperty("--tint", o.tint);
  const ticks = makeElement("div", "vfader-ticks");
  const topScale = makeElement("span", "vfader-scale");
  const bottomScale = makeElement("span", "vfader-scale");
  for (let i = 0; i < 11; i++) {
    const major = i === 0 || i === 5 || i === 10;
    const tick = makeElement("div", major ? "vfader-tick major" : "vfader-tick");
    if (major) tick.append(makeElement("i"));
    if (i === 0) tick.append(topScale);
    if (i === 10) tick.append(bottomScale);
    ticks.append(tick);
  }
  const track = makeElement("div", "vfader-track");
  const fill = makeElement("div", "vfader-fill");
  track.append(fill);
  const handle = makeElement("div", "vfader-handle");
  handle.append(makeElement("span", "vfader-handle-line"));
  const bubble = makeElement("div", "vfader-bubble");
  root.append(ticks, track, handle, bubble);

  let drag: number | null = null;
  // Placed by the stylesheet's own arithmetic on the fader's height, so that a redraw never
  // has to ask for the layout in the middle of a render.
  let drawn = NaN;
  const draw = (p: number) => {
    if (p === drawn) return;
    drawn = p;
    const travel = (f: number) => `(100% - ${FADER_HANDLE_PX}px) * ${f}`;
    handle.style.top = `calc(${travel(1 - p)})`;
    fill.style.height = `calc(${travel(p)} + ${FADER_HANDLE_PX / 2}px)`;
    bubble.style.top = `max(0px, calc(${travel(1 - p)} - 24px))`;
  };
  const take = (y: number) => {
    const box = root.getBoundingClientRect();
    const p = faderPositionAt(y, box.top, box.height);
    drag = p;
    draw(p);
    bubble.textContent = o.preview(p);
    // Every move sends, repeats included.
    o.onChange(p);
  };
  root.addEventListener("pointerdown", (e) => {
    if (root.classList.contains("disabled")) return;
    capture(root, e);
    o.onGesture?.(true);
    root.classList.add("dragging");
    take(e.clientY);
  });
  root.addEventListener("pointermove", (e) => {
    if (drag !== null) take(e.clientY);
  });
  const end = () => {
    if (drag === null) return;
    drag = null;
    root.classList.remove("dragging");
    o.onGesture?.(false);
  };
  root.addEventListener("pointerup", end);
  root.addEventListener("pointercancel", end);
  follow(updaters, root, o, () => {
    setText(topScale, o.topLabel());
    setText(bottomScale, o.bottomLabel());
    root.classList.toggle("disabled", !isEnabled(o));
    if (drag === null) draw(clamp(o.position(), 0, 1));
  });
  return root;
}
