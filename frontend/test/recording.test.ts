import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../src/backend/backend", () => import("./fake-backend"));

import { backend } from "./fake-backend";

import {
  loadRecording,
  onRecordingChange,
  recordingStore,
  resetRecordingStore,
  setNdiArmed,
  toggleNdiRecording,
  updateRecordingConfig,
} from "../src/recording/recording";
import { defaultRecordingConfig, defaultRecordingStatus, isNdiRecorded } from "../src/desk/state";

let notified = 0;
beforeEach(() => {
  resetRecordingStore();
  backend.reset();
  notified = 0;
  onRecordingChange(() => notified++);
});

describe("recording store", () => {
  it("keeps the defaults without a back end and still tells its subscribers once", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    await loadRecording();
    expect(recordingStore.config).toEqual(defaultRecordingConfig());
    expect(warn).toHaveBeenCalledWith("no recording backend:", "Command rec_get_config not found");
    expect(notified).toBe(1);
    warn.mockRestore();
  });

  it("sends the whole config and takes the answer; a refusal becomes the message", async () => {
    backend.answers.rec_set_config = { ...defaultRecordingConfig(), splitMinutes: 15 };
    await updateRecordingConfig({ ...recordingStore.config, splitMinutes: 15 });
    expect(backend.calls[0]).toEqual(["rec_set_config", { config: { ...defaultRecordingConfig(), splitMinutes: 15 } }]);
    expect(recordingStore.config.splitMinutes).toBe(15);

    backend.answers.rec_set_config = () => {
      throw "Stop recording before changing the recording settings.";
    };
    await updateRecordingConfig({ ...recordingStore.config, frameRate: 60 });
    expect(recordingStore.message).toBe("Stop recording before changing the recording settings.");
    expect(recordingStore.config.frameRate).toBe(25);
    expect(notified).toBe(2);
  });

  it("stops while recording, clearing the old message at once", async () => {
    recordingStore.status = { ...defaultRecordingStatus(), recording: true };
    recordingStore.message = "old";
    backend.answers.rec_stop = null;
    const done = toggleNdiRecording();
    expect(recordingStore.message).toBe("");
    await done;
    expect(backend.calls.map(([c]) => c)).toEqual(["rec_stop"]);
  });

  it("arms only while not recording", async () => {
    backend.answers.rec_set_armed = null;
    await setNdiArmed(2, true);
    expect(backend.calls).toEqual([["rec_set_armed", { index: 2, armed: true }]]);
    recordingStore.status = { ...defaultRecordingStatus(), recording: true };
    await setNdiArmed(3, true);
    expect(backend.calls.length).toBe(1);
    expect(recordingStore.message).toBe("");
  });

  it("counts a camera as recorded only while the running recording holds it", () => {
    // Slots 0 and 1 are armed; slot 1's channel is disabled, so the recording holds slot 0 only.
    recordingStore.config = { ...defaultRecordingConfig(), armed: [true, true, false, false, false, false, false, false] };
    const channel = (armed: boolean) => ({ armed, state: "off", file: "", bytes: 0, audio: false, dropped: 0 });
    const channels = [channel(true), channel(false), ...Array.from({ length: 6 }, () => channel(false))];
    recordingStore.status = { ...defaultRecordingStatus(), channels };
    expect(isNdiRecorded(0)).toBe(false);
    recordingStore.status = { ...defaultRecordingStatus(), recording: true, channels };
    expect(isNdiRecorded(0)).toBe(true);
    expect(isNdiRecorded(1)).toBe(false);
  });
});
