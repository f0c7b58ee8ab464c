// The main panel's toolbar: logo and version, the open show, the view modes, the Compact,
// 1080 and Joystick preferences, the channel pages, the online and tally indicators,
// Reconnect, Playback, Settings and the panel lock.
import { invoke } from "../backend/backend";
import { capabilitiesOf } from "../desk/capabilities";
import { appVersion } from "../services/system";
import { tallyStatusText } from "../settings/settings-tally";
import {
  channelsPerPage,
  configuredCount,
  nextPage,
  onlineCount,
  pageCount,
  previousPage,
  store,
} from "../desk/state";
import {
  consoleButton,
  fixedWidth,
  iconButton,
  makeColumn,
  makeElement,
  makeRow,
  sectionCaption,
  setHidden,
  setText,
  setTitle,
  spacer,
  type Updaters,
} from "../kit/widgets";
import {
  connectAll,
  errorText,
  setDetailsHidden,
  setFitScreen,
  setJoystickEnabled,
  setLocked,
  setViewMode,
} from "../desk/wiring";

export const viewButtons: readonly { label: string; mode: string; width: number; title?: string }[] = [
  { label: "1–4", mode: "four", width: 46 },
  { label: "1–8", mode: "eight", width: 46 },
  { label: "NDI", mode: "ndi", width: 46, title: "NDI layout — see every camera, click one to select it" },
  { label: "2×2 1–4", mode: "ndiGrid1", width: 86, title: "NDI 2×2 grid — cameras 1–4, click one to select it" },
  { label: "2×2 5–8", mode: "ndiGrid2", width: 86, title: "NDI 2×2 grid — cameras 5–8, click one to select it" },
];

function wideDivider(): HTMLElement {
  return makeElement("div", "vdivider wide");
}

// A captioned group: the caption above its controls, so that the toolbar keeps to one row
// from the window's smallest width up.
function group(caption: string, children: HTMLElement[]): HTMLDivElement {
  return makeColumn("toolbar-group captioned", [sectionCaption(caption), makeRow("toolbar-controls", children)]);
}

function onOff(updaters: Updaters, on: () => boolean, flip: () => void, title?: string, tint?: string): HTMLButtonElement {
  return fixedWidth(
    consoleButton(updaters, { name: () => (on() ? "On" : "Off"), active: on, onClick: flip, title, tint }),
    46,
  );
}

export function showNameText(): string {
  return store.show.dirty ? `${store.show.name} •` : store.show.name;
}

export function pageLabel(): string {
  const per = channelsPerPage();
  const first = Math.min(store.page, pageCount() - 1) * per;
  return `${first + 1}–${first + per}`;
}

export function tallyIsBad(status: string): boolean {
  return status.startsWith("Off") || status.includes(":");
}

function logo(): HTMLElement {
  const version = makeElement("span", "version");
  appVersion()
    .then((v) => {
      version.textContent = `v${v}`;
      return invoke("ndi_log", { line: `toolbar shows version v${v}` });
    })
    .catch(() => {});
  return makeColumn("logo", [makeElement("span", "wordmark", "KELMAR"), version]);
}

// A text the toolbar may cut short keeps itself whole as its tooltip.
function withTitle<T extends HTMLElement>(el: T, title: string): T {
  el.title = title;
  return el;
}

function brandAndShow(updaters: Updaters): HTMLElement {
  const showName = makeElement("span", "show-name");
  const brand = makeColumn("brand", [
    withTitle(makeElement("span", "tagline", "PTZ SHADING CONTROL"), "PTZ SHADING CONTROL"),
    makeRow("show-row", [makeElement("span", "show-glyph", "▤"), showName]),
  ]);
  updaters.push(() => {
    setText(showName, showNameText());
    showName.classList.toggle("dirty", store.show.dirty);
    setTitle(showName, store.show.path ?? "Not saved yet — File ▸ Save Show As…");
  });
  return brand;
}

function viewModes(updaters: Updaters): HTMLElement {
  const views = group(
    "View",
    viewButtons.map((v) =>
      fixedWidth(
        consoleButton(updaters, {
          name: v.label,
          title: v.title,
          active: () => store.desk.viewMode === v.mode,
          // View-mode failures are not reported to the operator.
          onClick: () => setViewMode(v.mode).catch((e) => console.warn("view mode", errorText(e))),
        }),
        v.width,
      ),
    ),
  );
  views.classList.add("view-group");
  return views;
}

function compactPreference(updaters: Updaters): HTMLElement {
  return group("Compact", [onOff(updaters, () => store.detailsHidden, () => setDetailsHidden(!store.detailsHidden))]);
}

function fitScreenPreference(updaters: Updaters): HTMLElement {
  return group("1080", [
    onOff(
      updaters,
      () => store.fitScreen,
      () => setFitScreen(!store.fitScreen),
      "Fit the whole panel on a 1920×1080 screen: tighter spacing, one bottom bar",
    ),
  ]);
}

