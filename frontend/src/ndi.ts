// The NDI view: the big picture of the selected camera beside a column of thumbnails, or a
// 2×2 grid of thumbnails. The strips' audio meters and the level store are in meters.ts.
// Pictures and levels come on one
// binary page channel handed to `ndi_start`; the page decodes every picture itself and
// keeps only the newest undecoded picture of each slot, so a slow decode never queues.
import "./ndi.css";
import { invoke, listen, openPageChannel, type PageChannel } from "./backend";
import { pad2 } from "./capabilities";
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
  type MeterSide,
  type NdiStatus,
} from "./ndi-logic";
import { METER_SILENCE_MS, levelStore, storeLevelMessage, type LevelReading } from "./meters";
import { buildNdiRecordingControls } from "./ndi-recording";
import { setData, setHidden } from "./strip-kit";
import { CHANNEL_COUNT, readStored, store, tallyOf, writeStored } from "./state";
import { makeElement, setText } from "./widgets";
import { selectChannel } from "./wiring";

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

// The view's buttons wear the control kit's console look (tinted red when lit).
function toolButton(label: string, tooltip: string, onClick: () => void): HTMLButtonElement {
  const b = makeElement("button", "console compact ndi-tool", label);
  b.type = "button";
  b.title = tooltip;
  b.addEventListener("click", onClick);
  return b;
}

