// The pages of the other windows: Recording Settings ("#recording") and the Clips page of
// one camera ("#clips=<n>"). Their contents are not built yet.
import { makeColumn, makeElement } from "./widgets";

export function buildRecordingPage(app: HTMLElement): void {
  app.append(makeColumn("side-page recording-page", [makeElement("div", "wordmark", "Recording Settings")]));
}

export function buildClipsPage(app: HTMLElement, index: number): void {
  const page = makeColumn("side-page clips-page", [makeElement("div", "wordmark", `Clips — camera ${index + 1}`)]);
  page.dataset.index = String(index);
  app.append(page);
}
