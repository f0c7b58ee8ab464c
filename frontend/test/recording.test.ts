import { beforeEach, describe, expect, it, vi } from "vitest";

// The back end: answers and failures per command; the calls are kept.
const calls: [string, unknown][] = [];
const answers = new Map<string, () => unknown>();
vi.mock("../src/backend", () => ({
  invoke: vi.fn(async (cmd: string, args?: unknown) => {
    calls.push([cmd, args]);
    const a = answers.get(cmd);
    if (!a) throw `Command ${cmd} not found`;
    return a();
  }),
  listen: vi.fn(async () => () => {}),
}));

import { defaultRecordingConfig, defaultRecordingStatus } from "../src/recording-logic";
import {
  isNdiRecorded,
  loadRecording,
  onRecordingChange,
  recordingStore,
  resetRecordingStore,
  setNdiArmed,
  toggleNdiRecording,
  updateRecordingConfig,
} from "../src/recording";

let notified = 0;
beforeEach(() => {
  resetRecordingStore();
  calls.length = 0;
  answers.clear();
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
    answers.set("rec_set_config", () => ({ ...defaultRecordingConfig(), splitMinutes: 15 }));
    await updateRecordingConfig({ ...recordingStore.config, splitMinutes: 15 });
    expect(calls[0]).toEqual(["rec_set_config", { config: { ...defaultRecordingConfig(), splitMinutes: 15 } }]);
    expect(recordingStore.config.splitMinutes).toBe(15);

    answers.set("rec_set_config", () => {
      throw "Stop recording before changing the recording settings.";
    });
    await updateRecordingConfig({ ...recordingStore.config, frameRate: 60 });
    expect(recordingStore.message).toBe("Stop recording before changing the recording settings.");
    expect(recordingStore.config.frameRate).toBe(25);
    expect(notified).toBe(2);
  });

  it("stops while recording, clearing the old message at once", async () => {
    recordingStore.status = { ...defaultRecordingStatus(), recording: true };
    recordingStore.message = "old";
    answers.set("rec_stop", () => null);
    const done = toggleNdiRecording();
    expect(recordingStore.message).toBe("");
    await done;
    expect(calls.map(([c]) => c)).toEqual(["rec_stop"]);
  });

  it("arms only while not recording", async () => {
    answers.set("rec_set_armed", () => null);
    await setNdiArmed(2, true);
    expect(calls).toEqual([["rec_set_armed", { index: 2, armed: true }]]);
    recordingStore.status = { ...defaultRecordingStatus(), recording: true };
    await setNdiArmed(3, true);
    expect(calls.length).toBe(1);
    expect(recordingStore.message).toBe("");
  });

  it("counts a camera as recorded only while recording and armed", () => {
    recordingStore.config = { ...defaultRecordingConfig(), armed: [true, false, false, false, false, false, false, false] };
    expect(isNdiRecorded(0)).toBe(false);
    recordingStore.status = { ...defaultRecordingStatus(), recording: true };
    expect(isNdiRecorded(0)).toBe(true);
    expect(isNdiRecorded(1)).toBe(false);
  });
});
