// The NDI view: the big picture of the selected camera beside a column of thumbnails, or a
// 2×2 grid of thumbnails. The strips' audio meters and the level store are in meters.ts.
// Pictures and levels come on one
// binary page channel handed to `ndi_start`; the page decodes every picture itself and
// keeps only the newest undecoded picture of each slot, so a slow decode never queues.
import "./ndi.css";
import { invoke, listen, openPageChannel, type PageChannel } from "../backend/backend";
import {
  ALIVE_PERIOD_MS,
  BIG_PICTURE_SLOT,
  DIAGNOSTICS_PERIOD_MS,
  LEVEL_KIND,
  SCALE_MARKS,
  SELECTION_GRACE_MS,
  SELECTION_RERENDER_MS,
  STORAGE_FOCUS_PEAKING,
  columnThumbWidth,
  gridCell,
  gridCellSize,
  layoutCameras,
  layoutForMode,
  meterDiagnostics,
  newSide,
  peakingFromStorage,
  stageMessage,
  stepStageSide,
  timingDiagnostics,
  type NdiStatus,
} from "./ndi-logic";
import { METER_SILENCE_MS, levelStore, storeLevelMessage, type LevelReading } from "./meters";
import { buildNdiRecordingControls } from "../recording/ndi-recording";
import { CHANNEL_COUNT, readStored, store, tallyOf, writeStored } from "../desk/state";
import {
  appendAll,
  button,
  classFlags,
  makeElement,
  setData,
  setText,
  setTitle,
  textView,
  withOptions,
  type Updaters,
} from "../kit/widgets";
import { selectChannel } from "../desk/wiring";
import { pad2 } from "../kit/format";

export interface NdiView {
  stage: HTMLElement;
  thumbs: HTMLElement;
  render(): void;
  start(): void;
  stop(): void;
}

const PEAKING_LABELS = ["", "LOW", "MED", "HIGH"];

export { listenMeterLevels } from "./meters";

// Once-only log lines, per page load.
const loggedOnce = new Set<string>();
function logOnce(key: string, line: string): void {
  if (loggedOnce.has(key)) return;
  loggedOnce.add(key);
  ndiLog(line);
}
function ndiLog(line: string): void {
  invoke("ndi_log", { line }).catch(() => {});
}

function now(): number {
  return performance.now();
}

// The message as bytes, whatever form the channel handed it in.
function toBytes(message: unknown): { bytes: Uint8Array; kind: string } {
  if (message instanceof ArrayBuffer) return { bytes: new Uint8Array(message), kind: "ArrayBuffer" };
  const kind = Object.prototype.toString.call(message).slice(8, -1);
  if (ArrayBuffer.isView(message))
    return { bytes: new Uint8Array(message.buffer, message.byteOffset, message.byteLength), kind };
  if (Array.isArray(message)) return { bytes: Uint8Array.from(message as number[]), kind };
  return { bytes: new Uint8Array(0), kind };
}

// What every part of the view reads at a render, worked out once by `render`.
interface Frame {
  now: number;
  selected: number;
  layout: number;
  cameras: number[];
}

// The view's state, shared by its parts.
interface ViewState {
  running: boolean;
  // Counts the starts: work begun under an earlier start sees the count move on.
  startCount: number;
  startError: string;
  status: NdiStatus | null;
  peaking: number;
  // Until when each thumbnail stays live after a selection change.
  graceUntil: number[];
  frame: Frame;
}

function currentFrame(): Frame {
  const layout = layoutForMode(String(store.desk.viewMode));
  return { now: now(), selected: store.selected, layout, cameras: layoutCameras(store.desk.channels, layout) };
}

function connected(view: ViewState, slot: number): boolean {
  return view.startError === "" && view.status?.streams?.[slot]?.connected === true;
}

function tallyBadge(index: number): string {
  const tally = tallyOf(index);
  return tally === "program" ? "PGM" : tally === "preview" ? "PVW" : "";
}

function tallyFlags(index: () => number): Record<string, () => boolean> {
  return {
    "tally-program": () => tallyOf(index()) === "program",
    "tally-preview": () => tallyOf(index()) === "preview",
  };
}

