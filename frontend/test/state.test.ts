import { afterEach, describe, expect, it } from "vitest";
import { capabilitiesForKind, featuresOfKind, protocolKinds } from "../src/desk/capabilities";
import { levelStore, storeLevels } from "../src/ndi/meters";
import { recordingStore } from "../src/recording/recording";
import { defaultDesk, resetState, store, takeDesk } from "../src/desk/state";

const sent = [...store.kinds];
afterEach(() => {
  store.kinds.splice(0, store.kinds.length, ...sent);
  resetState();
});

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

  it("takes the camera kinds from the back end's desk and keeps them through a reset", () => {
    const onvif = sent.find((k) => k.kind === "onvif")!;
    const renamed = { ...onvif, label: "IP camera", controls: { ...onvif.controls, imaging: true } };
    takeDesk({ ...defaultDesk(), kinds: [renamed] });
    expect(protocolKinds).toEqual([renamed]);
    expect(capabilitiesForKind("onvif", false).imaging).toBe(true);
    // A kind the back end did not describe is taken for its first one.
    expect(featuresOfKind("panasonicAW").label).toBe("IP camera");

    // A desk without kinds leaves them, as does a reset.
    takeDesk(defaultDesk());
    resetState();
    expect(protocolKinds).toEqual([renamed]);
  });

  it("offers no control for any kind until the back end has described them", () => {
    store.kinds.length = 0;
    expect(Object.values(capabilitiesForKind("obsbotTail2", true)).some(Boolean)).toBe(false);
  });
});
