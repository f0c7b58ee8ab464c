// The AI, Setup and Data panes of a channel strip. The AI pane acts through camera actions;
// the Setup pane through the camera's audio and stream settings (one audio change in
// flight per camera, one stream change at a time); the Data pane only reads.
import { invoke } from "../backend/backend";
import { isConfigured, store, isNdiRecorded } from "../desk/state";
import { blank, named, tint, type StripContext } from "./strip-kit";
import type { AudioChange, NumberAction, StreamChange } from "../backend/types";
import {
  consoleButton,
  divider,
  feedbackRow,
  labeledSlider,
  makeColumn,
  makeElement,
  makeRow,
  modeRow,
  readout,
  sectionCaption,
  setText,
  withOptions,
} from "../kit/widgets";
import { errorText, queueAudioChange, sendStreamChange } from "../desk/wiring";

// AI pane ---------------------------------------------------------------------------------

// One row of choices that each send `type` with their value.
function aiChoices(
  c: StripContext,
  list: readonly (readonly [number, string])[],
  current: () => number,
  type: NumberAction,
): HTMLElement {
  return modeRow<number>(c.scope, { choices: list, current, enabled: c.can, onPick: (v) => c.act(type, v) });
}

// Tracking on and off, with Only Me where the camera has it.
function trackingRow(c: StripContext): HTMLElement {
  const { scope } = c;
  const caps = c.caps;
  const tracking = consoleButton(scope, {
    name: () => (c.s().aiTracking ? "Tracking" : "Track Off"),
    tint: tint.amber,
    active: () => c.s().aiTracking,
    enabled: () => c.can(),
    onClick: () => c.act("setAiTracking", !c.s().aiTracking),
  });
  const onlyMe = blank(
    scope,
    named(
      consoleButton(scope, {
        name: "Only Me",
        active: () => c.s().onlyMe,
        enabled: () => c.can(),
        onClick: () => c.act("setOnlyMe", !c.s().onlyMe),
      }),
      "only-me",
    ),
    () => caps().advancedAiTracking,
  );
  return named(makeRow("mode-row", [named(tracking, "ai-tracking"), onlyMe]), "ai-tracking-row");
}

function advancedTracking(c: StripContext): HTMLElement {
  const { scope } = c;
  const caps = c.caps;
  const choices = (list: readonly (readonly [number, string])[], current: () => number, type: NumberAction) =>
    aiChoices(c, list, current, type);
  const axis = (auto: boolean, speed: number) => (auto ? "AUTO" : `MAN ${speed}`);
  const advanced = blank(
    scope,
    named(
      makeColumn("ai-advanced", [
        sectionCaption("Subject"),
        choices(
          [
            [0, "Single"],
            [1, "Group"],
          ],
          () => c.s().trackMode,
          "setTrackMode",
        ),
        sectionCaption("Track Speed"),
        choices(
          [
            [0, "S-Lazy"],
            [1, "Lazy"],
            [2, "Slow"],
          ],
          () => c.s().trackSpeed,
          "setTrackSpeed",
        ),
        choices(
          [
            [3, "Fast"],
            [4, "Crazy"],
            [5, "Custom"],
          ],
          () => c.s().trackSpeed,
          "setTrackSpeed",
        ),
        makeRow("cells", [
          readout(scope, { text: () => axis(c.s().trackPanAuto, c.s().trackPanSpeed), name: "Pan", fontSize: 10 }),
          readout(scope, { text: () => axis(c.s().trackPitchAuto, c.s().trackPitchSpeed), name: "Tilt", fontSize: 10 }),
        ]),
        sectionCaption("Auto Framing"),
        choices(
          [
            [0, "Off"],
            [1, "Close"],
            [2, "½ Body"],
          ],
          () => c.s().autoZoom,
          "setAutoZoom",
        ),
        choices(
          [
            [3, "Knees"],
            [5, "Full"],
            [6, "Long"],
          ],
          () => c.s().autoZoom,
          "setAutoZoom",
        ),
      ]),
      "ai-advanced",
    ),
    () => caps().advancedAiTracking,
  );
  return advanced;
}

function tailAirTracking(c: StripContext): HTMLElement {
  const { scope } = c;
  const caps = c.caps;
  const choices = (list: readonly (readonly [number, string])[], current: () => number, type: NumberAction) =>
    aiChoices(c, list, current, type);
  const tailAir = withOptions(
    scope,
    named(
      makeColumn("ai-tail-air overlay", [
        sectionCaption("Subject"),
        choices(
          [
            [0, "Off"],
            [1, "Track"],
            [2, "Upper"],
            [3, "Close"],
          ],
          () => c.s().trackMode,
          "setTrackMode",
        ),
        sectionCaption("Speed"),
        choices(
          [
            [0, "Slow"],
            [1, "Standard"],
            [2, "Fast"],
          ],
          () => c.s().trackSpeed,
          "setTrackSpeed",
        ),
      ]),
      "ai-tail-air",
    ),
    { shown: () => caps().tailAirTracking },
  );
  return tailAir;
}

