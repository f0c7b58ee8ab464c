// The Main and Paint panes of a channel strip and its ISO/iris fader column. Each control
// reads the channel's state at every redraw and sends one camera action; what it shows
// comes back with the next channel-state event.
import {
  formatExposureCompensation,
  formatTrim,
  hasRbGain,
  irisInverted,
  irisRange,
  irisStep,
  isoFromPosition,
  pedestalRange,
  positionFromIso,
  rbGainEnabled,
  rbGainRange,
  shutterIndexOf,
  shutterLabelOf,
  shutterTableOf,
} from "../desk/capabilities";
import type { NumberAction } from "../backend/types";
import { blank, named, tint, type StripContext } from "./strip-kit";
import {
  consoleButton,
  divider,
  feedbackRow,
  fixedWidth,
  iconButton,
  labeledSlider,
  makeColumn,
  makeElement,
  makeRow,
  modeRow,
  readout,
  sectionCaption,
  spacer,
  stepper,
  verticalFader,
  setText,
  withOptions,
} from "../kit/widgets";

const EXPOSURE_TIME = { min: 5, max: 21 };

// One white-balance mode button: lit while the state's mode is this one.
function wbButton(c: StripContext, mode: number, label: string, t: string): HTMLButtonElement {
  return named(
    consoleButton(c.scope, {
      name: label,
      tint: t,
      active: () => c.s().wbMode === mode,
      enabled: () => c.can(),
      onClick: () => c.act("setWbMode", mode),
    }),
    `wb-${label}`,
  );
}

function setButton(c: StripContext, title: string, enabled: () => boolean, name: string): HTMLButtonElement {
  const b = consoleButton(c.scope, { name: "Set", title, enabled, onClick: () => c.act("onePushWb") });
  return named(fixedWidth(b, 34), name);
}

function shutterText(c: StripContext): string {
  const s = c.s();
  return s.shutterLabel || shutterLabelOf(c.index, s.shutterCode);
}

// Exposure controls that act only in manual exposure.
function manualExposure(c: StripContext): () => boolean {
  return () => c.can() && !c.s().exposureAuto;
}

function kindIs(c: StripContext, k: string): () => boolean {
  return () => c.kind() === k;
}

function exposureModeChoice(c: StripContext): HTMLElement {
  const { scope } = c;
  const modeChoice = modeRow<boolean>(scope, {
    choices: [
      [true, "Auto"],
      [false, "Manual"],
    ],
    current: () => c.s().exposureAuto,
    enabled: c.can,
    onPick: (v) => c.act("setExposureAuto", v),
    tint: (v) => (v ? tint.auto : tint.manual),
  });
  return named(modeChoice, "exposure-mode");
}

// Cameras without white-balance modes pick the white-balance memory here; R/B gain needs
// memory A or B, which the note says.
function wbChannelChoice(c: StripContext): HTMLElement[] {
  const { scope } = c;
  const wbChannel = () => c.s().wbChannel || "PRE";
  const wbChannelRow = withOptions(
    scope,
    named(
      modeRow<string>(scope, {
        choices: [
          ["PRE", "PRE"],
          ["A", "WB A"],
          ["B", "WB B"],
        ],
        current: () => (c.s().wbChannel === "A" || c.s().wbChannel === "B" ? c.s().wbChannel : "PRE"),
        enabled: c.can,
        onPick: (v) => c.act("setWbChannel", v),
        tint: () => tint.manual,
      }),
      "wb-channel",
    ),
    { shown: () => !c.caps().wbModes },
  );
  const note = makeElement("div", "ai-none");
  named(note, "wb-channel-note");
  scope.push(() => {
    setText(note, `R/B gain needs white balance A or B — the camera is on ${wbChannel()}.`);
  });
  withOptions(scope, note, { shown: () => c.caps().pedestal && c.s().wbChannel !== "A" && c.s().wbChannel !== "B" });

  return [wbChannelRow, note];
}

