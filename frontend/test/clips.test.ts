import { beforeEach, describe, expect, it, vi } from "vitest";
import { startClipsPage } from "../src/clips/clips";
import { openDialog } from "../src/services/system";
import { backend } from "./fake-backend";

// A camera of 75 clips behind the album commands; a test may make a command fail.
const camera = {
  clips: [] as { path: string }[],
  fullScreen: false,
  // Holds album_download until the test lets it finish.
  holdDownload: null as null | Promise<void>,
};

function cameraAnswers(): typeof backend.answers {
  return {
    album_target: { host: "10.0.0.9", name: "" },
    album_info: () => ({ present: true, clipCount: camera.clips.length, pictureCount: 0, totalBytes: 0, freeBytes: 0, secondsLeft: 0 }),
    album_list: (args: { offset: number; count: number }) => {
      // The camera's list moved on by one: the first clip of this page is held already.
      const from = args.offset > 0 ? args.offset - 1 : 0;
      return camera.clips.slice(from, args.offset + args.count);
    },
    snapshot_all: Array.from({ length: 8 }, () => ({ isRecording: false })),
    "plugin:window|set_fullscreen": (args: { fullscreen: boolean }) => {
      camera.fullScreen = args.fullscreen === true;
      return null;
    },
    "plugin:window|is_fullscreen": () => camera.fullScreen,
    album_download: async () => {
      if (camera.holdDownload) await camera.holdDownload;
      return "/home/op/Clips/x.MP4";
    },
  };
}

function clip(n: number) {
  return {
    path: `100/C${String(n).padStart(3, "0")}.MP4`,
    durationMs: 60000,
    started: 1741010709 - n * 60,
    size: 2 * 1024 * 1024,
    previewSize: 512 * 1024,
    width: 1920,
    height: 1080,
    framerate: 30,
    codec: "h264",
  };
}

vi.mock("../src/backend/backend", () => import("./fake-backend"));
vi.mock("../src/services/dialogs", () => ({ confirmDialog: vi.fn(async () => true) }));
vi.mock("../src/services/system", () => ({ openDialog: vi.fn(async () => "/home/op/Clips") }));


const flush = () => new Promise((r) => setTimeout(r, 0));
const q = (s: string) => document.querySelector(s) as HTMLElement;
const names = () => [...document.querySelectorAll(".clips-row-name")].map((e) => e.textContent);
const button = (label: string) =>
  [...document.querySelectorAll<HTMLButtonElement>("button.console")].find((b) => b.textContent!.startsWith(label))!;
const status = () => ({ text: q(".clips-status").textContent, error: q(".clips-status").classList.contains("error") });

async function open(): Promise<HTMLElement> {
  document.body.innerHTML = '<div id="app"></div>';
  const app = q("#app");
  await startClipsPage(app, 1);
  await flush();
  return app;
}

beforeEach(() => {
  camera.clips = Array.from({ length: 75 }, (_, i) => clip(i + 1));
  camera.fullScreen = false;
  camera.holdDownload = null;
  localStorage.clear();
  backend.reset();
  backend.answers = cameraAnswers();
  backend.answerRest(null);
});

