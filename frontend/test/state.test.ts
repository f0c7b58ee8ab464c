import { describe, expect, it } from "vitest";
import { levelStore, storeLevels } from "../src/meters";
import { recordingStore } from "../src/recording";
import { resetState, store } from "../src/state";

describe("the one store", () => {
  it("keeps its slices in place through a reset, so modules holding one by name see the reset", () => {
    storeLevels(3, { channels: 2, peak: [255, 255], rms: [128, 128] }, 1);
    recordingStore.message = "disk full";
    store.recording.formats = ["h264"];
    expect(store.levels[3]).toBe(levelStore[3]);

    resetState();
    expect(store.levels).toBe(levelStore);
    expect(store.recording).toBe(recordingStore);
    expect(levelStore.every((l) => l === null)).toBe(true);
    expect(recordingStore.message).toBe("");
    expect(recordingStore.formats).toEqual([]);
  });
});