function exposureCells(c: StripContext): HTMLElement {
  const { scope } = c;
  const manual = manualExposure(c);
  const shutter = withOptions(
    scope,
    named(
      stepper(scope, {
        name: "Shutter",
        value: () => shutterText(c),
        enabled: manual,
        busy: () => c.s().convergingShutter,
        onUp: () => c.act("nudgeShutter", true),
        onDown: () => c.act("nudgeShutter", false),
      }),
      "shutter-stepper",
    ),
    { shown: () => c.kind() !== "onvif" },
  );
  const gain = withOptions(
    scope,
    named(
      stepper(scope, {
        name: "Gain",
        value: () => c.s().gainLabel || "—",
        enabled: c.can,
        onUp: () => c.act("nudgeIso", true),
        onDown: () => c.act("nudgeIso", false),
      }),
      "gain-stepper",
    ),
    { shown: kindIs(c, "panasonicAW") },
  );
  const agc = withOptions(
    scope,
    named(
      fixedWidth(
        consoleButton(scope, {
          name: "AGC",
          title: "Automatic gain on / off",
          tint: tint.auto,
          active: () => c.s().gainLabel === "AGC",
          enabled: () => c.can(),
          onClick: () => c.act("setGainAuto", c.s().gainLabel !== "AGC"),
        }),
        40,
      ),
      "agc",
    ),
    { shown: kindIs(c, "panasonicAW") },
  );
  const expTime = withOptions(
    scope,
    named(
      stepper(scope, {
        name: "Exp Time",
        value: () => String(c.s().exposureTime),
        enabled: manual,
        onUp: () => c.act("setExposureTime", Math.min(EXPOSURE_TIME.max, c.s().exposureTime + 1)),
        onDown: () => c.act("setExposureTime", Math.max(EXPOSURE_TIME.min, c.s().exposureTime - 1)),
      }),
      "exp-time-stepper",
    ),
    { shown: kindIs(c, "onvif") },
  );
  const expComp = blank(
    scope,
    named(
      stepper(scope, {
        name: "Exp Comp",
        value: () => formatExposureCompensation(c.s().exposureCompensation),
        enabled: c.can,
        onUp: () => c.act("setExposureCompensation", c.s().exposureCompensation + 1),
        onDown: () => c.act("setExposureCompensation", c.s().exposureCompensation - 1),
      }),
      "exp-comp",
    ),
    () => c.caps().paintExtras,
  );
  return makeRow("cells", [shutter, gain, agc, expTime, expComp]);
}

function exposureSliders(c: StripContext): HTMLElement[] {
  const { scope } = c;
  const manual = manualExposure(c);
  const shutterSlider = withOptions(
    scope,
    named(
      labeledSlider(scope, {
        name: "Shutter Speed",
        valueText: () => shutterText(c),
        min: 0,
        max: () => shutterTableOf(c.index).length - 1,
        tint: tint.purple,
        value: () => shutterIndexOf(c.index, c.s().shutterCode),
        enabled: () => manual() && !c.s().convergingShutter,
        onChange: (v) => {
          const entry = shutterTableOf(c.index)[v];
          if (entry) c.act("setShutter", entry.code);
        },
        onGesture: c.gesture,
      }),
      "shutter-slider",
    ),
    { shown: () => c.caps().absoluteExposure && c.kind() !== "onvif" },
  );
  const expTimeSlider = withOptions(
    scope,
    named(
      labeledSlider(scope, {
        name: "Exposure Time",
        valueText: () => String(c.s().exposureTime),
        min: EXPOSURE_TIME.min,
        max: EXPOSURE_TIME.max,
        tint: tint.purple,
        value: () => c.s().exposureTime,
        enabled: manual,
        onChange: (v) => c.act("setExposureTime", v),
        onGesture: c.gesture,
      }),
      "exp-time-slider",
    ),
    { shown: kindIs(c, "onvif") },
  );
  return [shutterSlider, expTimeSlider];
}

