// The Clips page's pure logic: the text forms of card and clip values, the camera
// addresses of thumbnails and clip files, the copy names, and the picking rules.
// Kept apart from the page's DOM so that it can be tested on its own.
import type { AlbumClip, AlbumInfo } from "../backend/types";
export type { AlbumClip, AlbumInfo } from "../backend/types";

const GIB = 1024 ** 3;
const MIB = 1024 ** 2;

export function formatCardSize(bytes: number): string {
  const gb = bytes / GIB;
  return `${bytes < 10 * GIB ? gb.toFixed(1) : Math.round(gb).toFixed(0)} GB`;
}

// Below a gigabyte whole megabytes, at least 1 for a file that holds anything: an empty
// file reads 0 MB, so that it does not pass for a clip with something in it.
export function formatClipSize(bytes: number): string {
  if (bytes >= GIB) return formatCardSize(bytes);
  if (!(bytes > 0)) return "0 MB";
  return `${Math.max(1, Math.round(bytes / MIB))} MB`;
}

const two = (n: number) => String(n).padStart(2, "0");

export function formatDuration(ms: number): string {
  const total = Math.round(ms / 1000);
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
}

// The player's time form: minutes (never folded into hours) and two-digit seconds.
export function formatPlayerTime(seconds: number): string {
  const whole = Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
  return `${Math.floor(whole / 60)}:${two(whole % 60)}`;
}

export function formatClipTime(started: number): string {
  if (!started) return "";
  return new Date(started * 1000).toLocaleString(undefined, {
    day: "numeric",
    month: "short",
    hour: "2-digit",
    minute: "2-digit",
  });
}

export function clipFileName(path: string): string {
  const parts = path.split("/");
  return parts[parts.length - 1];
}

export function formatClipFormat(clip: Pick<AlbumClip, "width" | "height" | "framerate" | "codec">): string {
  const lines = clip.height >= 2160 ? "4K" : `${clip.width && clip.height ? Math.min(clip.width, clip.height) : clip.height}p`;
  const rate = clip.framerate ? String(clip.framerate) : "";
  return `${lines}${rate} ${clip.codec}`.trim();
}

// A line of facts joined by " · ", leaving out the ones that are empty (a clip without a
// start time, a format the camera did not give).
export function metaLine(...parts: string[]): string {
  return parts.filter((p) => p !== "").join(" · ");
}

export function formatClipCount(n: number): string {
  return `${n} clip${n === 1 ? "" : "s"}`;
}

// A list row's third line, a tile's label line and the player's info line.
export function rowMeta(clip: AlbumClip): string {
  return metaLine(formatDuration(clip.durationMs), formatClipSize(clip.size), formatClipFormat(clip));
}

export function tileMeta(clip: AlbumClip): string {
  return metaLine(formatClipTime(clip.started), formatClipSize(clip.size));
}

export function playingLine(clip: AlbumClip, preview: boolean): string {
  return metaLine(
    clipFileName(clip.path),
    formatClipTime(clip.started),
    formatDuration(clip.durationMs),
    formatClipSize(downloadSize(clip, preview)),
  );
}

// The name a copy is sent with: the clip's local start time and the camera's name, or
// nothing (the back end then names the file) for a clip without a start time.
export function copyName(clip: Pick<AlbumClip, "started">, cameraName: string, preview: boolean): string | null {
  if (!clip.started) return null;
  const d = new Date(clip.started * 1000);
  const day = `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
  const time = `${two(d.getHours())}.${two(d.getMinutes())}.${two(d.getSeconds())}`;
  return `${day} ${time} ${cameraName}${preview ? " 720p" : ""}`;
}

// The back end's rule for a clip path: one folder and one file, each 1 to 64 of
// [A-Za-z0-9._-] and neither "." nor "..". Only such paths go into a camera address.
const CLIP_PART = /^[A-Za-z0-9._-]{1,64}$/;

export function isClipPath(path: unknown): path is string {
  if (typeof path !== "string") return false;
  const parts = path.split("/");
  return parts.length === 2 && parts.every((p) => CLIP_PART.test(p) && p !== "." && p !== "..");
}

// A path as it goes into a URL: each segment encoded as a URI component. Paths that pass
// the rule are plain already; encoding keeps any other text from changing what the URL
// points at.
function encodePath(path: string): string {
  return path.split("/").map(encodeURIComponent).join("/");
}

// The thumbnail's address, or null for a path that is not a clip path.
export function thumbnailUrl(host: string, path: string): string | null {
  if (!isClipPath(path)) return null;
  return `http://${host}/camera/album/thumbnail?path=${encodePath(path)}`;
}

