import { describe, expect, it } from "vitest";
import {
  formatChoices,
  formatElapsed,
  formatFileSize,
  formatFreeSpace,
  freeLine,
  NDI_MISSING,
  offersFormatChoice,
  parseSplitMinutes,
  recordingDot,
  recordingNote,
  splitHint,
  statusLines,
  type RecorderChannelStatus,
  type RecordingStatus,
} from "../src/recording/recording-logic";
import { defaultRecordingConfig, defaultRecordingStatus } from "../src/desk/state";

const channel = (over: Partial<RecorderChannelStatus> = {}): RecorderChannelStatus => ({
  armed: false,
  state: "off",
  file: "",
  bytes: 0,
  audio: false,
  dropped: 0,
  ...over,
});
const status = (over: Partial<RecordingStatus> = {}): RecordingStatus => ({
  ...defaultRecordingStatus(),
  channels: Array.from({ length: 8 }, () => channel()),
  ...over,
});

describe("recording figures", () => {
  it.each([
    [0, "00:00:00"],
    [59, "00:00:59"],
    [3723, "01:02:03"],
    [360000, "100:00:00"],
  ])("formatElapsed(%d) = %s", (s, text) => expect(formatElapsed(s)).toBe(text));

  it.each([
    [null, "—"],
    [1_234_567_890, "1.2 GB"],
    [99_950_000_000, "100.0 GB"],
    [100_000_000_000, "100 GB"],
    [250_400_000_000, "250 GB"],
    [0, "0.0 GB"],
  ])("formatFreeSpace(%s) = %s", (b, text) => expect(formatFreeSpace(b)).toBe(text));

  it.each([
    [5_600_000, "6 MB"],
    [812_000_000, "812 MB"],
    [999_400_000, "999 MB"],
    [1_000_000_000, "1.00 GB"],
    [1_500_000_000, "1.50 GB"],
    [2_500_000_000, "2.50 GB"],
  ])("formatFileSize(%d) = %s", (b, text) => expect(formatFileSize(b)).toBe(text));

  it.each([
    ["2.5", 3],
    ["2.4", 2],
    ["-4", 0],
    ["5000", 1440],
    ["", 0],
    ["abc", 0],
    ["15", 15],
  ])("New file every %j stores %d", (text, minutes) => expect(parseSplitMinutes(text)).toBe(minutes));

  it("says minute for one and minutes for more", () => {
    expect(splitHint(0)).toBe("0 = one continuous file per camera, no splitting.");
    expect(splitHint(1)).toBe("A new file starts every 1 minute, named “part 2”, “part 3”…");
    expect(splitHint(2)).toBe("A new file starts every 2 minutes, named “part 2”, “part 3”…");
  });
});

describe("formats the back end can record", () => {
  const library = ["proResProxy", "proResLT", "proRes422", "proResHQ", "proRes4444", "h264", "h265"] as const;
  it("offers a choice only beyond pass-through, and always lists the current format", () => {
    expect(offersFormatChoice(["ndiPassthrough"])).toBe(false);
    expect(offersFormatChoice([])).toBe(false);
    expect(offersFormatChoice([...library])).toBe(true);
    const choices = formatChoices([...library], "ndiPassthrough");
    expect(choices.map((f) => f.value)).toEqual(["ndiPassthrough", ...library]);
    // The current format without its back end is shown, not offered.
    expect(choices.filter((f) => !f.available).map((f) => f.value)).toEqual(["ndiPassthrough"]);
    expect(formatChoices([...library], "h264").map((f) => f.value)).toEqual([...library]);
    expect(formatChoices([...library], "h264").every((f) => f.available)).toBe(true);
  });
});

describe("recording status texts", () => {
  it("lists the armed cameras, recording or not", () => {
    expect(statusLines(status())).toEqual([
      { text: "No camera is armed. Click the red dot on a thumbnail in the NDI layout.", warn: false },
    ]);
    const idle = status();
    idle.channels[2] = channel({ armed: true });
    expect(statusLines(idle)).toEqual([{ text: "03  armed", warn: false }]);

    const rec = status({ recording: true });
    rec.channels[2] = channel({ armed: true, state: "recording", file: "CAM 3.mov", bytes: 812_000_000, audio: true });
    rec.channels[4] = channel({ armed: true, state: "no signal", dropped: 4 });
    rec.channels[5] = channel({ armed: true, state: "error", file: "x.mp4", bytes: 1_500_000_000 });
    expect(statusLines(rec)).toEqual([
      { text: "03  recording · CAM 3.mov · 812 MB · audio", warn: false },
      { text: "05  no signal · 0 MB · no audio · 4 dropped", warn: true },
      { text: "06  error · x.mp4 · 1.50 GB · no audio", warn: true },
    ]);
  });

  it("shows the free space and the folder being written", () => {
    const config = { ...defaultRecordingConfig(), folderA: "/a", folderB: "/b" };
    const st = status({ recording: true, activeSlot: "B", freeA: 1_234_567_890, freeB: null });
    expect(freeLine("A", config, st)).toBe("1.2 GB free");
    expect(freeLine("B", config, st)).toBe("— free · writing here");
    expect(freeLine("B", { ...config, folderB: "" }, st)).toBe("");
  });

  it("notes the message first, then the error, then the running figures", () => {
    const st = status({ recording: true, elapsedSecs: 65, activeSlot: "A", freeA: 250_400_000_000 });
    st.channels[0] = channel({ armed: true });
    expect(recordingNote("", st)).toEqual({ text: "● REC 00:01:05   1 camera   folder A: 250 GB free", error: false });
    st.channels[1] = channel({ armed: true });
    expect(recordingNote("", st).text).toBe("● REC 00:01:05   2 cameras   folder A: 250 GB free");
    expect(recordingNote("", { ...st, error: "Already recording." })).toEqual({ text: "Already recording.", error: true });
    expect(recordingNote("Refused.", { ...st, error: "Already recording." })).toEqual({ text: "Refused.", error: true });
    expect(recordingNote("", status())).toEqual({ text: "", error: false });
  });

  it("says NDI is missing when nothing else is to be said", () => {
    const missing = "The NDI runtime was not found.";
    expect(recordingNote("", status(), missing)).toEqual({ text: NDI_MISSING, error: true });
    expect(recordingNote("", status({ error: "Already recording." }), missing).text).toBe("Already recording.");
    const rec = status({ recording: true, elapsedSecs: 1 });
    expect(recordingNote("", rec, missing).text).toMatch(/^● REC 00:00:01/);
  });

  it("dots by arming, recording and the camera's state", () => {
    const config = { ...defaultRecordingConfig(), armed: [false, true, false, false, false, false, false, false] };
    const rec = status({ recording: true });
    rec.channels[1] = channel({ armed: true, state: "no signal" });
    expect(recordingDot(1, config, rec)).toEqual({
      armed: true,
      rolling: true,
      warn: true,
      locked: true,
      title: "Recording camera 2: no signal",
    });
    expect(recordingDot(0, config, rec).title).toBe("Camera 1 is not armed");
    expect(recordingDot(1, config, { ...rec, channels: [] })).toMatchObject({ warn: false, title: "Recording camera 2: …" });
    expect(recordingDot(1, config, status())).toEqual({
      armed: true,
      rolling: false,
      warn: false,
      locked: false,
      title: "Camera 2 is armed for NDI recording — click to disarm",
    });
    expect(recordingDot(3, config, status()).title).toBe("Arm camera 4 for NDI recording");
  });
});