describe("the Clips page", () => {
  it("shows only the refusal when the camera has no album", async () => {
    backend.refuse("album_target", "This camera has no SD card to look at.");
    const app = await open();
    expect(document.title).toBe("Clips");
    expect(app.textContent).toBe("This camera has no SD card to look at.");
    expect(q(".clips-empty")).toBeTruthy();
    expect(backend.names()).toEqual(["album_target"]);
  });

  it("lists 30 at a time, never twice, until the card's count is held", async () => {
    await open();
    expect(document.title).toBe("Clips — Camera 2");
    expect(names()).toHaveLength(30);
    expect(names()[0]).toBe("C001.MP4");
    button("Load more").click();
    await flush();
    expect(names()).toHaveLength(60);
    button("Load more").click();
    await flush();
    expect(names()).toHaveLength(75);
    expect(new Set(names()).size).toBe(75);
    expect(button("Load more").hidden).toBe(true);
    expect(backend.sent("album_list").map((a) => (a as { offset: number }).offset)).toEqual([0, 30, 60]);
  });

  it("builds every camera address from an encoded clip path", async () => {
    await open();
    const img = q(".clips-thumb") as HTMLImageElement;
    expect(img.getAttribute("src")).toBe("http://10.0.0.9/camera/album/thumbnail?path=100/C001.MP4");
    q(".clips-row").click();
    expect((q(".clips-video") as HTMLVideoElement).getAttribute("src")).toBe("http://10.0.0.9/camera/album/SD/0/LRV/100/C001.MP4");
    expect(q(".clips-video-info").textContent).toMatch(/^C001\.MP4 · .+ · 1:00 · 1 MB$/);
  });

  // A failure is what a command rejected, whatever its first word; the page's own
  // success texts are plain, whatever theirs.
  it.each([
    ["album_download", "That folder is not there."],
    ["album_download", "This camera has no SD card to look at."],
    ["album_download", "The camera stopped sending."],
    ["album_delete", "The Kelmar panel is locked"],
    ["album_delete", "Stop the camera's recording first."],
    ["album_format", "Network is unreachable"],
  ] as const)("shows the %s refusal %j as a failure", async (cmd, text) => {
    await open();
    backend.refuse(cmd, text);
    (q(".clips-row .clips-check") as HTMLInputElement).click();
    button(cmd === "album_download" ? "Download" : cmd === "album_delete" ? "Delete" : "Format card")!.click();
    await flush();
    await flush();
    expect(status()).toEqual({ text, error: true });
  });

  it.each([
    ["Download", "Saved 1 clip to /home/op/Clips"],
    ["Delete", "Deleted 1 clip."],
    ["Format card", "The card was formatted."],
  ])("shows %s's success plainly", async (label, text) => {
    await open();
    (q(".clips-row .clips-check") as HTMLInputElement).click();
    button(label).click();
    for (let i = 0; i < 5; i++) await flush();
    expect(status()).toEqual({ text, error: false });
  });

  it("shows a failed read in the empty list and as a failure", async () => {
    backend.refuse("album_info", "The camera did not answer (connection refused).");
    await open();
    expect(names()).toHaveLength(0);
    expect(q(".clips-empty").textContent).toBe("The camera did not answer (connection refused).");
    expect(status().error).toBe(true);
  });

  it("shows a copy's progress in the status line until the next redraw", async () => {
    await open();
    let finish = () => {};
    camera.holdDownload = new Promise<void>((r) => (finish = r));
    (q(".clips-row .clips-check") as HTMLInputElement).click();
    button("Download").click();
    for (let i = 0; i < 3; i++) await flush();
    expect(status().text).toBe("Copying 1 of 1: C001.MP4…");
    backend.emit("album-progress", { path: "100/C001.MP4", done: 1, total: 3 });
    expect(status().text).toBe("Copying 1 of 1: C001.MP4 33%");
    backend.emit("album-progress", { path: "100/C001.MP4", done: 5, total: 0 });
    expect(status().text).toBe("Copying 1 of 1: C001.MP4");
    finish();
    for (let i = 0; i < 3; i++) await flush();
    expect(status()).toEqual({ text: "Saved 1 clip to /home/op/Clips", error: false });
    // Progress outside a copy changes nothing.
    backend.emit("album-progress", { path: "100/C001.MP4", done: 1, total: 2 });
    expect(status().text).toBe("Saved 1 clip to /home/op/Clips");
  });

  it("opens with the view and the copy folder chosen last", async () => {
    await open();
    expect(q(".clips-list")).toBeTruthy();
    (q(".clips-row .clips-check") as HTMLInputElement).click();
    button("Download").click();
    for (let i = 0; i < 3; i++) await flush();
    button("Thumbnails").click();

    await open();
    expect(q(".clips-grid")).toBeTruthy();
    q(".clips-tile").click();
    button("Download").click();
    await flush();
    expect(vi.mocked(openDialog).mock.calls.map(([o]) => o.defaultPath)).toEqual([undefined, "/home/op/Clips"]);
  });

  it("enters theatre with F, leaves it with Escape or when full screen ends elsewhere", async () => {
    await open();
    const key = (k: string) => window.dispatchEvent(new KeyboardEvent("keydown", { key: k, cancelable: true }));
    key("f");
    await flush();
    expect(q(".clips-app").classList.contains("theater")).toBe(false); // no clip loaded
    q(".clips-row").click();
    key("f");
    await flush();
    expect(q(".clips-app").classList.contains("theater")).toBe(true);
    expect(camera.fullScreen).toBe(true);
    key("Escape");
    await flush();
    expect(q(".clips-app").classList.contains("theater")).toBe(false);
    expect(camera.fullScreen).toBe(false);

    key("F");
    await flush();
    camera.fullScreen = false; // the window's own control
    window.dispatchEvent(new Event("resize"));
    await flush();
    await flush();
    expect(q(".clips-app").classList.contains("theater")).toBe(false);

    backend.refuse("plugin:window|set_fullscreen", "not allowed");
    key("f");
    await flush();
    expect(q(".clips-app").classList.contains("theater")).toBe(true);
    expect(status()).toEqual({ text: "Full screen failed (not allowed).", error: true });
  });
});