// Focus peaking: the switch and, while it is on, its three sensitivities. A press shows
// at once, without waiting for the next render.
function peakingTools(scope: Updaters, view: ViewState): HTMLElement[] {
  const tools: Updaters = [];
  const refresh = () => {
    for (const update of tools) update();
  };
  const setPeaking = (level: number) => {
    view.peaking = level;
    writeStored(STORAGE_FOCUS_PEAKING, String(level));
    invoke("ndi_set_peaking", { level }).catch(() => {});
    refresh();
  };
  // The view's buttons wear the control kit's console look (tinted red when lit).
  const toolButton = (name: string, title: string, active: () => boolean, onClick: () => void) =>
    button(tools, { className: "console compact ndi-tool", name, title, active, onClick });
  const peakingButton = toolButton(
    "FOCUS PEAKING",
    "Paint the sharp edges red, to focus by eye",
    () => view.peaking > 0,
    () => setPeaking(view.peaking > 0 ? 0 : 2),
  );
  const levelButtons = [1, 2, 3].map((level) =>
    toolButton(
      PEAKING_LABELS[level],
      `Focus peaking sensitivity: ${PEAKING_LABELS[level].toLowerCase()}`,
      () => view.peaking === level,
      () => setPeaking(level),
    ),
  );
  const levels = appendAll(makeElement("div", "ndi-tool-levels"), levelButtons);
  withOptions(tools, levels, { shown: () => view.peaking !== 0 });
  scope.push(refresh);
  return [peakingButton, levels];
}

interface StageMeter {
  vu: HTMLDivElement;
  // The selected camera's newest levels.
  hear(reading: LevelReading | null): void;
  start(): void;
  stop(): void;
}

// The stage's two-sided audio meter, moved on every animation frame while the view runs;
// shown while the big picture is live.
function stageMeter(scope: Updaters, view: ViewState, live: () => boolean): StageMeter {
  const label = makeElement("div", "ndi-vu-label", "AUDIO");
  const scale = makeElement("div", "ndi-vu-scale");
  for (const db of SCALE_MARKS) {
    const mark = makeElement("span", "", String(db));
    mark.style.bottom = `${((db + 60) / 60) * 100}%`;
    scale.append(mark);
  }
  const bars = [0, 1].map(() => {
    const fill = makeElement("div", "ndi-vu-fill");
    const hold = makeElement("div", "ndi-vu-hold");
    return { bar: appendAll(makeElement("div", "ndi-vu-bar"), [fill, hold]), fill, hold };
  });
  const body = appendAll(makeElement("div", "ndi-vu-body"), [scale, ...bars.map((b) => b.bar)]);
  const vu = withOptions(scope, appendAll(makeElement("div", "ndi-vu"), [label, body]), { shown: live });

  let reading: LevelReading | null = null;
  const sides = [newSide(), newSide()];
  let lastFrame: number | null = null;
  let meterFrame: number | null = null;
  const frame = () => {
    if (!view.running) return;
    const t = now();
    const step = lastFrame === null ? 0 : Math.min(0.2, (t - lastFrame) / 1000);
    lastFrame = t;
    const r = reading;
    const silent = !r || t - r.at > METER_SILENCE_MS;
    for (let side = 0; side < 2; side++) {
      stepStageSide(sides[side], silent ? 0 : r!.rms[side], silent ? 0 : r!.peak[side], t, step);
      const { fill, hold } = bars[side];
      fill.style.clipPath = `inset(${((1 - sides[side].rms) * 100).toFixed(2)}% 0 0 0)`;
      hold.style.bottom = `${(sides[side].peak * 100).toFixed(2)}%`;
      hold.hidden = sides[side].peak <= 0.004;
    }
    bars[1].bar.hidden = !silent && r!.channels === 1;
    setText(label, silent ? "NO AUDIO" : "AUDIO");
    vu.classList.toggle("silent", silent);
    meterFrame = requestAnimationFrame(frame);
  };
  return {
    vu,
    hear: (r) => {
      reading = r;
    },
    start() {
      lastFrame = null;
      meterFrame = requestAnimationFrame(frame);
    },
    stop() {
      if (meterFrame !== null) cancelAnimationFrame(meterFrame);
      meterFrame = null;
    },
  };
}