export function buildAI(c: StripContext, pane: HTMLElement): void {
  const { scope } = c;
  const has = () => c.caps().aiTracking;
  pane.append(
    withOptions(scope, sectionCaption("Tracking"), { shown: has }),
    withOptions(scope, trackingRow(c), { shown: has }),
    withOptions(scope, named(makeElement("div", "ai-none", "This camera has no AI tracking."), "ai-none"), { shown: () => !has() }),
    makeElement("div", "overlay-host"),
  );
  (pane.lastElementChild as HTMLElement).append(advancedTracking(c), tailAirTracking(c));
}

// Setup pane: camera audio ------------------------------------------------------------------

export function buildAudio(c: StripContext, pane: HTMLElement): void {
  const { scope, index } = c;
  const audio = () => store.audio[index] ?? null;
  const usable = () => audio() !== null && c.can();
  const change = (ch: AudioChange) => queueAudioChange(index, ch);

  const note = makeElement("div", "audio-note");
  scope.push(() => {
    setText(
      note,
      isConfigured(c.config())
        ? "This camera's audio settings are not answering."
        : "Give this channel the camera's address to control its audio.",
    );
  });
  withOptions(scope, named(note, "audio-note"), { shown: () => audio() === null });

  const input = named(
    modeRow<string>(scope, {
      choices: [
        ["micIn", "MIC"],
        ["LineIn", "LINE"],
      ],
      current: () => audio()?.source ?? "micIn",
      enabled: usable,
      onPick: (v) => change({ type: "source", source: v }),
      tint: () => tint.teal,
    }),
    "audio-input",
  );
  const volume = named(
    labeledSlider(scope, {
      name: "Volume",
      valueText: () => (audio() ? String(audio()!.volume) : "—"),
      min: 0,
      max: 100,
      step: 1,
      tint: tint.teal,
      value: () => audio()?.volume ?? 0,
      enabled: usable,
      onChange: (v) => change({ type: "volume", value: v }),
    }),
    "audio-volume",
  );
  const mute = named(
    consoleButton(scope, {
      name: "Mute",
      tint: tint.red,
      active: () => audio()?.mute === true,
      enabled: () => usable(),
      onClick: () => change({ type: "mute", on: !audio()?.mute }),
    }),
    "audio-mute",
  );
  const agc = named(
    consoleButton(scope, {
      name: "Auto gain",
      tint: tint.amber,
      active: () => audio()?.agc === true,
      enabled: () => usable(),
      onClick: () => change({ type: "agc", on: !audio()?.agc }),
    }),
    "audio-agc",
  );
  const noise = named(
    modeRow<string>(scope, {
      choices: [
        ["off", "OFF"],
        ["weak", "WEAK"],
        ["medium", "MED"],
        ["strong", "STRONG"],
      ],
      current: () => {
        const a = audio();
        return !a || !a.noiseReduction ? "off" : a.noiseLevel;
      },
      enabled: usable,
      onPick: (v) =>
        v === "off"
          ? change({ type: "noise", on: false, level: audio()?.noiseLevel || "weak" })
          : change({ type: "noise", on: true, level: v }),
      tint: () => tint.teal,
    }),
    "audio-noise",
  );
  pane.append(
    note,
    sectionCaption("Input"),
    input,
    divider(),
    volume,
    makeRow("mode-row", [mute, agc]),
    divider(),
    sectionCaption("Noise reduction"),
    noise,
  );
  buildOutput(c, pane);
}

// Setup pane: camera output and card recording ----------------------------------------------

// What the output controls share: the camera's stream reading, whether a change runs or
// NDI recording holds the output, and the one way to send a change.
function streamControl(c: StripContext) {
  const { index } = c;
  const stream = () => store.stream[index] ?? null;
  const busy = () => store.streamBusy[index] === true;
  const recorded = () => isNdiRecorded(index);
  return {
    stream,
    busy,
    recorded,
    settable: () => stream() !== null && c.can() && !busy() && !recorded(),
    send: (ch: StreamChange) => void sendStreamChange(index, ch),
    teal: () => tint.teal,
  };
}

const NDI_OUTPUT_HINT =
  "A size or rate change switches the output off for a few seconds. This is the NDI picture only — the camera's own recording has its own settings, below. 23.98 / 29.97 / 59.94 are not accepted by the camera from outside.";
const CARD_RECORDING_HINT =
  "Quality (HD or 4K), codec and bitrate are set on every Tail 2 together, so the files of a multi-camera take match; the frame rate stays each camera's own. Choosing a quality also sets the highest bitrate the camera takes for it. Files are MP4. H.265 is smaller or sharper at the same bitrate, but plays on fewer computers. Not while a camera is recording.";

