import { beforeEach, describe, expect, it } from "vitest";
import {
  button,
  classFlags,
  consoleButton,
  faderPositionAt,
  holdButton,
  joystickPad,
  joystickReading,
  makeElement,
  modeRow,
  numberField,
  selectField,
  sliderFraction,
  sliderValueAt,
  stepper,
  switchControl,
  textField,
  textView,
  withOptions,
  type ControlOptions,
  type Updaters,
} from "../src/kit/widgets";

beforeEach(() => {
  document.body.replaceChildren();
});

function pointer(type: string, init: PointerEventInit = {}): PointerEvent {
  return new PointerEvent(type, { bubbles: true, cancelable: true, button: 0, pointerId: 1, ...init });
}

describe("joystick", () => {
  const at = (deg: number, r: number) => {
    const a = (deg * Math.PI) / 180;
    return joystickReading(Math.cos(a) * r, -Math.sin(a) * r);
  };

  it.each([
    [0, "right"], [22.5, "upRight"], [45, "upRight"], [67.4, "upRight"], [67.5, "up"], [90, "up"],
    [135, "upLeft"], [180, "left"], [225, "downLeft"], [270, "down"], [315, "downRight"],
    [337.4, "downRight"], [337.5, "right"], [359, "right"],
  ] as const)("%f degrees drives %s", (deg, dir) => {
    expect(at(deg, 30).direction).toBe(dir);
  });

  it("stops inside the dead zone and reaches full magnitude at 48 px", () => {
    expect(joystickReading(0, 0)).toMatchObject({ direction: "stop", magnitude: 0, knobX: 0, knobY: 0 });
    expect(joystickReading(5.7, 0).direction).toBe("stop");
    expect(joystickReading(5.77, 0)).toMatchObject({ direction: "right" });
    expect(joystickReading(0, -24).magnitude).toBeCloseTo(0.5);
    expect(joystickReading(0, -48)).toMatchObject({ direction: "up", magnitude: 1 });
    expect(joystickReading(-300, 0)).toMatchObject({ direction: "left", magnitude: 1 });
  });

  it("keeps the knob within 10 px of the centre", () => {
    const r = joystickReading(30, 40);
    expect(Math.hypot(r.knobX, r.knobY)).toBeCloseTo(10);
    expect(joystickReading(3, 4)).toMatchObject({ knobX: 3, knobY: 4 });
  });

  it("sends stop and release once when it is disabled during a drag", () => {
    const updaters: Updaters = [];
    let enabled = true;
    const seen: string[] = [];
    const pad = joystickPad(updaters, {
      enabled: () => enabled,
      onDrive: (d, m) => seen.push(`${d}:${m.toFixed(2)}`),
      onRelease: () => seen.push("release"),
    });
    document.body.append(pad);
    pad.dispatchEvent(pointer("pointerdown", { clientX: 0, clientY: -48 }));
    expect(pad.classList.contains("pressed")).toBe(true);
    enabled = false;
    updaters.forEach((u) => u());
    updaters.forEach((u) => u());
    pad.dispatchEvent(pointer("pointerup"));
    expect(seen).toEqual(["up:1.00", "stop:0.00", "release"]);
  });
});