function backlightAndFlicker(c: StripContext): HTMLElement {
  const { scope } = c;
  const backlight = blank(
    scope,
    named(
      consoleButton(scope, {
        name: "Backlight",
        tint: tint.amber,
        active: () => c.s().backlight,
        enabled: () => c.can(),
        onClick: () => c.act("setBacklight", !c.s().backlight),
      }),
      "backlight",
    ),
    () => c.caps().paintExtras,
  );
  const flicker = blank(
    scope,
    named(
      modeRow<number>(scope, {
        choices: [
          [0, "Off"],
          [1, "50"],
          [2, "60"],
        ],
        current: () => c.s().flicker,
        enabled: c.can,
        onPick: (v) => c.act("setFlicker", v),
      }),
      "flicker",
    ),
    () => c.caps().paintExtras,
  );
  return makeRow("mode-row", [backlight, flicker]);
}

function buildExposureGroup(c: StripContext): HTMLElement {
  return makeColumn("exposure-group", [
    sectionCaption("Exposure"),
    exposureModeChoice(c),
    ...wbChannelChoice(c),
    exposureCells(c),
    ...exposureSliders(c),
    spacer(),
    backlightAndFlicker(c),
    divider(),
  ]);
}

// The white-balance mode buttons: one row set per camera kind.
function wbModeRows(c: StripContext): HTMLElement[] {
  const { scope } = c;
  const kind = c.kind;
  const wbModes = () => c.caps().wbModes;
  const rowA = withOptions(
    scope,
    makeRow("mode-row", [
      withOptions(scope, wbButton(c, 0, "ATW", tint.auto), { shown: wbModes }),
      wbButton(c, 16, "R/B", tint.manual),
      withOptions(scope, wbButton(c, 5, "Man", tint.manual), { shown: () => wbModes() && kind() !== "onvif" }),
      withOptions(scope, wbButton(c, 3, "1-Push", tint.manual), { shown: () => wbModes() && kind() !== "onvif" }),
    ]),
    { shown: () => kind() !== "obsbotTailAir" && kind() !== "panasonicAW" },
  );
  named(rowA, "wb-row-a");
  const rowB = withOptions(
    scope,
    named(
      makeRow("mode-row", [
        wbButton(c, 0, "ATW", tint.auto),
        wbButton(c, 5, "Man", tint.manual),
        wbButton(c, 1, "Indoor", tint.manual),
        wbButton(c, 2, "Outdoor", tint.manual),
      ]),
      "wb-row-b",
    ),
    { shown: () => kind() === "obsbotTailAir" },
  );
  const aw = () => kind() === "panasonicAW";
  const rowC = withOptions(
    scope,
    named(
      makeRow("mode-row", [
        wbButton(c, 0, "ATW", tint.auto),
        wbButton(c, 1, "A", tint.manual),
        wbButton(c, 2, "B", tint.manual),
        setButton(
          c,
          "Run auto white balance into memory A/B",
          () => c.can() && (c.s().wbMode === 1 || c.s().wbMode === 2),
          "wb-aw-set",
        ),
      ]),
      "wb-row-c",
    ),
    { shown: aw },
  );
  const rowD = withOptions(
    scope,
    named(
      makeRow("mode-row", [
        wbButton(c, 4, "3200", tint.manual),
        wbButton(c, 5, "5600", tint.manual),
        wbButton(c, 9, "VAR", tint.manual),
      ]),
      "wb-row-d",
    ),
    { shown: aw },
  );
  const rowE = withOptions(
    scope,
    named(
      makeRow("mode-row", [
        withOptions(scope, wbButton(c, 1, "Day", tint.manual), { shown: wbModes }),
        withOptions(scope, wbButton(c, 6, "Cloud", tint.manual), { shown: wbModes }),
        withOptions(scope, wbButton(c, 4, "Tung", tint.manual), { shown: wbModes }),
        withOptions(scope, wbButton(c, 2, "Fluo", tint.manual), { shown: wbModes }),
        setButton(c, "One-push white balance trigger", c.can, "wb-one-push-set"),
      ]),
      "wb-row-e",
    ),
    { shown: () => kind() !== "onvif" && kind() !== "obsbotTailAir" && !aw() },
  );

  return [rowA, rowB, rowC, rowD, rowE];
}

