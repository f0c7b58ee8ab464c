import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../src/backend/backend", () => import("./fake-backend"));

import { backend } from "./fake-backend";
import { buildRecordingSettingsPage } from "../src/recording/recording-page";
import { NDI_MISSING, NO_CAMERA_ARMED } from "../src/recording/recording-logic";
import { defaultRecordingConfig, defaultRecordingStatus } from "../src/desk/state";
import { resetRecordingStore } from "../src/recording/recording";

const NOT_ARMED = "No camera is armed. Click the red dot on a thumbnail to arm it.";
const NO_RUNTIME = "The NDI runtime was not found (not in any of the 3 places looked). Install NDI Tools, then reopen the NDI layout.";

const flush = async (n = 6) => {
  for (let i = 0; i < n; i++) await Promise.resolve();
};
const q = <T extends HTMLElement = HTMLElement>(sel: string) => document.querySelector(sel) as T;
// Every text the window shows, in order, with the elements hidden left out.
const shownTexts = () =>
  [...document.querySelectorAll<HTMLElement>(".rec-message, .rec-line")]
    .filter((e) => !e.closest("[hidden]"))
    .map((e) => e.textContent);

async function openWindow(): Promise<void> {
  const app = document.createElement("div");
  document.body.replaceChildren(app);
  await buildRecordingSettingsPage(app);
  await flush();
}

beforeEach(() => {
  resetRecordingStore();
  backend.reset();
  backend.answers.rec_formats = ["ndiPassthrough"];
  backend.answers.rec_get_config = defaultRecordingConfig();
  // A start was refused in the main window before this window opened.
  backend.answers.rec_status = { ...defaultRecordingStatus(), error: NOT_ARMED };
  backend.answers.ndi_sources = [];
});

describe("Recording Settings window", () => {
  it("shows a refusal once, and only one made in this window", async () => {
    await openWindow();
    expect(q(".rec-message").hidden).toBe(true);
    expect(shownTexts()).toEqual([NO_CAMERA_ARMED]);

    backend.refuse("rec_start", NOT_ARMED);
    q<HTMLButtonElement>(".rec-start").click();
    await flush();
    expect(backend.names()).toContain("rec_start");
    expect(shownTexts()).toEqual([NOT_ARMED]);
  });

  it("says NDI is missing and offers no start without it", async () => {
    backend.refuse("ndi_sources", NO_RUNTIME);
    await openWindow();
    const notice = q(".rec-ndi-missing");
    expect(notice.hidden).toBe(false);
    expect(notice.textContent).toBe(NDI_MISSING + NO_RUNTIME);
    const start = q<HTMLButtonElement>(".rec-start");
    expect(start.disabled).toBe(true);
    expect(start.title).toBe(NDI_MISSING);
    start.click();
    await flush();
    expect(backend.names()).not.toContain("rec_start");
  });

  it("keeps quiet about NDI where it is there", async () => {
    await openWindow();
    expect(q(".rec-ndi-missing").hidden).toBe(true);
    expect(q<HTMLButtonElement>(".rec-start").disabled).toBe(false);
  });
});