// The clip file's address (full quality or the 720p copy), or null for a path that is not
// a clip path.
export function clipUrl(host: string, path: string, preview: boolean): string | null {
  if (!isClipPath(path)) return null;
  return `http://${host}/camera/album/SD/0/${preview ? "LRV/" : ""}${encodePath(path)}`;
}

export function downloadSize(clip: AlbumClip, preview: boolean): number {
  return preview && clip.previewSize ? clip.previewSize : clip.size;
}

// The held clips that are picked, in list order; a clip the camera listed twice counts once.
export function pickedClips(held: AlbumClip[], picked: ReadonlySet<string>): AlbumClip[] {
  const seen = new Set<string>();
  return held.filter((c) => {
    if (!picked.has(c.path) || seen.has(c.path)) return false;
    seen.add(c.path);
    return true;
  });
}

// The clips Download and Delete act on: the picked ones in list order, else the playing
// one, else none.
export function actingClips(held: AlbumClip[], picked: ReadonlySet<string>, playing: AlbumClip | null): AlbumClip[] {
  const chosen = pickedClips(held, picked);
  if (chosen.length) return chosen;
  return playing ? [playing] : [];
}

// Picks or unpicks a clip (a range from the anchor with Shift); answers the new set and
// anchor.
export function pickClip(
  held: AlbumClip[],
  picked: ReadonlySet<string>,
  anchor: string | null,
  clicked: string,
  shift: boolean,
): { picked: Set<string>; anchor: string } {
  const next = new Set(picked);
  const pick = !picked.has(clicked);
  const at = held.findIndex((c) => c.path === clicked);
  const from = shift && anchor !== null ? held.findIndex((c) => c.path === anchor) : -1;
  const paths =
    from >= 0 && at >= 0
      ? held.slice(Math.min(from, at), Math.max(from, at) + 1).map((c) => c.path)
      : [clicked];
  for (const p of paths) {
    if (pick) next.add(p);
    else next.delete(p);
  }
  return { picked: next, anchor: clicked };
}

// The status line while a copy runs: the busy text without its ellipsis and the share
// done.
export function progressText(busy: string, done: number, total: number): string {
  const base = busy.endsWith("…") ? busy.slice(0, -1) : busy;
  return total > 0 ? `${base} ${Math.round((done / total) * 100)}%` : base;
}

export function deleteQuestion(clips: AlbumClip[], cameraName: string): string {
  const size = formatClipSize(clips.reduce((sum, c) => sum + c.size, 0));
  const names = clips.slice(0, 6).map((c) => clipFileName(c.path));
  if (clips.length > 6) names.push(`…and ${clips.length - 6} more`);
  return `Delete ${formatClipCount(clips.length)} (${size}) from ${cameraName}'s SD card?\n\n${names.join("\n")}\n\nThis cannot be undone.`;
}

export function formatQuestion(info: AlbumInfo | null, cameraName: string): string {
  const clips = formatClipCount(info ? info.clipCount : 0);
  const used = info ? `, ${formatCardSize(info.totalBytes - info.freeBytes)} used` : "";
  return `Format ${cameraName}'s SD card?\n\nEverything on it will be erased — ${clips}${used}. This cannot be undone.`;
}

// The card line for the header; null keeps the last text (no card information).
export function cardLine(info: AlbumInfo | null, recording: boolean): string | null {
  if (!info) return null;
  if (!info.present) return "No SD card";
  let line = `${formatClipCount(info.clipCount)} · ${formatCardSize(info.freeBytes)} free of ${formatCardSize(info.totalBytes)}`;
  if (info.secondsLeft > 0) line += ` · ${formatDuration(info.secondsLeft * 1000)} of recording left`;
  if (recording) line += " · camera is recording";
  return line;
}
