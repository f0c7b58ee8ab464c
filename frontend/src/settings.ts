// The Settings dialog (cameras, discovery, MIDI, tally, remote control). Not built yet.
export function openChannelSettings(): void {
  console.info("the Settings dialog is not available in this build");
}
