import { describe, expect, it } from "vitest";

import {
  actingClips,
  cardLine,
  clipUrl,
  isClipPath,
  copyName,
  deleteQuestion,
  formatCardSize,
  formatClipCount,
  formatClipFormat,
  formatClipSize,
  formatDuration,
  formatPlayerTime,
  formatQuestion,
  pickClip,
  playingLine,
  progressText,
  rowMeta,
  tileMeta,
  thumbnailUrl,
  type AlbumClip,
} from "../src/clips/clips-logic";

const GIB = 1024 ** 3;

function clip(n: number, extra: Partial<AlbumClip> = {}): AlbumClip {
  return { path: `100/C${n}.MP4`, durationMs: 1000, started: 0, size: 1024 ** 2, width: 1920, height: 1080, framerate: 30, codec: "h264", ...extra };
}

describe("text forms", () => {
  it.each([
    [formatDuration(3_725_400), "1:02:05"],
    [formatDuration(59_600), "1:00"],
    [formatDuration(0), "0:00"],
    [formatCardSize(1.5 * GIB), "1.5 GB"],
    [formatCardSize(12 * GIB), "12 GB"],
    [formatClipSize(300), "1 MB"],
    [formatClipSize(1234), "1 MB"],
    [formatClipSize(0), "0 MB"],
    [formatClipSize(1.5 * GIB), "1.5 GB"],
    [formatClipSize(5.4 * 1024 ** 2), "5 MB"],
    [formatClipFormat({ width: 1920, height: 1080, framerate: 30, codec: "h264" }), "1080p30 h264"],
    [formatClipFormat({ width: 3840, height: 2160, framerate: 0, codec: "" }), "4K"],
    [formatClipFormat({ width: 0, height: 720, framerate: 25, codec: "h265" }), "720p25 h265"],
    [formatClipCount(1), "1 clip"],
    [formatClipCount(0), "0 clips"],
    [formatPlayerTime(3725), "62:05"],
    [progressText("Copying 1 of 2: C1.MP4…", 50, 200), "Copying 1 of 2: C1.MP4 25%"],
    [progressText("Copying 1 of 2: C1.MP4…", 50, 0), "Copying 1 of 2: C1.MP4"],
  ])("%s is %s", (got, want) => expect(got).toBe(want));

  it("leaves what a clip lacks out of its lines, never starting one with a dot", () => {
    const started = new Date(2025, 2, 3, 14, 5, 9).getTime() / 1000;
    const timed = clip(1, { started, size: 0, previewSize: 0 });
    const bare = clip(2, { size: 1234, previewSize: 0 });
    expect(tileMeta(timed)).toMatch(/^\S.* · 0 MB$/);
    expect(tileMeta(bare)).toBe("1 MB");
    expect(rowMeta(timed)).toBe("0:01 · 0 MB · 1080p30 h264");
    expect(rowMeta(bare)).toBe("0:01 · 1 MB · 1080p30 h264");
    expect(playingLine(bare, true)).toBe("C2.MP4 · 0:01 · 1 MB");
    expect(playingLine({ ...timed, previewSize: 300 }, true)).toMatch(/^C1\.MP4 · \S.* · 0:01 · 1 MB$/);
  });

  it("names copies by the local start time and the camera", () => {
    const started = new Date(2025, 2, 3, 14, 5, 9).getTime() / 1000;
    expect(copyName({ started }, "CAM 2", true)).toBe("2025-03-03 14.05.09 CAM 2 720p");
    expect(copyName({ started }, "CAM 2", false)).toBe("2025-03-03 14.05.09 CAM 2");
    expect(copyName({ started: 0 }, "CAM 2", false)).toBeNull();
  });

  it("builds the card line and the two questions", () => {
    const info = { present: true, clipCount: 3, pictureCount: 0, totalBytes: 64 * GIB, freeBytes: 60 * GIB, secondsLeft: 3725 };
    expect(cardLine(info, true)).toBe("3 clips · 60 GB free of 64 GB · 1:02:05 of recording left · camera is recording");
    expect(cardLine({ ...info, present: false }, false)).toBe("No SD card");
    expect(cardLine(null, false)).toBeNull();
    expect(formatQuestion(info, "CAM 1")).toBe(
      "Format CAM 1's SD card?\n\nEverything on it will be erased — 3 clips, 4.0 GB used. This cannot be undone.",
    );
    expect(formatQuestion(null, "CAM 1")).toContain("erased — 0 clips. This");
    const seven = [1, 2, 3, 4, 5, 6, 7].map((n) => clip(n));
    const q = deleteQuestion(seven, "CAM 1");
    expect(q.split("\n")).toEqual([
      "Delete 7 clips (7 MB) from CAM 1's SD card?",
      "",
      "C1.MP4", "C2.MP4", "C3.MP4", "C4.MP4", "C5.MP4", "C6.MP4",
      "…and 1 more",
      "",
      "This cannot be undone.",
    ]);
  });
});