// How long the big picture's and the first thumbnail's pictures take to decode and how
// far apart they are drawn, for the diagnostics lines.
function slotTimings() {
  const timing = new Map<number, { gaps: number[]; decodes: number[]; lastDraw: number | null }>([
    [BIG_PICTURE_SLOT, { gaps: [], decodes: [], lastDraw: null }],
    [0, { gaps: [], decodes: [], lastDraw: null }],
  ]);
  return {
    drawn(slot: number, began: number, drawn: number): void {
      const t = timing.get(slot);
      if (!t) return;
      t.decodes.push(drawn - began);
      if (t.lastDraw !== null) t.gaps.push(drawn - t.lastDraw);
      t.lastDraw = drawn;
    },
    // Each slot's line since the last one, if it has one.
    lines(): string[] {
      const out: string[] = [];
      for (const slot of [BIG_PICTURE_SLOT, 0]) {
        const t = timing.get(slot)!;
        const line = timingDiagnostics(slot, t.gaps, t.decodes);
        if (!line) continue;
        out.push(line);
        t.gaps = [];
        t.decodes = [];
      }
      return out;
    },
    reset(): void {
      for (const t of timing.values()) {
        t.gaps = [];
        t.decodes = [];
        t.lastDraw = null;
      }
    },
  };
}

interface PictureFeed {
  receive(raw: unknown): void;
  writeDiagnostics(): void;
  // Forgets what is waiting and the timings, and clears the canvases.
  clear(): void;
}

// The channel's messages: levels go to the level store, pictures are decoded and drawn
// on their slot's canvas, keeping only the newest undecoded picture of each slot.
function pictureFeed(view: ViewState, canvases: HTMLCanvasElement[], meter: StageMeter): PictureFeed {
  const pending: (Uint8Array | null)[] = new Array(9).fill(null);
  const decoding: boolean[] = new Array(9).fill(false);
  const timing = slotTimings();

  function receive(raw: unknown): void {
    // The channel of a stopped view may still hand over what was on its way.
    if (!view.running) return;
    const { bytes, kind } = toBytes(raw);
    if (bytes.length < 2) return;
    if (bytes[0] === LEVEL_KIND) {
      if (!storeLevelMessage(bytes)) return;
      logOnce(
        "levels",
        `first audio levels: camera ${bytes[1] + 1}, ${bytes[2]} channel(s), peak ${bytes[3]}/${bytes[4]}, ` +
          `average ${bytes[5]}/${bytes[6]} (of 255, 255 = 0 dBFS)`,
      );
      if (bytes[1] === store.selected) meter.hear(levelStore[bytes[1]]);
      return;
    }
    const slot = bytes[0];
    logOnce(`frame${slot}`, `first frame for stream ${slot}: ${bytes.length} bytes (${kind})`);
    if (slot > BIG_PICTURE_SLOT) return;
    pending[slot] = bytes;
    if (!decoding[slot]) void decodeLoop(slot);
  }

  async function decodeLoop(slot: number): Promise<void> {
    decoding[slot] = true;
    try {
      while (pending[slot]) {
        const bytes = pending[slot]!;
        pending[slot] = null;
        await decodeAndDraw(slot, bytes);
      }
    } finally {
      decoding[slot] = false;
    }
  }

  async function decodeAndDraw(slot: number, bytes: Uint8Array): Promise<void> {
    const began = now();
    const start = view.startCount;
    try {
      const picture = await createImageBitmap(new Blob([bytes.subarray(1) as Uint8Array<ArrayBuffer>], { type: "image/jpeg" }));
      // A picture decoded after the view stopped (or started again) is not drawn: stop
      // cleared the canvases.
      if (!view.running || start !== view.startCount) {
        picture.close();
        return;
      }
      // Closing a picture zeroes its size: read it first.
      const { width, height } = picture;
      const canvas = canvases[slot];
      if (canvas.width !== width) canvas.width = width;
      if (canvas.height !== height) canvas.height = height;
      canvas.getContext("2d")?.drawImage(picture, 0, 0);
      picture.close();
      if (view.running) timing.drawn(slot, began, now());
      logOnce(
        `drawn${slot}`,
        `first picture drawn for stream ${slot}: ${width}x${height}, canvas ` +
          `${canvas.clientWidth}x${canvas.clientHeight}`,
      );
    } catch (e) {
      logOnce(`fail${slot}`, `a frame for stream ${slot} did not decode: ${String(e)}`);
    }
  }

  function writeDiagnostics(): void {
    ndiLog(meterDiagnostics(levelStore, now(), store.selected));
    for (const line of timing.lines()) ndiLog(line);
  }

  function clear(): void {
    timing.reset();
    pending.fill(null);
    for (const c of canvases) c.getContext("2d")?.clearRect(0, 0, c.width, c.height);
  }

  return { receive, writeDiagnostics, clear };
}

