// The pages of the other windows: Recording Settings ("#recording") and the Clips page of
// one camera ("#clips=<n>").
import { startClipsPage } from "./clips";
import { makeColumn, makeElement } from "./widgets";

export function buildRecordingPage(app: HTMLElement): void {
  app.append(makeColumn("side-page recording-page", [makeElement("div", "wordmark", "Recording Settings")]));
}

export function buildClipsPage(app: HTMLElement, index: number): void {
  void startClipsPage(app, index);
}