describe("camera addresses", () => {
  it("encodes everything in a path but its folder separator", () => {
    expect(thumbnailUrl("10.0.0.5", "100/C1.MP4")).toBe("http://10.0.0.5/camera/album/thumbnail?path=100/C1.MP4");
    expect(clipUrl("10.0.0.5:8080", "100/C1.MP4", true)).toBe("http://10.0.0.5:8080/camera/album/SD/0/LRV/100/C1.MP4");
    expect(clipUrl("h", "100/C1.MP4", false)).toBe("http://h/camera/album/SD/0/100/C1.MP4");
  });

  it.each([
    ["100/C1.MP4", true],
    ["a_b-1/c.d", true],
    [`${"a".repeat(64)}/x`, true],
    [`${"a".repeat(65)}/x`, false],
    ["/100/C1.MP4", false],
    ["100/C1.MP4/", false],
    ["a/b/c", false],
    ["100", false],
    ["../C1.MP4", false],
    ["100/..", false],
    ["./x", false],
    ["a/b&x=1#y", false],
    ["a/b c", false],
    ["a/b%2F..", false],
    ["a/é", false],
    ["", false],
  ])("takes %j as a clip path: %s", (path, ok) => {
    expect(isClipPath(path)).toBe(ok);
    // Only paths the back end would pass ever reach an address.
    expect(thumbnailUrl("h", path) !== null).toBe(ok);
    expect(clipUrl("h", path, false) !== null).toBe(ok);
  });
});

describe("picking", () => {
  const held = [1, 2, 3, 4, 5, 6, 7, 8].map((n) => clip(n));
  const path = (n: number) => `100/C${n}.MP4`;

  it("Shift picks and unpicks ranges from the anchor", () => {
    let s = pickClip(held, new Set(), null, path(7), false);
    s = pickClip(held, s.picked, s.anchor, path(3), true);
    expect([...s.picked].sort()).toEqual([3, 4, 5, 6, 7].map(path).sort());
    expect(s.anchor).toBe(path(3));
    s = pickClip(held, s.picked, s.anchor, path(5), true);
    expect([...s.picked].sort()).toEqual([6, 7].map(path).sort());
  });

  it("acts on the picked clips, else the playing one", () => {
    expect(actingClips(held, new Set([path(4), path(2)]), held[0]).map((c) => c.path)).toEqual([path(2), path(4)]);
    expect(actingClips(held, new Set(), held[0])).toEqual([held[0]]);
    expect(actingClips(held, new Set(), null)).toEqual([]);
  });

  it("acts once on a clip the camera listed twice", () => {
    const twice = [held[0], held[1], { ...held[1] }, held[2]];
    expect(actingClips(twice, new Set([path(2), path(3)]), null).map((c) => c.path)).toEqual([path(2), path(3)]);
  });
});