// The NDI output, its picture size and frame rate, and the notes on what the camera sends
// and on a change that runs or failed.
function ndiOutputControls(c: StripContext): HTMLElement[] {
  const { scope, index } = c;
  const { stream, busy, recorded, settable, send, teal } = streamControl(c);
  const output = named(
    modeRow<string>(scope, {
      choices: [
        ["ndi", "NDI"],
        ["off", "OFF"],
        ["rtsp", "RTSP"],
        ["srt", "SRT"],
      ],
      current: () => stream()?.output ?? "off",
      enabled: settable,
      onPick: (v) => send({ type: "output", value: v }),
      tint: teal,
    }),
    "stream-output",
  );
  const size = named(
    modeRow<number>(scope, {
      choices: [
        [720, "720p"],
        [1080, "1080p"],
        [2160, "4K"],
      ],
      current: () => stream()?.height ?? 0,
      enabled: settable,
      onPick: (v) => send({ type: "height", value: v }),
      tint: teal,
    }),
    "stream-size",
  );
  const rate = named(
    modeRow<number>(scope, {
      choices: [
        [25, "25"],
        [30, "30"],
        [48, "48"],
        [50, "50"],
        [60, "60"],
      ],
      current: () => stream()?.fps ?? 0,
      enabled: settable,
      onPick: (v) => send({ type: "frameRate", value: v }),
      tint: teal,
    }),
    "stream-rate",
  );
  const sizeNote = makeElement("div", "audio-note");
  scope.push(() => {
    setText(sizeNote, `The camera is sending ${String(stream()?.resolution ?? "")}. Pick a size and rate below to change it.`);
  });
  withOptions(scope, named(sizeNote, "stream-size-note"), { shown: () => {
    const st = stream();
    return st !== null && (st.height === 0 || st.fps === 0);
  } });
  const status = makeElement("div", "audio-note");
  scope.push(() => {
    const error = store.streamError[index] ?? "";
    status.classList.toggle("error", !busy() && error !== "");
    if (busy()) setText(status, "Changing the camera's output… a few seconds.");
    else if (error) setText(status, error);
    else setText(status, "This camera is being recorded: its output cannot be changed until you stop.");
  });
  withOptions(scope, named(status, "stream-status"), { shown: () => busy() || (store.streamError[index] ?? "") !== "" || recorded() });

  return [
    sectionCaption("NDI output"),
    output,
    sectionCaption("Picture size"),
    size,
    sectionCaption("Frame rate"),
    rate,
    sizeNote,
    status,
    makeElement("div", "audio-hint", NDI_OUTPUT_HINT),
  ];
}

// The card recording's quality, codec and bitrate, set on every Tail 2 together.
function cardRecordingControls(c: StripContext): HTMLElement[] {
  const { scope } = c;
  const { stream, settable, send, teal } = streamControl(c);
  const quality = named(
    modeRow<number>(scope, {
      choices: [
        [1080, "HD"],
        [2160, "4K"],
      ],
      current: () => stream()?.recordHeight ?? 0,
      enabled: settable,
      onPick: (v) => send({ type: "recordQuality", height: v }),
      tint: teal,
    }),
    "record-quality",
  );
  const codec = named(
    modeRow<string>(scope, {
      choices: [
        ["h264", "H.264"],
        ["h265", "H.265"],
      ],
      current: () => stream()?.recordEncoder ?? "",
      enabled: settable,
      onPick: (v) => send({ type: "recordCodec", value: v }),
      tint: teal,
    }),
    "record-codec",
  );
  const bitrate = named(
    readout(scope, {
      name: "Bitrate",
      text: () => {
        const st = stream();
        const rate = st?.recordBitrate ?? 0;
        if (!st || !rate) return "—";
        const max = st.recordMaxBitrate ?? 0;
        return `${rate.toFixed(0)} of ${max ? max.toFixed(0) : "?"} Mbit/s`;
      },
      fontSize: 13,
    }),
    "record-bitrate",
  );
  const best = named(
    consoleButton(scope, {
      name: "Best bitrate",
      tint: tint.teal,
      title: "Set the highest bitrate the camera takes at this recording size, on every Tail 2",
      compact: false,
      active: () => {
        const max = stream()?.recordMaxBitrate ?? 0;
        return max > 0 && (stream()?.recordBitrate ?? 0) >= max;
      },
      enabled: () => settable(),
      onClick: () => send({ type: "recordBest" }),
    }),
    "record-best",
  );
  const matchAll = named(
    consoleButton(scope, {
      name: "Match all",
      title: "Give every Tail 2 this camera's recording size and its highest bitrate",
      compact: false,
      enabled: () => settable(),
      onClick: () => send({ type: "recordMatchAll" }),
    }),
    "record-match-all",
  );
  return [
    sectionCaption("SD card recording"),
    sectionCaption("Quality"),
    quality,
    sectionCaption("Codec"),
    codec,
    bitrate,
    makeRow("mode-row", [best, matchAll]),
    makeElement("div", "audio-hint", CARD_RECORDING_HINT),
  ];
}

