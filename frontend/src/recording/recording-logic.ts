// NDI recording on the page, the parts without the DOM: the settings and status records,
// the formats, the text formats of the recording figures, and the texts and classes that
// the Recording Settings page and the NDI view derive from them.
import type { RecordFormat, RecordingConfig, RecordingStatus } from "../backend/types";
export type { RecordFormat, RecordingConfig, RecorderChannelStatus, RecordingStatus } from "../backend/types";

export const recordFormats: { value: RecordFormat; label: string }[] = [
  { value: "ndiPassthrough", label: "NDI pass-through (.mov, lossless)" },
  { value: "proResProxy", label: "ProRes 422 Proxy" },
  { value: "proResLT", label: "ProRes 422 LT" },
  { value: "proRes422", label: "ProRes 422" },
  { value: "proResHQ", label: "ProRes 422 HQ" },
  { value: "proRes4444", label: "ProRes 4444" },
  { value: "h264", label: "H.264 (MP4)" },
  { value: "h265", label: "H.265 (MP4)" },
];

export const recordFrameRates = [25, 30, 50, 60];

const two = (n: number) => String(n).padStart(2, "0");

// Seconds as HH:MM:SS; hours grow past two digits.
export function formatElapsed(s: number): string {
  const whole = Math.max(0, Math.floor(s));
  return `${two(Math.floor(whole / 3600))}:${two(Math.floor(whole / 60) % 60)}:${two(whole % 60)}`;
}

// Decimal gigabytes, whole from 100 GB up, else one decimal; "—" when unknown.
export function formatFreeSpace(bytes: number | null): string {
  if (bytes === null || bytes === undefined) return "—";
  const gb = bytes / 1e9;
  return gb >= 100 ? `${Math.round(gb)} GB` : `${gb.toFixed(1)} GB`;
}

// Whole decimal megabytes, or gigabytes with two decimals from 1000 MB up.
export function formatFileSize(bytes: number): string {
  const mb = bytes / 1e6;
  return mb >= 1000 ? `${(bytes / 1e9).toFixed(2)} GB` : `${Math.round(mb)} MB`;
}

// The "New file every" field: whole minutes (halves upwards), not-a-number as 0, 0..1440.
export function parseSplitMinutes(text: string): number {
  const n = Number(text.trim() === "" ? "0" : text);
  if (!Number.isFinite(n)) return 0;
  return Math.min(1440, Math.max(0, Math.floor(n + 0.5)));
}

export function splitHint(minutes: number): string {
  if (minutes === 0) return "0 = one continuous file per camera, no splitting.";
  return `A new file starts every ${minutes} minute${minutes === 1 ? "" : "s"}, named “part 2”, “part 3”…`;
}

export function formatHint(format: RecordFormat): string {
  return format === "ndiPassthrough"
    ? "the camera's own frames, untouched — no re-encode. .mov (SpeedHQ), plays in VLC and ffmpeg, not in QuickTime"
    : "ProRes is .mov, H.264 and H.265 are .mp4 — encoded again from the camera's picture";
}

export function rateHint(format: RecordFormat): string {
  return format === "ndiPassthrough"
    ? "the file follows the camera's own rate"
    : "every file is written at this rate, whatever the camera sends";
}

// The format choice is offered when the back end can record more than pass-through.
export function offersFormatChoice(available: RecordFormat[]): boolean {
  return available.some((f) => f !== "ndiPassthrough");
}

// The formats the select lists: those the back end can record, in menu order, and the
// current one even when it cannot, so the select never shows a format that is not set;
// that one is listed as not available, so it cannot be chosen again once left.
export function formatChoices(available: RecordFormat[], current: RecordFormat) {
  return recordFormats
    .filter((f) => available.includes(f.value) || f.value === current)
    .map((f) => ({ ...f, available: available.includes(f.value) }));
}

export function introText(choice: boolean): string {
  return (
    "Each camera with a red dot on its thumbnail is recorded to its own file, picture and the audio embedded in " +
    (choice
      ? "its NDI stream — as the camera sent it (NDI pass-through, lossless), or encoded as ProRes, H.264 or H.265. Roll them together with the NDI REC button."
      : "its NDI stream, written exactly as the camera sent them. Roll them together with the NDI REC button.")
  );
}