// What the colour temperature and the R/B gains need of the camera and its mode.
function wbNeeds(c: StripContext) {
  const aw = () => c.kind() === "panasonicAW";
  return {
    ctOperable: () => c.can() && (aw() ? c.s().wbMode === 9 : c.s().wbMode === 5 || c.s().wbMode === 3),
    hasCt: () => c.caps().colorTemperature,
    gainsShown: () => hasRbGain(c.index) && !(c.kind() === "katoVision" && c.s().wbMode !== 16),
    gainsEnabled: () => c.can() && rbGainEnabled(c.index),
    trim: (v: number) => formatTrim(v, rbGainRange(c.index).neutral),
  };
}

function wbCells(c: StripContext): HTMLElement {
  const { scope } = c;
  const { ctOperable, hasCt, gainsShown, gainsEnabled, trim } = wbNeeds(c);
  const gainStepper = (caption: string, field: "rbRed" | "rbBlue", type: NumberAction, t: string) =>
    withOptions(
      scope,
      named(
        stepper(scope, {
          name: caption,
          value: () => trim(c.s()[field]),
          tint: t,
          enabled: gainsEnabled,
          onUp: () => c.act(type, Math.min(rbGainRange(c.index).max, c.s()[field] + 1)),
          onDown: () => c.act(type, Math.max(rbGainRange(c.index).min, c.s()[field] - 1)),
        }),
        `${field}-stepper`,
      ),
      { shown: gainsShown },
    );
  const ctStepper = withOptions(
    scope,
    named(
      stepper(scope, {
        name: "Color Temp",
        value: () => `${c.s().colorTemperature}K`,
        enabled: ctOperable,
        onUp: () => c.act("nudgeColorTemperature", true),
        onDown: () => c.act("nudgeColorTemperature", false),
      }),
      "ct-stepper",
    ),
    { shown: hasCt },
  );
  return makeRow("cells", [
    ctStepper,
    gainStepper("R Gain", "rbRed", "setRedGain", "var(--red-trim)"),
    gainStepper("B Gain", "rbBlue", "setBlueGain", "var(--blue-trim)"),
  ]);
}

function wbSliders(c: StripContext): HTMLElement[] {
  const { scope } = c;
  const { ctOperable, hasCt, gainsShown, gainsEnabled, trim } = wbNeeds(c);
  const gainSlider = (caption: string, field: "rbRed" | "rbBlue", type: NumberAction, t: string) =>
    named(
      labeledSlider(scope, {
        name: caption,
        valueText: () => trim(c.s()[field]),
        min: () => rbGainRange(c.index).min,
        max: () => rbGainRange(c.index).max,
        tint: t,
        value: () => c.s()[field],
        enabled: gainsEnabled,
        onChange: (v) => c.act(type, v),
        onGesture: c.gesture,
      }),
      `${field}-slider`,
    );
  const ctSlider = withOptions(
    scope,
    named(
      labeledSlider(scope, {
        name: "Colour Temp",
        valueText: () => `${c.s().colorTemperature} K`,
        min: 2000,
        max: 10000,
        step: 100,
        tint: tint.amber,
        value: () => c.s().colorTemperature,
        enabled: ctOperable,
        onChange: (v) => c.act("setColorTemperature", v),
        onGesture: c.gesture,
      }),
      "ct-slider",
    ),
    { shown: hasCt },
  );
  const gainGroup = withOptions(
    scope,
    makeColumn("rb-gain-group", [
      gainSlider("R Gain", "rbRed", "setRedGain", "var(--red-trim)"),
      gainSlider("B Gain", "rbBlue", "setBlueGain", "var(--blue-trim)"),
    ]),
    { shown: gainsShown },
  );
  return [ctSlider, gainGroup];
}

