// The pages of the other windows: Recording Settings ("#recording") and the Clips page of
// one camera ("#clips=<n>").
import { startClipsPage } from "../clips/clips";
import { buildRecordingSettingsPage } from "../recording/recording-page";

export function buildRecordingPage(app: HTMLElement): void {
  void buildRecordingSettingsPage(app);
}

export function buildClipsPage(app: HTMLElement, index: number): void {
  void startClipsPage(app, index);
}