describe("hold button", () => {
  function build() {
    const updaters: Updaters = [];
    const log: string[] = [];
    let enabled = true;
    const b = holdButton(updaters, { name: "▲", enabled: () => enabled, onPress: () => log.push("press"), onRelease: () => log.push("release") });
    document.body.append(b);
    return { b, log, updaters, disable: () => (enabled = false) };
  }

  it.each([
    ["its own pointerup", (b: HTMLElement) => b.dispatchEvent(pointer("pointerup"))],
    ["a pointerup elsewhere", () => document.body.dispatchEvent(pointer("pointerup"))],
    ["pointercancel", (b: HTMLElement) => b.dispatchEvent(pointer("pointercancel"))],
    ["lost capture", (b: HTMLElement) => b.dispatchEvent(pointer("lostpointercapture"))],
    ["window blur", () => window.dispatchEvent(new Event("blur"))],
    ["a hidden page", () => document.dispatchEvent(new Event("visibilitychange"))],
    ["a context menu", (b: HTMLElement) => b.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true }))],
  ])("is released exactly once by %s", (_what, end) => {
    const { b, log } = build();
    b.dispatchEvent(pointer("pointerdown"));
    end(b);
    b.dispatchEvent(pointer("pointerup"));
    window.dispatchEvent(new Event("blur"));
    expect(log).toEqual(["press", "release"]);
    expect(b.classList.contains("pressed")).toBe(false);
  });

  it("ignores other buttons and repeated presses; a right-click shows no menu", () => {
    const { b, log } = build();
    b.dispatchEvent(pointer("pointerdown", { button: 2 }));
    const menu = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
    b.dispatchEvent(menu);
    expect(menu.defaultPrevented).toBe(true);
    b.dispatchEvent(pointer("pointerdown"));
    b.dispatchEvent(pointer("pointerdown"));
    expect(log).toEqual(["press"]);
  });

  it("is not released when the focus moves between elements", () => {
    const { b, log } = build();
    const other = makeElement("button");
    document.body.append(other);
    b.focus();
    b.dispatchEvent(pointer("pointerdown"));
    other.focus();
    b.dispatchEvent(new FocusEvent("blur"));
    expect(log).toEqual(["press"]);
  });

  it("is released when an update finds it disabled", () => {
    const { b, log, updaters, disable } = build();
    b.dispatchEvent(pointer("pointerdown"));
    disable();
    updaters.forEach((u) => u());
    expect(log).toEqual(["press", "release"]);
    expect(b.disabled).toBe(true);
    b.dispatchEvent(pointer("pointerdown"));
    expect(log).toEqual(["press", "release"]);
  });
});

describe("slider math", () => {
  it("values are multiples of the step within the range", () => {
    expect(sliderValueAt(-50, 0, 100, 2000, 10000, 100)).toBe(2000);
    expect(sliderValueAt(500, 0, 100, 2000, 10000, 100)).toBe(10000);
    expect(sliderValueAt(33, 0, 100, 2000, 10000, 100)).toBe(4600);
    for (let x = 0; x <= 100; x += 0.7) expect(sliderValueAt(x, 0, 100, 2050, 9950, 100) % 100).toBe(0);
    expect(sliderValueAt(50, 0, 0, 5, 9)).toBe(5);
  });

  it("an empty range fills nothing", () => {
    expect(sliderFraction(5, 5, 5)).toBe(0);
    expect(sliderFraction(7.5, 5, 10)).toBe(0.5);
    expect(sliderFraction(99, 5, 10)).toBe(1);
  });

  it("fader positions under the pointer", () => {
    // 226 px high: 200 px of travel, the handle's centre 13 px in.
    expect(faderPositionAt(113, 0, 226)).toBeCloseTo(0.5);
    expect(faderPositionAt(13, 0, 226)).toBe(1);
    expect(faderPositionAt(0, 0, 226)).toBe(1);
    expect(faderPositionAt(500, 0, 226)).toBe(0);
    expect(faderPositionAt(20, 0, 10)).toBe(0);
  });
});