function buildWhiteBalanceGroup(c: StripContext): HTMLElement {
  return makeColumn("wb-group", [
    sectionCaption("White Balance"),
    ...wbModeRows(c),
    wbCells(c),
    ...wbSliders(c),
    spacer(),
    divider(),
  ]);
}

function buildFocusGroup(c: StripContext): HTMLElement {
  const { scope } = c;
  const manual = () => c.can() && !c.s().focusAuto;
  const absolute = () => c.caps().absoluteFocus;
  const focusMode = named(
    modeRow<boolean>(scope, {
      choices: [
        [true, "Auto"],
        [false, "Manual"],
      ],
      current: () => c.s().focusAuto,
      enabled: c.can,
      onPick: (v) => c.act("setFocusAuto", v),
      tint: (v) => (v ? tint.auto : tint.manual),
    }),
    "focus-mode",
  );
  const onePush = withOptions(
    scope,
    named(
      consoleButton(scope, { name: "1-Push AF", enabled: () => c.can(), onClick: () => c.act("onePushAf") }),
      "one-push-af",
    ),
    { shown: () => c.kind() !== "obsbotTailAir" },
  );
  const position = withOptions(
    scope,
    named(
      labeledSlider(scope, {
        name: "Focus Position",
        valueText: () => String(c.s().focusPosition),
        min: 0,
        max: 100,
        tint: tint.purple,
        value: () => c.s().focusPosition,
        enabled: manual,
        onChange: (v) => c.act("setFocusPosition", v),
        onGesture: c.gesture,
      }),
      "focus-slider",
    ),
    { shown: absolute },
  );
  const focusReadout = withOptions(
    scope,
    named(
      readout(scope, { text: () => c.s().focusLabel, name: "Focus" }),
      "focus-readout",
    ),
    { shown: () => !absolute() && c.s().focusLabel !== "" },
  );
  const distance = withOptions(
    scope,
    named(
      feedbackRow(scope, { name: "Distance", value: () => c.s().focusLabel || "—" }),
      "focus-distance",
    ),
    { shown: () => !absolute() },
  );
  const near = consoleButton(scope, { name: "Near", icon: "▾", enabled: () => manual(), onClick: () => c.act("stepFocus", false) });
  const far = consoleButton(scope, { name: "Far", icon: "▴", enabled: () => manual(), onClick: () => c.act("stepFocus", true) });
  const group = makeColumn("focus-group", [
    sectionCaption("Focus"),
    makeRow("mode-row", [focusMode, onePush]),
    position,
    focusReadout,
    distance,
    makeRow("mode-row", [named(near, "focus-near"), named(far, "focus-far")]),
    spacer(),
  ]);
  return named(blank(scope, group, () => c.caps().imaging), "focus-group");
}

export function buildMain(c: StripContext, pane: HTMLElement): void {
  pane.append(buildExposureGroup(c), buildWhiteBalanceGroup(c), buildFocusGroup(c));
}

function plainSlider(
  c: StripContext,
  caption: string | (() => string),
  field: "brightness" | "contrast" | "saturation" | "sharpness" | "hue",
  type: NumberAction,
  t: string,
  range: () => { min: number; max: number } = () => ({ min: 0, max: 100 }),
): HTMLElement {
  return labeledSlider(c.scope, {
    name: caption,
    valueText: () => String(c.s()[field]),
    min: () => range().min,
    max: () => range().max,
    tint: t,
    value: () => c.s()[field],
    enabled: c.can,
    onChange: (v) => c.act(type, v),
    onGesture: c.gesture,
  });
}