// Shown only while a joystick or gamepad is connected.
function joystickPreference(updaters: Updaters): HTMLElement {
  const padName = makeElement("span", "joystick-name mono-small");
  const joystick = makeRow("toolbar-group joystick-group", [
    group("Joystick", [
      padName,
      onOff(
        updaters,
        () => store.joystick.enabled,
        () => setJoystickEnabled(!store.joystick.enabled),
        "Drive the selected camera with the connected joystick or gamepad",
      ),
    ]),
    wideDivider(),
  ]);
  updaters.push(() => {
    setHidden(joystick, store.joystick.name === "");
    setText(padName, store.joystick.name);
    setTitle(padName, store.joystick.name);
  });
  return joystick;
}

function channelPages(updaters: Updaters): HTMLElement {
  const label = fixedWidth(makeElement("span", "page-label"), 46);
  const pages = makeRow("toolbar-group page-group", [
    iconButton(updaters, { name: "◀", size: 24, enabled: () => store.page > 0, onClick: () => previousPage() }),
    label,
    iconButton(updaters, { name: "▶", size: 24, enabled: () => store.page < pageCount() - 1, onClick: () => nextPage() }),
  ]);
  updaters.push(() => {
    setHidden(pages, pageCount() <= 1);
    setText(label, pageLabel());
  });
  return pages;
}

function onlineIndicator(updaters: Updaters): HTMLElement {
  const onlineDot = makeElement("span", "dot");
  const onlineText = makeElement("span", "online-text");
  updaters.push(() => {
    onlineDot.classList.toggle("lit", onlineCount() > 0);
    setText(onlineText, `${onlineCount()}/${configuredCount()} online`);
  });
  return makeRow("toolbar-group online", [onlineDot, onlineText]);
}

function tallyIndicator(updaters: Updaters): HTMLElement {
  const tallyDot = makeElement("span", "dot");
  // Cut with an ellipsis where the toolbar is short of room; the whole text is the tooltip.
  const tallyText = makeElement("span", "tally-status");
  const tally = makeRow("toolbar-group tally", [tallyDot, tallyText]);
  updaters.push(() => {
    const status = tallyStatusText(store.tally.config, String(store.tally.snapshot.status ?? ""));
    setHidden(tally, store.tally.config.kind === "none");
    setText(tallyText, status);
    setTitle(tallyText, status);
    tallyDot.classList.toggle("bad", tallyIsBad(status));
    tallyDot.classList.toggle("lit", !tallyIsBad(status));
  });
  return tally;
}

function reconnectButton(updaters: Updaters): HTMLElement {
  return fixedWidth(
    consoleButton(updaters, { name: "Reconnect", onClick: () => void connectAll().catch((e) => console.warn("reconnect", errorText(e))) }),
    84,
  );
}

// Only for cameras that record to their own card. Where the toolbar is narrow the glyph
// stands alone (the stylesheet hides the word; the tooltip says what it does).
function playbackButton(updaters: Updaters): HTMLElement {
  return consoleButton(updaters, {
    className: "toolbar-playback",
    name: "Playback",
    icon: "▶",
    title: "Play back, copy or delete the selected camera's recordings (Ctrl/⌘ Shift K)",
    shown: () => capabilitiesOf(store.selected).cameraAudio,
    onClick: () => {
      invoke("album_open", { index: store.selected }).catch((e) => console.warn("clips", errorText(e)));
    },
  });
}

// 84 px wide, or its glyph alone where the toolbar is narrow (the stylesheet's).
function settingsButton(updaters: Updaters, openSettings: () => void): HTMLElement {
  return consoleButton(updaters, {
    className: "toolbar-settings",
    name: "Settings",
    icon: "☰",
    title: "Settings",
    onClick: () => openSettings(),
  });
}

function panelLock(updaters: Updaters): HTMLElement {
  return makeColumn("toolbar-group captioned lock-group", [
    makeElement("span", "lock-label", "LOCK"),
    makeRow("toolbar-controls", [
      onOff(updaters, () => store.locked, () => void setLocked(!store.locked), undefined, "var(--live-red)"),
    ]),
  ]);
}

export function buildToolbar(updaters: Updaters, openSettings: () => void): HTMLElement {
  return makeRow("toolbar", [
    logo(),
    brandAndShow(updaters),
    spacer(),
    viewModes(updaters),
    wideDivider(),
    compactPreference(updaters),
    wideDivider(),
    fitScreenPreference(updaters),
    wideDivider(),
    joystickPreference(updaters),
    channelPages(updaters),
    makeElement("div", "vdivider"),
    onlineIndicator(updaters),
    tallyIndicator(updaters),
    reconnectButton(updaters),
    playbackButton(updaters),
    settingsButton(updaters, openSettings),
    panelLock(updaters),
  ]);
}
