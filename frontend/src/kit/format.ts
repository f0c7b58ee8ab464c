// Small formatters the page's views share: pure functions of their arguments.
import type { CameraState } from "../backend/types";

// Two digits: 01, 07, 12.
export function pad2(n: number): string {
  return String(n).padStart(2, "0");
}

// Seconds of a running take: 0:07, 59:59, 1:02:03.
export function formatTake(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = String(s % 60).padStart(2, "0");
  if (h > 0) return `${h}:${String(m).padStart(2, "0")}:${sec}`;
  return `${m}:${sec}`;
}

// When a camera state was stored: the time today, else the day and the time.
export function formatTakenAt(state: CameraState, now: Date = new Date()): string {
  const when = new Date(state.takenAt);
  if (Number.isNaN(when.getTime())) return state.takenAt;
  const time = when.toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit" });
  const today =
    when.getFullYear() === now.getFullYear() && when.getMonth() === now.getMonth() && when.getDate() === now.getDate();
  if (today) return time;
  return `${when.toLocaleDateString(undefined, { day: "numeric", month: "short" })} ${time}`;
}

export function plural(n: number, word: string): string {
  return n === 1 ? `${n} ${word}` : `${n} ${word}s`;
}