function imageStyleChoice(c: StripContext): HTMLElement {
  const { scope } = c;
  const caps = c.caps;
  const style = blank(
    scope,
    named(
      modeRow<number>(scope, {
        choices: [
          [0, "Std"],
          [1, "Out"],
          [2, "Pastel"],
          [3, "Custom"],
        ],
        current: () => c.s().imageStyle,
        enabled: c.can,
        onPick: (v) => c.act("setImageStyle", v),
      }),
      "image-style",
    ),
    () => caps().paintExtras,
  );
  return style;
}

// Brightness (pedestal on the cameras that have one), contrast, saturation or chroma,
// sharpness and hue.
function pictureSliders(c: StripContext): HTMLElement[] {
  const { scope } = c;
  const caps = c.caps;
  const bright = withOptions(
    scope,
    named(
      plainSlider(
        c,
        () => (caps().pedestal ? "Pedestal" : "Bright"),
        "brightness",
        "setBrightness",
        tint.accent,
        () => (caps().pedestal ? pedestalRange(c.index) : { min: 0, max: 100 }),
      ),
      "bright-slider",
    ),
    { shown: () => caps().paintExtras || caps().pedestal },
  );
  const contrast = blank(
    scope,
    named(plainSlider(c, "Contrast", "contrast", "setContrast", tint.accent), "contrast-slider"),
    () => caps().paintExtras,
  );
  const saturation = blank(
    scope,
    named(plainSlider(c, "Saturation", "saturation", "setSaturation", tint.purple), "saturation-slider"),
    () => caps().saturation,
  );
  const chroma = withOptions(
    scope,
    named(
      labeledSlider(scope, {
        name: "Chroma",
        valueText: () => `${c.s().saturation}%`,
        min: -99,
        max: 40,
        tint: tint.purple,
        value: () => c.s().saturation,
        enabled: c.can,
        onChange: (v) => c.act("setSaturation", v),
        onGesture: c.gesture,
      }),
      "chroma-slider",
    ),
    { shown: () => caps().chroma },
  );
  const sharpness = blank(
    scope,
    named(plainSlider(c, "Sharpness", "sharpness", "setSharpness", tint.purple), "sharpness-slider"),
    () => caps().paintExtras,
  );
  const hue = blank(
    scope,
    named(plainSlider(c, "Hue", "hue", "setHue", tint.amber), "hue-slider"),
    () => caps().saturationHue,
  );
  return [bright, contrast, saturation, chroma, sharpness, hue];
}

function zoomSlider(c: StripContext): HTMLElement {
  const { scope } = c;
  const caps = c.caps;
  const zoom = withOptions(
    scope,
    named(
      labeledSlider(scope, {
        name: "Zoom",
        valueText: () => `${c.s().zoomRatio.toFixed(2)}×`,
        min: 1000,
        max: 12000,
        tint: tint.teal,
        value: () => Math.round(c.s().zoomRatio * 1000),
        enabled: c.can,
        onChange: (v) => c.act("setZoom", v / 1000),
        onGesture: c.gesture,
      }),
      "zoom-slider",
    ),
    { shown: () => caps().absoluteZoom },
  );
  return zoom;
}

function orientationChoice(c: StripContext): HTMLElement {
  const { scope } = c;
  const caps = c.caps;
  const orientation = blank(
    scope,
    named(
      makeColumn("orientation-group", [
        sectionCaption("Orientation"),
        modeRow<number>(scope, {
          choices: [
            [0, "Landscape"],
            [1, "Portrait"],
          ],
          current: () => c.s().orientation,
          enabled: c.can,
          onPick: (v) => c.act("setOrientation", v),
        }),
      ]),
      "orientation",
    ),
    () => caps().paintExtras,
  );
  return orientation;
}

export function buildPaint(c: StripContext, pane: HTMLElement): void {
  pane.append(
    makeColumn("image-style-group", [
      sectionCaption("Image Style"),
      imageStyleChoice(c),
      divider(),
      ...pictureSliders(c),
      spacer(),
    ]),
    makeColumn("zoom-orientation-group", [divider(), zoomSlider(c), orientationChoice(c), spacer()]),
  );
}