describe("buttons", () => {
  it("a console button keeps its earlier tint when the tint turns empty", () => {
    const updaters: Updaters = [];
    let tint = "var(--live-red)";
    const b = consoleButton(updaters, { name: () => "LOCK", tint: () => tint });
    expect(b.style.getPropertyValue("--lit")).toBe("var(--live-red)");
    tint = "";
    updaters.forEach((u) => u());
    expect(b.style.getPropertyValue("--lit")).toBe("var(--live-red)");
    expect(b.classList.contains("compact")).toBe(true);
  });

  it("labels and texts are text, never markup", () => {
    const updaters: Updaters = [];
    const b = consoleButton(updaters, { name: "<img src=x onerror=alert(1)>" });
    const el = makeElement("span", "", "<b>CAM</b>");
    expect(b.querySelector("img")).toBeNull();
    expect(b.textContent).toBe("<img src=x onerror=alert(1)>");
    expect(el.children).toHaveLength(0);
  });

  it("a mode row lights only the current choice and repeats a pick of the lit one", () => {
    const updaters: Updaters = [];
    let current = 3;
    const picks: number[] = [];
    const row = modeRow(updaters, { choices: [[1, "A"], [2, "B"]], current: () => current, enabled: () => true, onPick: (v) => picks.push(v) });
    const lit = () => [...row.querySelectorAll("button")].map((b) => b.classList.contains("active"));
    expect(lit()).toEqual([false, false]);
    current = 2;
    updaters.forEach((u) => u());
    expect(lit()).toEqual([false, true]);
    row.querySelectorAll("button")[1].click();
    row.querySelectorAll("button")[1].click();
    expect(picks).toEqual([2, 2]);
  });

  it.each([
    ["button", (u: Updaters, o: ControlOptions) => button(u, { ...o, name: "Go" })],
    ["console button", (u: Updaters, o: ControlOptions) => consoleButton(u, { ...o, name: "Go" })],
    ["switch", (u: Updaters, o: ControlOptions) => switchControl(u, { ...o, on: () => true, onToggle() {} })],
    ["text field", (u: Updaters, o: ControlOptions) => textField(u, { ...o, value: () => "x" })],
    ["select", (u: Updaters, o: ControlOptions) => selectField(u, { ...o, choices: () => [["a", "A"]], value: () => "a", onChange() {} })],
    ["number field", (u: Updaters, o: ControlOptions) => numberField(u, { ...o, min: 0, max: 9, value: () => 1, parse: Number, onCommit() {} })],
  ] as const)("a %s follows shown and enabled at every render", (_, build) => {
    const updaters: Updaters = [];
    let on = true;
    const el = build(updaters, { shown: () => on, enabled: () => on }) as HTMLButtonElement;
    expect([el.hidden, el.disabled]).toEqual([false, false]);
    on = false;
    updaters.forEach((u) => u());
    expect([el.hidden, el.disabled]).toEqual([true, true]);
  });

  it("a text field shows the value unless the operator is typing, and reports commits", () => {
    const updaters: Updaters = [];
    let value = "one";
    const commits: string[] = [];
    const field = textField(updaters, { value: () => value, onCommit: (t) => commits.push(t) });
    document.body.append(field);
    value = "two";
    updaters.forEach((u) => u());
    expect(field.value).toBe("two");
    field.focus();
    field.value = "typed";
    value = "three";
    updaters.forEach((u) => u());
    expect(field.value).toBe("typed");
    field.dispatchEvent(new Event("change"));
    expect(commits).toEqual(["typed"]);
    field.remove();
  });

  it("a number field commits the value it reads and shows that value at once", () => {
    const updaters: Updaters = [];
    const commits: number[] = [];
    const field = numberField(updaters, { min: 0, max: 60, value: () => 5, parse: (t) => Math.min(60, Math.ceil(Number(t))), onCommit: (v) => commits.push(v) });
    document.body.append(field);
    expect([field.type, field.min, field.max, field.step, field.value]).toEqual(["number", "0", "60", "1", "5"]);
    field.focus();
    field.value = "2.5";
    field.dispatchEvent(new Event("change"));
    expect([commits, field.value]).toEqual([[3], "3"]);
    field.remove();
  });

  it("any element follows shown, its tooltip, its classes and its text at every render", () => {
    const updaters: Updaters = [];
    let on = true;
    const el = textView(updaters, "div", { className: "note", text: () => (on ? "<b>on</b>" : "off"), shown: () => on, title: () => (on ? "yes" : "no") });
    classFlags(updaters, el, { lit: () => on, dim: () => !on });
    const plain = withOptions(updaters, makeElement("span"), { shown: () => !on });
    expect([el.className, el.textContent, el.hidden, el.title, plain.hidden]).toEqual(["note lit", "<b>on</b>", false, "yes", true]);
    expect(el.children).toHaveLength(0);
    on = false;
    updaters.forEach((u) => u());
    expect([el.className, el.textContent, el.hidden, el.title, plain.hidden]).toEqual(["note dim", "off", true, "no", false]);
  });

  it("a stepper's buttons follow enabled and its value box marks disabled and busy", () => {
    const updaters: Updaters = [];
    let enabled = false;
    const cell = stepper(updaters, { name: "Iris", value: () => "F2.8", enabled: () => enabled, busy: () => true, onUp() {}, onDown() {} });
    const [up, down] = cell.querySelectorAll("button");
    const value = cell.querySelector(".stepper-value")!;
    expect([up.disabled, down.disabled]).toEqual([true, true]);
    expect(value.className).toBe("stepper-value disabled busy");
    enabled = true;
    updaters.forEach((u) => u());
    expect([up.disabled, down.disabled, value.classList.contains("disabled")]).toEqual([false, false, false]);
    expect(updaters).toHaveLength(3);
  });
});