// What stands where the big picture is missing: why, and what to do.
function stageMessagePart(scope: Updaters, view: ViewState, live: () => boolean): HTMLDivElement {
  const title = makeElement("div", "ndi-message-title");
  const detail = makeElement("div", "ndi-message-detail");
  const message = withOptions(scope, appendAll(makeElement("div", "ndi-message"), [title, detail]), {
    shown: () => !live(),
  });
  scope.push(() => {
    if (live()) return;
    const m = stageMessage({
      startError: view.startError,
      layoutHasCameras: view.frame.cameras.length > 0,
      status: view.status,
      host: store.desk.channels[view.frame.selected]?.host ?? "",
    });
    setText(title, m.title);
    setText(detail, m.detail);
  });
  return message;
}

// The live big picture's camera, source, size and rates.
function stageChip(scope: Updaters, view: ViewState, live: () => boolean): HTMLDivElement {
  const chip = withOptions(scope, makeElement("div", "ndi-chip"), { shown: live });
  scope.push(() => {
    if (!live()) return;
    const selected = view.frame.selected;
    const s = view.status!.streams[BIG_PICTURE_SLOT];
    const text =
      `${pad2(selected + 1)}  ${store.desk.channels[selected]?.name ?? ""}   ${s.source}   ${s.width}×${s.height}  ` +
      `camera ${s.fps} fps · shown ${s.shown} fps`;
    // Cut short on a narrow stage: the whole line is the tooltip.
    setText(chip, text);
    setTitle(chip, text);
  });
  return chip;
}

// The big picture of the selected camera with its overlays and tools.
function stagePart(
  scope: Updaters,
  view: ViewState,
  parts: { canvas: HTMLCanvasElement; tools: HTMLElement; note: HTMLElement; vu: HTMLElement },
  live: () => boolean,
): HTMLDivElement {
  classFlags(scope, parts.canvas, { live });
  const selected = () => view.frame.selected;
  const stage = appendAll(makeElement("div", "ndi-stage"), [
    parts.canvas,
    makeElement("div", "ndi-tally"),
    stageChip(scope, view, live),
    parts.note,
    stageMessagePart(scope, view, live),
    parts.tools,
    parts.vu,
    textView(scope, "div", { className: "ndi-tally-badge", text: () => tallyBadge(selected()) }),
    makeElement("div", "ndi-legal", "NDI® is a registered trademark of Vizrt NDI AB"),
  ]);
  classFlags(scope, stage, tallyFlags(selected));
  scope.push(() => setData(stage, "layout", String(view.frame.layout)));
  return stage;
}