// Fader column ---------------------------------------------------------------------------

export interface FaderHost {
  faderMode: "iso" | "iris";
  render(): void;
}

export function faderShowsIris(c: StripContext, mode: "iso" | "iris"): boolean {
  const caps = c.caps();
  return caps.iris && (!caps.absoluteExposure || mode === "iris");
}

export function irisPosition(c: StripContext, v: number): number {
  const { min, max } = irisRange(c.index);
  const p = max > min ? (v - min) / (max - min) : 0;
  return irisInverted(c.index) ? 1 - p : p;
}

export function irisAt(c: StripContext, p: number): number {
  const { min, max } = irisRange(c.index);
  let q = Math.min(1, Math.max(0, p));
  if (irisInverted(c.index)) q = 1 - q;
  return Math.round(min + q * (max - min));
}

export function buildFader(c: StripContext, host: FaderHost): HTMLElement {
  const { scope } = c;
  const iris = () => faderShowsIris(c, host.faderMode);
  const manual = () => c.can() && !c.s().exposureAuto;
  const inverted = () => irisInverted(c.index);
  const switchRow = blank(
    scope,
    named(
      modeRow<"iso" | "iris">(scope, {
        choices: [
          ["iso", "ISO"],
          ["iris", "IRIS"],
        ],
        current: () => host.faderMode,
        enabled: () => true,
        onPick: (v) => {
          host.faderMode = v;
          host.render();
        },
      }),
      "fader-switch",
    ),
    () => c.caps().iris && c.caps().absoluteExposure,
  );
  const title = makeElement("div", "fader-title");
  const mode = makeElement("div", "fader-mode");
  scope.push(() => {
    setText(title, iris() ? "IRIS" : "ISO");
    title.classList.toggle("auto", c.s().exposureAuto);
    const isManual = !c.s().exposureAuto;
    setText(mode, isManual ? "MANUAL" : "AUTO");
    mode.classList.toggle("manual", isManual);
  });
  const fader = named(
    verticalFader(scope, {
      tint: tint.teal,
      topLabel: () => (iris() ? String(inverted() ? irisRange(c.index).min : irisRange(c.index).max) : "6400"),
      bottomLabel: () => (iris() ? String(inverted() ? irisRange(c.index).max : irisRange(c.index).min) : "100"),
      position: () => (iris() ? irisPosition(c, c.s().iris) : positionFromIso(c.s().iso)),
      enabled: manual,
      preview: (p) => String(iris() ? irisAt(c, p) : isoFromPosition(p)),
      onChange: (p) => (iris() ? c.act("setIris", irisAt(c, p)) : c.act("setIso", isoFromPosition(p))),
      onGesture: c.gesture,
    }),
    "fader",
  );
  const value = readout(scope, {
    text: () => {
      const s = c.s();
      if (iris()) return String(s.iris);
      return s.iso > 0 ? String(s.iso) : "—";
    },
    fontSize: 13,
  });
  named(value, "fader-readout");
  const nudgeIris = (up: boolean) => {
    const { min, max } = irisRange(c.index);
    const step = irisStep(c.index) * (up !== inverted() ? 1 : -1);
    c.act("setIris", Math.min(max, Math.max(min, c.s().iris + step)));
  };
  const minus = iconButton(scope, { name: "−", enabled: manual, onClick: () => (iris() ? nudgeIris(false) : c.act("nudgeIso", false)) });
  const plus = iconButton(scope, { name: "+", enabled: manual, onClick: () => (iris() ? nudgeIris(true) : c.act("nudgeIso", true)) });
  return makeColumn("fader-column", [
    switchRow,
    title,
    mode,
    fader,
    value,
    makeRow("stepper-row", [named(minus, "fader-minus"), named(plus, "fader-plus")]),
  ]);
}