export function buildNdiView(): NdiView {
  // Stage.
  const bigCanvas = makeElement("canvas", "ndi-canvas ndi-big");
  const stageTally = makeElement("div", "ndi-tally");
  const chip = makeElement("div", "ndi-chip");
  const messageTitle = makeElement("div", "ndi-message-title");
  const messageDetail = makeElement("div", "ndi-message-detail");
  const message = makeElement("div", "ndi-message");
  message.append(messageTitle, messageDetail);
  const peakingButton = toolButton("FOCUS PEAKING", "Paint the sharp edges red, to focus by eye", () =>
    setPeaking(peaking > 0 ? 0 : 2),
  );
  const levelGroup = makeElement("div", "ndi-tool-levels");
  const levelButtons = [1, 2, 3].map((level) =>
    toolButton(PEAKING_LABELS[level], `Focus peaking sensitivity: ${PEAKING_LABELS[level].toLowerCase()}`, () =>
      setPeaking(level),
    ),
  );
  levelGroup.append(...levelButtons);
  const recording = buildNdiRecordingControls(CHANNEL_COUNT);
  const tools = makeElement("div", "ndi-tools");
  tools.append(...recording.stageButtons, peakingButton, levelGroup);

  const vuLabel = makeElement("div", "ndi-vu-label", "AUDIO");
  const vuScale = makeElement("div", "ndi-vu-scale");
  for (const db of SCALE_MARKS) {
    const mark = makeElement("span", "", String(db));
    mark.style.bottom = `${((db + 60) / 60) * 100}%`;
    vuScale.append(mark);
  }
  const vuBars = [0, 1].map(() => {
    const bar = makeElement("div", "ndi-vu-bar");
    const fill = makeElement("div", "ndi-vu-fill");
    const hold = makeElement("div", "ndi-vu-hold");
    bar.append(fill, hold);
    return { bar, fill, hold };
  });
  const vuBody = makeElement("div", "ndi-vu-body");
  vuBody.append(vuScale, ...vuBars.map((b) => b.bar));
  const vu = makeElement("div", "ndi-vu");
  vu.append(vuLabel, vuBody);
  const stageBadge = makeElement("div", "ndi-tally-badge");
  const legal = makeElement("div", "ndi-legal", "NDI® is a registered trademark of Vizrt NDI AB");
  const stage = makeElement("div", "ndi-stage");
  stage.append(bigCanvas, stageTally, chip, recording.stageNote, message, tools, vu, stageBadge, legal);

  // Thumbnails.
  const thumbs = makeElement("div", "ndi-thumbs");
  const thumbParts = Array.from({ length: CHANNEL_COUNT }, (_, i) => {
    const button = makeElement("button", "ndi-thumb");
    button.type = "button";
    button.title = `Select camera ${i + 1}`;
    button.dataset.camera = String(i);
    const canvas = makeElement("canvas", "ndi-canvas");
    const tally = makeElement("span", "ndi-tally");
    const num = makeElement("span", "ndi-num", String(i + 1));
    const name = makeElement("span", "ndi-name");
    const badge = makeElement("span", "ndi-tally-badge");
    button.append(canvas, tally, num, name, badge, recording.dots[i]);
    button.addEventListener("click", () => void selectChannel(i));
    thumbs.append(button);
    return { button, canvas, name, badge };
  });
  const gridBar = makeElement("div", "ndi-gridbar");
  gridBar.append(...recording.gridParts);
  thumbs.append(gridBar);
  const canvases = [...thumbParts.map((t) => t.canvas), bigCanvas];

  // View state.
  let running = false;
  let startError = "";
  let ndiStatus: NdiStatus | null = null;
  let peaking = peakingFromStorage(readStored(STORAGE_FOCUS_PEAKING));
  let lastLayoutSent: number | null = null;
  let lastSelected: number | null = null;
  const graceUntil = new Array(CHANNEL_COUNT).fill(0);
  let graceTimer: ReturnType<typeof setTimeout> | null = null;
  let channel: PageChannel | null = null;
  let aliveTimer: ReturnType<typeof setInterval> | null = null;
  let diagnosticsTimer: ReturnType<typeof setInterval> | null = null;
  let unlistenStatus: (() => void) | null = null;
  let startCount = 0;
  const pending: (Uint8Array | null)[] = new Array(9).fill(null);
  const decoding: boolean[] = new Array(9).fill(false);
  const timing = new Map<number, { gaps: number[]; decodes: number[]; lastDraw: number | null }>([
    [BIG_PICTURE_SLOT, { gaps: [], decodes: [], lastDraw: null }],
    [0, { gaps: [], decodes: [], lastDraw: null }],
  ]);
  // Stage meter.
  let stageReading: LevelReading | null = null;
  const stageSides: MeterSide[] = [newSide(), newSide()];
  let lastFrame: number | null = null;
  let meterFrame: number | null = null;

  function setPeaking(level: number): void {
    peaking = level;
    writeStored(STORAGE_FOCUS_PEAKING, String(level));
    invoke("ndi_set_peaking", { level }).catch(() => {});
    refreshTools();
  }

  function refreshTools(): void {
    peakingButton.classList.toggle("active", peaking > 0);
    setHidden(levelGroup, peaking === 0);
    levelButtons.forEach((b, i) => b.classList.toggle("active", peaking === i + 1));
  }

  function receive(raw: unknown): void {
    // The channel of a stopped view may still hand over what was on its way.
    if (!running) return;
    const { bytes, kind } = toBytes(raw);
    if (bytes.length < 2) return;
    if (bytes[0] === LEVEL_KIND) {
      if (!storeLevelMessage(bytes)) return;
      logOnce(
        "levels",
        `first audio levels: camera ${bytes[1] + 1}, ${bytes[2]} channel(s), peak ${bytes[3]}/${bytes[4]}, ` +
          `average ${bytes[5]}/${bytes[6]} (of 255, 255 = 0 dBFS)`,
      );
      if (bytes[1] === store.selected) stageReading = levelStore[bytes[1]];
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
        const began = now();
        const start = startCount;
        try {
          const picture = await createImageBitmap(new Blob([bytes.subarray(1) as Uint8Array<ArrayBuffer>], { type: "image/jpeg" }));
          // A picture decoded after the view stopped (or started again) is not drawn:
          // stop cleared the canvases.
          if (!running || start !== startCount) {
            picture.close();
            continue;
          }
          // Closing a picture zeroes its size: read it first.
          const { width, height } = picture;
          const canvas = canvases[slot];
          if (canvas.width !== width) canvas.width = width;
          if (canvas.height !== height) canvas.height = height;
          canvas.getContext("2d")?.drawImage(picture, 0, 0);
          picture.close();
          const drawn = now();
          const t = timing.get(slot);
          if (t && running) {
            t.decodes.push(drawn - began);
            if (t.lastDraw !== null) t.gaps.push(drawn - t.lastDraw);
            t.lastDraw = drawn;
          }
          logOnce(
            `drawn${slot}`,
            `first picture drawn for stream ${slot}: ${width}x${height}, canvas ` +
              `${canvas.clientWidth}x${canvas.clientHeight}`,
          );
        } catch (e) {
          logOnce(`fail${slot}`, `a frame for stream ${slot} did not decode: ${String(e)}`);
        }
      }
    } finally {
      decoding[slot] = false;
    }
  }

  function writeDiagnostics(): void {
    ndiLog(meterDiagnostics(levelStore, now(), store.selected));
    for (const slot of [BIG_PICTURE_SLOT, 0]) {
      const t = timing.get(slot)!;
      const line = timingDiagnostics(slot, t.gaps, t.decodes);
      if (!line) continue;
      ndiLog(line);
      t.gaps = [];
      t.decodes = [];
    }
  }

  function stageMeterFrame(): void {
    if (!running) return;
    const t = now();
    const step = lastFrame === null ? 0 : Math.min(0.2, (t - lastFrame) / 1000);
    lastFrame = t;
    const r = stageReading;
    const silent = !r || t - r.at > METER_SILENCE_MS;
    for (let side = 0; side < 2; side++) {
      stepStageSide(stageSides[side], silent ? 0 : r!.rms[side], silent ? 0 : r!.peak[side], t, step);
      const { fill, hold } = vuBars[side];
      fill.style.clipPath = `inset(${((1 - stageSides[side].rms) * 100).toFixed(2)}% 0 0 0)`;
      hold.style.bottom = `${(stageSides[side].peak * 100).toFixed(2)}%`;
      hold.hidden = stageSides[side].peak <= 0.004;
    }
    vuBars[1].bar.hidden = !silent && r!.channels === 1;
    setText(vuLabel, silent ? "NO AUDIO" : "AUDIO");
    vu.classList.toggle("silent", silent);
    meterFrame = requestAnimationFrame(stageMeterFrame);
  }

  function connected(slot: number): boolean {
    return startError === "" && ndiStatus?.streams?.[slot]?.connected === true;
  }

  function sizeThumbs(layout: number, count: number): void {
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
      for (const t of thumbParts) t.button.style.height = `${Math.round((width * 9) / 16)}px`;
    } else {
      if (thumbs.clientWidth === 0 || thumbs.clientHeight === 0) return;
      // The two rows of pictures fill what the grid bar's own row (and its gap) leaves.
      const bar = gridBar.hidden ? 0 : gridBar.offsetHeight + 6;
      const cell = gridCellSize(thumbs.clientWidth, thumbs.clientHeight - bar);
      thumbs.style.gridTemplateColumns = `repeat(2, ${cell.width}px)`;
      thumbs.style.gridTemplateRows = `repeat(2, ${cell.height}px) auto`;
      thumbs.style.flexBasis = "";
      for (const t of thumbParts) t.button.style.height = "";
    }
  }

  function render(): void {
    const t = now();
    const selected = store.selected;
    if (lastSelected !== null && selected !== lastSelected) {
      graceUntil[lastSelected] = t + SELECTION_GRACE_MS;
      graceUntil[selected] = t + SELECTION_GRACE_MS;
      if (graceTimer) clearTimeout(graceTimer);
      graceTimer = setTimeout(() => {
        graceTimer = null;
        render();
      }, SELECTION_RERENDER_MS);
    }
    lastSelected = selected;

    const layout = layoutForMode(String(store.desk.viewMode));
    if (layout !== lastLayoutSent) {
      lastLayoutSent = layout;
      invoke("ndi_set_layout", { layout }).catch(() => {});
    }
    const cameras = layoutCameras(store.desk.channels, layout);
    if (cameras.length > 0 && !cameras.includes(selected)) {
      const first = cameras[0];
      queueMicrotask(() => void selectChannel(first));
    }
    setHidden(thumbs, cameras.length === 0);
    thumbs.classList.toggle("grid", layout !== 0);
    setHidden(gridBar, layout === 0);

    thumbParts.forEach((part, i) => {
      const config = store.desk.channels[i];
      const shown = cameras.includes(i);
      setHidden(part.button, !shown);
      if (layout !== 0 && shown) {
        const cell = gridCell(i, layout);
        part.button.style.gridColumn = String(cell.column);
        part.button.style.gridRow = String(cell.row);
      } else {
        part.button.style.gridColumn = "";
        part.button.style.gridRow = "";
      }
      part.button.classList.toggle("selected", i === selected);
      part.button.classList.toggle("live", connected(i) || t < graceUntil[i]);
      const tally = tallyOf(i);
      part.button.classList.toggle("tally-program", tally === "program");
      part.button.classList.toggle("tally-preview", tally === "preview");
      setText(part.badge, tally === "program" ? "PGM" : tally === "preview" ? "PVW" : "");
      setText(part.name, config?.name ?? "");
    });
    sizeThumbs(layout, cameras.length);
    refreshTools();
    recording.refresh();

    const live = connected(BIG_PICTURE_SLOT);
    bigCanvas.classList.toggle("live", live);
    const tally = tallyOf(selected);
    stage.classList.toggle("tally-program", tally === "program");
    stage.classList.toggle("tally-preview", tally === "preview");
    setText(stageBadge, tally === "program" ? "PGM" : tally === "preview" ? "PVW" : "");
    setHidden(chip, !live);
    setHidden(vu, !live);
    setHidden(message, live);
    const config = store.desk.channels[selected];
    if (live) {
      const s = ndiStatus!.streams[BIG_PICTURE_SLOT];
      setText(
        chip,
        `${pad2(selected + 1)}  ${config?.name ?? ""}   ${s.source}   ${s.width}×${s.height}  ` +
          `camera ${s.fps} fps · shown ${s.shown} fps`,
      );
    } else {
      const m = stageMessage({
        startError,
        layoutHasCameras: cameras.length > 0,
        status: ndiStatus,
        host: config?.host ?? "",
      });
      setText(messageTitle, m.title);
      setText(messageDetail, m.detail);
    }
    setData(stage, "layout", String(layout));
  }

  async function start(): Promise<void> {
    if (running) return;
    running = true;
    const mine = ++startCount;
    startError = "";
    ndiStatus = null;
    lastLayoutSent = null;
    channel = openPageChannel(receive);
    aliveTimer = setInterval(() => invoke("ndi_alive").catch(() => {}), ALIVE_PERIOD_MS);
    diagnosticsTimer = setInterval(writeDiagnostics, DIAGNOSTICS_PERIOD_MS);
    lastFrame = null;
    meterFrame = requestAnimationFrame(stageMeterFrame);
    void listen("ndi-status", (payload) => {
      logOnce("status", "first status event received");
      ndiStatus = payload;
      render();
    }).then((off) => {
      if (mine === startCount && running) unlistenStatus = off;
      else off();
    });
    try {
      await invoke("ndi_start", { onFrame: channel.id });
      if (mine !== startCount) return;
      await invoke("ndi_set_peaking", { level: peaking });
    } catch (e) {
      if (mine !== startCount || !running) return;
      startError = typeof e === "string" ? e : String(e);
      render();
    }
  }

  function stop(): void {
    if (!running) return;
    running = false;
    ++startCount;
    if (aliveTimer) clearInterval(aliveTimer);
    if (diagnosticsTimer) clearInterval(diagnosticsTimer);
    if (meterFrame !== null) cancelAnimationFrame(meterFrame);
    aliveTimer = diagnosticsTimer = null;
    meterFrame = null;
    for (const t of timing.values()) {
      t.gaps = [];
      t.decodes = [];
      t.lastDraw = null;
    }
    unlistenStatus?.();
    unlistenStatus = null;
    invoke("ndi_stop").catch(() => {});
    channel?.close();
    channel = null;
    pending.fill(null);
    for (const c of canvases) c.getContext("2d")?.clearRect(0, 0, c.width, c.height);
    ndiStatus = null;
  }

  return {
    stage,
    thumbs,
    render,
    start: () => void start(),
    stop,
  };
}
