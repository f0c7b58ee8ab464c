// The NDI view's rules without the page: layouts, the stage message, sizes, the meters'
// motion, the level store and the diagnostics lines.
import { PEAK_HOLD_MS, type LevelReading } from "./meters";
import type { ChannelConfig, NdiStatus } from "../backend/types";
export type { NdiStreamStatus, NdiStatus } from "../backend/types";

export const BIG_PICTURE_SLOT = 8;
export const LEVEL_KIND = 9;
export const ALIVE_PERIOD_MS = 2000;
export const DIAGNOSTICS_PERIOD_MS = 5000;
export const SELECTION_GRACE_MS = 3000;
export const SELECTION_RERENDER_MS = 3050;
export const STORAGE_FOCUS_PEAKING = "kelmar.focusPeaking";
export const SCALE_MARKS = [0, -6, -12, -24, -40, -60];

// The stored focus-peaking level: a number clamped to 0..3, anything else 0.
export function peakingFromStorage(text: string | null): number {
  if (text === null || text.trim() === "") return 0;
  const n = Number(text);
  if (!Number.isFinite(n)) return 0;
  return Math.min(3, Math.max(0, Math.trunc(n)));
}

export function layoutForMode(mode: string): 0 | 1 | 2 {
  if (mode === "ndiGrid1") return 1;
  if (mode === "ndiGrid2") return 2;
  return 0;
}

// The layout's enabled cameras, ascending.
export function layoutCameras(channels: ChannelConfig[], layout: number): number[] {
  const out: number[] = [];
  channels.forEach((c, i) => {
    const inLayout = layout === 1 ? i < 4 : layout === 2 ? i >= 4 && i < 8 : i < 8;
    if (inLayout && c.isEnabled) out.push(i);
  });
  return out;
}

// Column and row (1-based) of camera i in a 2×2 grid.
export function gridCell(i: number, layout: number): { column: number; row: number } {
  const first = layout === 2 ? 4 : 0;
  return { column: ((i - first) % 2) + 1, row: Math.floor((i - first) / 2) + 1 };
}

export interface StageMessage {
  title: string;
  detail: string;
}

// Why the big picture is missing, first rule that applies.
export function stageMessage(opts: {
  startError: string;
  layoutHasCameras: boolean;
  status: NdiStatus | null;
  host: string;
}): StageMessage {
  if (opts.startError) return { title: "NDI IS NOT AVAILABLE", detail: opts.startError };
  if (!opts.layoutHasCameras)
    return { title: "NO CAMERAS ARE ON", detail: "Switch a channel on in Settings and it appears here." };
  if (!opts.status) return { title: "LOOKING FOR NDI SOURCES…", detail: "" };
  const source = opts.status.streams?.[BIG_PICTURE_SLOT]?.source ?? "";
  if (source) return { title: "NO SIGNAL", detail: source };
  const host = opts.host.trim();
  if (host)
    return {
      title: "NO NDI SOURCE",
      detail: `Nothing on the network is at ${host}. Pick this camera's source in Settings.`,
    };
  return { title: "NO NDI SOURCE", detail: "Give this channel an address, or pick its NDI source in Settings." };
}

// The thumbnail width of the column beside the stage (layout 0).
export function columnThumbWidth(opts: {
  count: number;
  columnHeight: number;
  rackWidth: number;
  stripWidth: number;
}): number {
  const widest = Math.max(140, Math.floor((opts.rackWidth - opts.stripWidth - 8 - 16) * 0.34));
  const fitting = (((opts.columnHeight - 6 * (opts.count - 1)) / opts.count) * 16) / 9;
  return Math.round(Math.max(140, Math.min(fitting, widest)));
}

// One 16:9 cell of the 2×2 grid that fits the column.
export function gridCellSize(columnWidth: number, columnHeight: number): { width: number; height: number } {
  let width = (columnWidth - 6) / 2;
  let height = (columnHeight - 6) / 2;
  if ((width * 9) / 16 > height) width = (height * 16) / 9;
  else height = (width * 9) / 16;
  return { width: Math.floor(width), height: Math.floor(height) };
}

// The element at index min(count − 1, ⌊count × q⌋) of the sorted list; 0 when empty.
export function percentile(values: number[], q: number): number {
  if (values.length === 0) return 0;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * q))];
}

export function meterDiagnostics(levels: (LevelReading | null)[], now: number, selected: number): string {
  const parts: string[] = [];
  levels.forEach((r, i) => {
    if (r && now - r.at < 1500) parts.push(`${i + 1}:${Math.round(Math.max(r.peak[0], r.peak[1]) * 255)}`);
  });
  return `meters (camera:peak) ${parts.length ? parts.join(" ") : "none arriving"}; selected ${selected + 1}`;
}

// The timing line of one slot, or nothing with fewer than 5 draw gaps.
export function timingDiagnostics(slot: number, gaps: number[], decodes: number[]): string | null {
  if (gaps.length < 5) return null;
  const sum = gaps.reduce((a, b) => a + b, 0);
  const fps = sum > 0 ? (gaps.length * 1000) / sum : 0;
  const whole = (q: number) => Math.round(percentile(gaps, q));
  return (
    `timing stream ${slot}: ${fps.toFixed(1)} fps drawn, gap p50 ${whole(0.5)} ms, p95 ${whole(0.95)} ms, ` +
    `max ${Math.round(Math.max(...gaps))} ms; decode p50 ${percentile(decodes, 0.5).toFixed(1)} ms, ` +
    `p95 ${percentile(decodes, 0.95).toFixed(1)} ms`
  );
}

// One side of a meter: the shown rms, the held peak and when its hold ends.
export interface MeterSide {
  rms: number;
  peak: number;
  holdUntil: number;
}

export function newSide(): MeterSide {
  return { rms: 0, peak: 0, holdUntil: 0 };
}

// The stage meter: rms falls at 0.5 of the scale a second, the peak holds 1.2 s and then
// falls at 0.25 a second.
export function stepStageSide(side: MeterSide, rms: number, peak: number, now: number, step: number): void {
  side.rms = Math.max(rms, side.rms - 0.5 * step);
  if (peak >= side.peak) {
    side.peak = peak;
    side.holdUntil = now + PEAK_HOLD_MS;
  } else if (now >= side.holdUntil) {
    side.peak = Math.max(peak, side.peak - 0.25 * step);
  }
}