// One camera's thumbnail: a press selects the camera; its dot arms it for recording.
function thumbnail(
  scope: Updaters,
  view: ViewState,
  i: number,
  dot: HTMLElement,
): { button: HTMLButtonElement; canvas: HTMLCanvasElement } {
  const canvas = makeElement("canvas", "ndi-canvas");
  const shown = () => view.frame.cameras.includes(i);
  const thumb = button(scope, {
    className: "ndi-thumb",
    title: `Select camera ${i + 1}`,
    shown,
    onClick: () => void selectChannel(i),
  });
  thumb.dataset.camera = String(i);
  thumb.append(
    canvas,
    makeElement("span", "ndi-tally"),
    makeElement("span", "ndi-num", String(i + 1)),
    textView(scope, "span", { className: "ndi-name", text: () => store.desk.channels[i]?.name ?? "" }),
    textView(scope, "span", { className: "ndi-tally-badge", text: () => tallyBadge(i) }),
    dot,
  );
  scope.push(() => {
    const layout = view.frame.layout;
    const cell = layout !== 0 && shown() ? gridCell(i, layout) : null;
    thumb.style.gridColumn = cell ? String(cell.column) : "";
    thumb.style.gridRow = cell ? String(cell.row) : "";
  });
  classFlags(scope, thumb, {
    selected: () => i === view.frame.selected,
    live: () => connected(view, i) || view.frame.now < view.graceUntil[i],
    ...tallyFlags(() => i),
  });
  return { button: thumb, canvas };
}

// The thumbnails take the column's height (one column beside the stage) or the grid's
// two rows of two under the grid bar.
function sizeThumbs(thumbs: HTMLElement, gridBar: HTMLElement, buttons: HTMLElement[], layout: number, count: number): void {
  if (layout === 0) {
    const height = thumbs.clientHeight;
    if (count === 0 || height === 0 || !thumbs.parentElement) return;
    const rack = thumbs.parentElement;
    const strip = rack.querySelector<HTMLElement>(".strip");
    const width = columnThumbWidth({
      count,
      columnHeight: height,
      rackWidth: rack.clientWidth,
      stripWidth: strip ? strip.offsetWidth : 320,
    });
    thumbs.style.flexBasis = `${width}px`;
    thumbs.style.gridTemplateColumns = "";
    thumbs.style.gridTemplateRows = "";
    for (const b of buttons) b.style.height = `${Math.round((width * 9) / 16)}px`;
  } else {
    if (thumbs.clientWidth === 0 || thumbs.clientHeight === 0) return;
    // The two rows of pictures fill what the grid bar's own row (and its gap) leaves.
    const bar = gridBar.hidden ? 0 : gridBar.offsetHeight + 6;
    const cell = gridCellSize(thumbs.clientWidth, thumbs.clientHeight - bar);
    thumbs.style.gridTemplateColumns = `repeat(2, ${cell.width}px)`;
    thumbs.style.gridTemplateRows = `repeat(2, ${cell.height}px) auto`;
    thumbs.style.flexBasis = "";
    for (const b of buttons) b.style.height = "";
  }
}

interface Lifecycle {
  start(): Promise<void>;
  stop(): void;
}

// Starting opens the picture channel, the keep-alive and diagnostics timers, the meter's
// frames and the status events; stopping ends them all and clears the pictures.
function lifecycle(view: ViewState, feed: PictureFeed, meter: StageMeter, render: () => void, restart: () => void): Lifecycle {
  let channel: PageChannel | null = null;
  let aliveTimer: ReturnType<typeof setInterval> | null = null;
  let diagnosticsTimer: ReturnType<typeof setInterval> | null = null;
  let unlistenStatus: (() => void) | null = null;

  async function start(): Promise<void> {
    if (view.running) return;
    view.running = true;
    const mine = ++view.startCount;
    view.startError = "";
    view.status = null;
    restart();
    channel = openPageChannel(feed.receive);
    aliveTimer = setInterval(() => invoke("ndi_alive").catch(() => {}), ALIVE_PERIOD_MS);
    diagnosticsTimer = setInterval(feed.writeDiagnostics, DIAGNOSTICS_PERIOD_MS);
    meter.start();
    void listen("ndi-status", (payload) => {
      logOnce("status", "first status event received");
      view.status = payload;
      render();
    }).then((off) => {
      if (mine === view.startCount && view.running) unlistenStatus = off;
      else off();
    });
    try {
      await invoke("ndi_start", { onFrame: channel.id });
      if (mine !== view.startCount) return;
      await invoke("ndi_set_peaking", { level: view.peaking });
    } catch (e) {
      if (mine !== view.startCount || !view.running) return;
      view.startError = typeof e === "string" ? e : String(e);
      render();
    }
  }

  function stop(): void {
    if (!view.running) return;
    view.running = false;
    ++view.startCount;
    if (aliveTimer) clearInterval(aliveTimer);
    if (diagnosticsTimer) clearInterval(diagnosticsTimer);
    meter.stop();
    aliveTimer = diagnosticsTimer = null;
    unlistenStatus?.();
    unlistenStatus = null;
    invoke("ndi_stop").catch(() => {});
    channel?.close();
    channel = null;
    feed.clear();
    view.status = null;
  }

  return { start, stop };
}