function clipsButton(c: StripContext): HTMLElement {
  const { scope, index } = c;
  const clips = named(
    consoleButton(scope, {
      name: "Clips…",
      title: "Play back, copy, delete the camera's recordings, or format its card",
      compact: false,
      enabled: () => c.can(),
      onClick: () => {
        invoke("album_open", { index }).catch((e) => console.error("clips", errorText(e)));
      },
    }),
    "clips",
  );
  return clips;
}

export function buildOutput(c: StripContext, pane: HTMLElement): void {
  pane.append(
    divider(),
    ...ndiOutputControls(c),
    divider(),
    ...cardRecordingControls(c),
    divider(),
    sectionCaption("SD card"),
    clipsButton(c),
  );
}

// Data pane -------------------------------------------------------------------------------

export const feedbackQueries: readonly (readonly [string, string])[] = [
  ["ExposureMode", "Exposure"],
  ["Shutter", "Shutter"],
  ["Gain", "Gain"],
  ["ExposureCompensation", "Exp comp"],
  ["Backlight", "Backlight"],
  ["Flicker", "Flicker"],
  ["WhiteBalanceMode", "WB mode"],
  ["ColorTemperature", "Colour temp"],
  ["RedGain", "R gain"],
  ["BlueGain", "B gain"],
  ["FocusMode", "Focus mode"],
  ["FocusPosition", "Focus pos"],
  ["ImageStyle", "Style"],
  ["Brightness", "Bright"],
  ["Contrast", "Contrast"],
  ["Saturation", "Saturation"],
  ["Sharpness", "Sharpness"],
  ["Hue", "Hue"],
  ["ZoomPosition", "Zoom"],
  ["PanTiltPosition", "Pan/tilt"],
  ["Record", "Record"],
  ["Orientation", "Orientation"],
  ["AiTracking", "AI track"],
  ["TrackMode", "Track mode"],
  ["TrackSpeed", "Track speed"],
  ["AutoZoom", "Auto zoom"],
  ["OnlyMe", "Only me"],
];

function timeOfDay(ms: number): string {
  const d = new Date(ms);
  return Number.isNaN(d.getTime()) ? "—" : d.toLocaleTimeString();
}

export function buildData(c: StripContext, pane: HTMLElement): void {
  const { scope } = c;
  const diag = () => c.s().diagnostics;
  for (const [query, name] of feedbackQueries) {
    const row = feedbackRow(scope, { name, value: () => diag()?.feedback?.[query] ?? "—", unsupported: () => (diag()?.unsupported ?? []).includes(query) });
    row.dataset.query = query;
    pane.append(row);
  }
  const direct = () => {
    const v = c.s().supportsDirectShutter;
    return v === null || v === undefined ? "untested" : v ? "yes" : "stepped";
  };
  const rows: [string, () => string][] = [
    ["Gain raw", () => String(c.s().gainRaw)],
    ["ISO", () => c.s().gainLabel || String(c.s().gainRaw * 100)],
    ["ISO path", () => "OSC"],
    ["Direct shutter", direct],
    ["Replies", () => String(diag()?.repliesReceived ?? 0)],
    ["Failed", () => String(diag()?.requestsFailed ?? 0)],
    ["Late replies", () => String(diag()?.staleReplies ?? 0)],
    ["RTT", () => `${(diag()?.roundTripMs ?? 0).toFixed(1)} ms`],
    ["Last reply", () => (diag()?.lastReplyAt == null ? "—" : timeOfDay(diag()!.lastReplyAt!))],
  ];
  pane.append(divider());
  for (const [name, value] of rows) {
    const row = feedbackRow(scope, { name, value });
    row.dataset.row = name;
    pane.append(row);
  }
  const bytes = makeElement("div", "fb-bytes");
  const error = makeElement("div", "fb-error");
  scope.push(() => {
    setText(bytes, diag()?.lastReplyHex ?? "");
    setText(error, c.s().lastError ?? "");
  });
  const hasBytes = () => (diag()?.lastReplyHex ?? "") !== "";
  const hasError = () => (c.s().lastError ?? "") !== "";
  pane.append(
    withOptions(scope, sectionCaption("Last reply bytes"), { shown: hasBytes }),
    withOptions(scope, named(bytes, "last-reply-bytes"), { shown: hasBytes }),
    withOptions(scope, sectionCaption("Last error"), { shown: hasError }),
    withOptions(scope, named(error, "last-error"), { shown: hasError }),
  );
}