export const NO_CAMERA_ARMED = "No camera is armed. Click the red dot on a thumbnail in the NDI layout.";

const WARN_STATES = new Set(["error", "no signal", "no source"]);

// The status list of the Recording Settings page: one line per armed camera.
export function statusLines(status: RecordingStatus): { text: string; warn: boolean }[] {
  const lines: { text: string; warn: boolean }[] = [];
  status.channels.forEach((c, i) => {
    if (!c.armed) return;
    const parts = status.recording
      ? [
          c.state,
          c.file,
          formatFileSize(c.bytes),
          c.audio ? "audio" : "no audio",
          c.dropped > 0 ? `${c.dropped} dropped` : "",
        ].filter((p) => p !== "")
      : ["armed"];
    lines.push({ text: `${two(i + 1)}  ${parts.join(" · ")}`, warn: WARN_STATES.has(c.state) });
  });
  return lines.length > 0 ? lines : [{ text: NO_CAMERA_ARMED, warn: false }];
}

// The Recording Settings window's status list. While its red bar shows a refusal, the list
// does not say again that no camera is armed: a start checks that first, so the refusal
// already says it when it holds.
export function settingsStatusLines(status: RecordingStatus, message: string): { text: string; warn: boolean }[] {
  const lines = statusLines(status);
  const noneArmed = lines.length === 1 && lines[0].text === NO_CAMERA_ARMED;
  return noneArmed && message !== "" ? [] : lines;
}

// Said wherever recording is set up or started while NDI cannot be used on this computer
// (no runtime installed, or it would not start); the back end's reason follows it, and
// says what to install.
export const NDI_MISSING = "NDI is not available on this computer, so nothing can be recorded.";

// The free-space line of folder `slot`.
export function freeLine(slot: "A" | "B", config: RecordingConfig, status: RecordingStatus): string {
  const folder = slot === "A" ? config.folderA : config.folderB;
  if (folder === "") return "";
  const free = formatFreeSpace(slot === "A" ? status.freeA : status.freeB);
  return `${free} free${status.recording && status.activeSlot === slot ? " · writing here" : ""}`;
}

// The NDI view's recording note: the message, else the status error, else while
// recording the running figures, else that NDI is missing when it is (`ndiProblem`, the
// reason NDI cannot be used); empty when there is nothing to say.
export function recordingNote(message: string, status: RecordingStatus, ndiProblem = ""): { text: string; error: boolean } {
  const error = message || status.error;
  if (error) return { text: error, error: true };
  if (!status.recording) return ndiProblem ? { text: NDI_MISSING, error: true } : { text: "", error: false };
  const n = status.channels.filter((c) => c.armed).length;
  const free = status.activeSlot === "B" ? status.freeB : status.freeA;
  return {
    text:
      `● REC ${formatElapsed(status.elapsedSecs)}   ${n} camera${n === 1 ? "" : "s"}   ` +
      `folder ${status.activeSlot}: ${formatFreeSpace(free)} free`,
    error: false,
  };
}

// One thumbnail's recording dot: its classes and tooltip.
export function recordingDot(
  index: number,
  config: RecordingConfig,
  status: RecordingStatus,
): { armed: boolean; rolling: boolean; warn: boolean; locked: boolean; title: string } {
  const armed = config.armed[index] === true;
  const recording = status.recording;
  const state = status.channels[index]?.state;
  const n = index + 1;
  let title: string;
  if (recording) title = armed ? `Recording camera ${n}: ${state ?? "…"}` : `Camera ${n} is not armed`;
  else title = armed ? `Camera ${n} is armed for NDI recording — click to disarm` : `Arm camera ${n} for NDI recording`;
  return {
    armed,
    rolling: recording && armed,
    warn: recording && armed && state !== undefined && state !== "recording",
    locked: recording,
    title,
  };
}

export function recButtonLabel(status: RecordingStatus): string {
  return status.recording ? `■ REC ${formatElapsed(status.elapsedSecs)}` : "● NDI REC";
}

export function startStopLabel(status: RecordingStatus): string {
  return status.recording ? `■ STOP  ${formatElapsed(status.elapsedSecs)}` : "● START NDI RECORDING";
}