export function buildNdiView(): NdiView {
  const view: ViewState = {
    running: false,
    startCount: 0,
    startError: "",
    status: null,
    peaking: peakingFromStorage(readStored(STORAGE_FOCUS_PEAKING)),
    graceUntil: new Array(CHANNEL_COUNT).fill(0),
    frame: currentFrame(),
  };
  const scope: Updaters = [];
  const live = () => connected(view, BIG_PICTURE_SLOT);
  // A view that could not start NDI says so at its recording controls too.
  const recording = buildNdiRecordingControls(CHANNEL_COUNT, () => view.startError);

  const bigCanvas = makeElement("canvas", "ndi-canvas ndi-big");
  const tools = appendAll(makeElement("div", "ndi-tools"), [...recording.stageButtons, ...peakingTools(scope, view)]);
  const meter = stageMeter(scope, view, live);
  const stage = stagePart(scope, view, { canvas: bigCanvas, tools, note: recording.stageNote, vu: meter.vu }, live);

  const thumbParts = Array.from({ length: CHANNEL_COUNT }, (_, i) => thumbnail(scope, view, i, recording.dots[i]));
  const gridBar = withOptions(scope, appendAll(makeElement("div", "ndi-gridbar"), recording.gridParts), {
    shown: () => view.frame.layout !== 0,
  });
  const thumbs = appendAll(makeElement("div", "ndi-thumbs"), [...thumbParts.map((t) => t.button), gridBar]);
  withOptions(scope, thumbs, { shown: () => view.frame.cameras.length > 0 });
  classFlags(scope, thumbs, { grid: () => view.frame.layout !== 0 });
  const feed = pictureFeed(view, [...thumbParts.map((t) => t.canvas), bigCanvas], meter);

  let lastLayoutSent: number | null = null;
  let lastSelected: number | null = null;
  let graceTimer: ReturnType<typeof setTimeout> | null = null;

  // Both thumbnails of a selection change stay live a while: the streams take a moment
  // to follow.
  function noteSelection(t: number, selected: number): void {
    if (lastSelected !== null && selected !== lastSelected) {
      view.graceUntil[lastSelected] = t + SELECTION_GRACE_MS;
      view.graceUntil[selected] = t + SELECTION_GRACE_MS;
      if (graceTimer) clearTimeout(graceTimer);
      graceTimer = setTimeout(() => {
        graceTimer = null;
        render();
      }, SELECTION_RERENDER_MS);
    }
    lastSelected = selected;
  }

  function render(): void {
    const frame = currentFrame();
    noteSelection(frame.now, frame.selected);
    if (frame.layout !== lastLayoutSent) {
      lastLayoutSent = frame.layout;
      invoke("ndi_set_layout", { layout: frame.layout }).catch(() => {});
    }
    if (frame.cameras.length > 0 && !frame.cameras.includes(frame.selected)) {
      const first = frame.cameras[0];
      queueMicrotask(() => void selectChannel(first));
    }
    view.frame = frame;
    for (const update of scope) update();
    sizeThumbs(thumbs, gridBar, thumbParts.map((t) => t.button), frame.layout, frame.cameras.length);
    recording.refresh();
  }

  const { start, stop } = lifecycle(view, feed, meter, render, () => {
    lastLayoutSent = null;
  });
  return { stage, thumbs, render, start: () => void start(), stop };
}
