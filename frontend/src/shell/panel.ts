// The page's entry by window (main panel, Recording Settings, Clips) and the main panel:
// start-up order, the rack's layout in the five view modes, and the bottom stack.
import { buildPtzBar, buildRecordBar } from "./bars";
import { isNdiViewMode } from "../desk/capabilities";
import { startControllerWatch } from "../ptz/controller";
import { showErrorDialog } from "../services/dialogs";
import { buildNdiView, listenMeterLevels, type NdiView } from "../ndi/ndi";
import { buildClipsPage, buildRecordingPage } from "./pages";
import { loadRecording, onRecordingChange } from "../recording/recording";
import { openChannelSettings } from "../settings/settings";
import { acceptForwardedShortcuts, runMenuCommand } from "./shortcuts";
import { CHANNEL_COUNT, onRender, render, store, visibleChannels } from "../desk/state";
import { ChannelStrip } from "../strip/strip";
import { buildToolbar } from "./toolbar";
import { makeColumn, makeElement, type Updaters } from "../kit/widgets";
import { errorText, loadAll, registerEventHandlers, setErrorReporter } from "../desk/wiring";
import { recallCameraStateFlow, showRecordingStopped } from "../desk/flows";

export type PageKind = { kind: "recording" } | { kind: "clips"; index: number } | { kind: "main" };

// "#recording", "#clips=" with one or more digits and nothing else, or the main panel.
export function pageForHash(hash: string): PageKind {
  if (hash === "#recording") return { kind: "recording" };
  const m = /^#clips=(\d+)$/.exec(hash);
  if (m) return { kind: "clips", index: Number(m[1]) };
  return { kind: "main" };
}

export async function startPage(): Promise<void> {
  const app = document.getElementById("app")!;
  const page = pageForHash(window.location.hash);
  if (page.kind === "recording") return buildRecordingPage(app);
  if (page.kind === "clips") return buildClipsPage(app, page.index);
  await startMainPanel(app);
}

export interface MainPanel {
  updaters: Updaters;
  rack: HTMLElement;
  strips: ChannelStrip[];
  ndi: NdiView;
  layoutRack(index?: number): void;
}

export let mainPanel: MainPanel | null = null;

async function startMainPanel(app: HTMLElement): Promise<void> {
  // This window holds the desk, the show and the lock: it runs its own shortcuts and those
  // the other windows hand over, from the start.
  acceptForwardedShortcuts();
  try {
    await loadAll();
  } catch (e) {
    console.warn("no backend:", errorText(e));
  }
  const updaters: Updaters = [];
  const rack = makeElement("div", "rack");
  const strips = Array.from({ length: CHANNEL_COUNT }, (_, i) => new ChannelStrip(i));
  const ndi = buildNdiView();
  // The strips' output panes follow the NDI recording (a recorded camera keeps its output).
  onRecordingChange(() => render());
  void loadRecording();
  const bottom = makeColumn("bottom-stack", [buildRecordBar(updaters), buildPtzBar(updaters)]);
  app.replaceChildren(buildToolbar(updaters, openChannelSettings), rack, bottom);

  let key = "";
  let beside = -1;
  const layoutRack = (index?: number) => {
    const mode = String(store.desk.viewMode);
    const ndiMode = isNdiViewMode(mode);
    const shown = ndiMode ? [store.selected] : visibleChannels();
    const wanted = ndiMode ? `${mode}:ndi` : shown.join(",");
    if (wanted !== key) {
      const roots = shown.map((i) => strips[i].root);
      if (mode === "ndi") rack.replaceChildren(ndi.stage, ndi.thumbs, ...roots);
      else if (ndiMode) rack.replaceChildren(ndi.thumbs, ...roots);
      else rack.replaceChildren(...roots);
      key = wanted;
      beside = ndiMode ? store.selected : -1;
    } else if (ndiMode && store.selected !== beside) {
      strips[beside]?.root.replaceWith(strips[store.selected].root);
      beside = store.selected;
    }
    if (ndiMode) {
      ndi.start();
      ndi.render();
    } else {
      ndi.stop();
    }
    rack.classList.toggle("ndi-mode", ndiMode);
    rack.classList.toggle("ndi-grid-mode", mode === "ndiGrid1" || mode === "ndiGrid2");
    rack.classList.toggle("compact", mode !== "four" && !ndiMode);
    rack.classList.toggle("details-hidden", store.detailsHidden);
    app.classList.toggle("fit-screen", store.fitScreen);
    strips.forEach((strip, i) => {
      strip.root.classList.toggle("selected", i === store.selected);
      if (shown.includes(i) && (index === undefined || index === i)) strip.render();
    });
    for (const update of updaters) update();
  };
  mainPanel = { updaters, rack, strips, ndi, layoutRack };

  onRender(layoutRack);
  layoutRack();
  if (typeof ResizeObserver !== "undefined") new ResizeObserver(() => layoutRack()).observe(rack);
  window.addEventListener("resize", () => layoutRack());

  startControllerWatch();
  listenMeterLevels();

  // The page's own setters report refusals in the error dialog from now on.
  setErrorReporter((text) => void showErrorDialog(text));
  await registerEventHandlers({
    menu: runMenuCommand,
    cameraStateLoaded: () => void recallCameraStateFlow(true),
    showError: (text) => void showErrorDialog(text),
    recordingStopped: showRecordingStopped,
  });
}
