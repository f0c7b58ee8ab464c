// The CHANNEL SETTINGS dialog: the eight camera slots edited on a working copy and sent
// together with Apply, and the search for cameras on the network.
import "./settings.css";
import { invoke } from "../backend/backend";
import {
  defaultPortFor,
  protocolKinds,
  sameMidiBinding,
  tallyKindInfo,
  usesViscaTransport,
  viscaTransports,
} from "../desk/capabilities";
import { alertDialog } from "../services/dialogs";
import { remoteControlSection } from "./settings-control";
import { CHANNEL_COUNT, defaultChannelConfig, offRender, onMidiLearned, onRender, store } from "../desk/state";
import type { ChannelConfig, DiscoveredCamera, DiscoveryReport, MidiBinding, NdiSource } from "../backend/types";
import { tallySection } from "./settings-tally";
import { learnedAction, midiSection } from "./settings-midi";
import { midiLearnCell, parsePort, textButton } from "./settings-kit";
import {
  button,
  divider,
  makeElement,
  selectField,
  spacer,
  switchControl,
  textField,
  type Choice,
  type Updaters,
} from "../kit/widgets";
import {
  applyConfigs,
  discoverCameras,
  errorText,
  listNdiSources,
  midiCancelLearn,
} from "../desk/wiring";
import { pad2 } from "../kit/format";

export const NDI_LIST_INTERVAL_MS = 2000;
export const DEFAULT_VISCA_PORT = 52381;

export const INTRO_TEXT =
  "Each channel picks its own protocol. OBSBOT Tail speaks Sony-style VISCA over UDP 52381; Panasonic AW uses its HTTP CGI interface on port 80; generic VISCA needs its transport chosen, because raw-over-TCP and Sony-encapsulated-over-UDP are not interchangeable and picking wrong looks exactly like a dead camera. Give every camera a fixed address or a DHCP reservation — one that moves address mid-show is the thing this panel cannot recover from on its own.";
export const NO_FREE_CHANNEL = "Every channel already has an address. Clear one to make room.";
const SEARCHING_TEXT =
  "Searching the network for cameras… a few seconds on a normal network, up to half a minute on a wide one.";

// Pure rules of the dialog ----------------------------------------------------------------

// "CAM " and digits: a name nobody chose, which a found camera's own name may replace.
export function isDefaultName(name: string): boolean {
  return /^CAM \d+$/.test(name.trim());
}

export function chooseProtocol(record: ChannelConfig, kind: ChannelConfig["protocolKind"]): void {
  record.protocolKind = kind;
  record.port = defaultPortFor(kind, record.viscaTransport);
}

export function chooseTransport(record: ChannelConfig, mode: ChannelConfig["viscaTransport"]): void {
  record.viscaTransport = mode;
  record.port = viscaTransports.find((t) => t.mode === mode)?.port ?? DEFAULT_VISCA_PORT;
}

// Tidies the working copy before it is sent: names and hosts trimmed, a blank name back to
// "CAM {n}", a blank tally key to null.
export function tidyForApply(copy: ChannelConfig[]): void {
  copy.forEach((r, i) => {
    const name = (r.name ?? "").trim();
    r.name = name === "" ? `CAM ${i + 1}` : name;
    r.host = (r.host ?? "").trim();
    const key = typeof r.tallyKey === "string" ? r.tallyKey.trim() : "";
    r.tallyKey = key === "" ? null : key;
  });
}

// What the dialog edits. Everything else of a channel (credentials, record arming,
// exposure recall, the preset records) may have changed on the back end while the dialog
// was open, so it is taken from the desk as it is at Apply, never from the copy.
export const DIALOG_FIELDS = [
  "name",
  "host",
  "port",
  "isEnabled",
  "protocolKind",
  "viscaTransport",
  "ndiSource",
  "tallyKey",
  "midiBinding",
] as const satisfies readonly (keyof ChannelConfig)[];

export function mergeForApply(current: ChannelConfig[], copy: ChannelConfig[]): ChannelConfig[] {
  return copy.map((edited, i) => {
    const merged: ChannelConfig = { ...(current[i] ?? edited), id: i + 1 };
    for (const field of DIALOG_FIELDS) (merged as unknown as Record<string, unknown>)[field] = edited[field];
    return merged;
  });
}

// A learned camera-select binding: one MIDI message selects at most one camera.
export function takeCameraBinding(copy: ChannelConfig[], slot: number, binding: MidiBinding): void {
  if (slot < 1 || slot > copy.length) return;
  for (const r of copy) if (sameMidiBinding(r.midiBinding, binding)) r.midiBinding = null;
  copy[slot - 1].midiBinding = { ...binding };
}

export interface DiscoveryState {
  searching: boolean;
  report: DiscoveryReport | null;
  error: string;
  added: Set<string>;
  notice: string;
}

export function emptyDiscovery(): DiscoveryState {
  return { searching: false, report: null, error: "", added: new Set(), notice: "" };
}

// Puts a found camera into the first channel without an address; false when none is free.
export function addFoundCamera(copy: ChannelConfig[], d: DiscoveryState, camera: DiscoveredCamera): boolean {
  const match = camera.matches[0];
  const free = copy.find((r) => (r.host ?? "").trim() === "");
  if (!free || !match) {
    if (!free) d.notice = NO_FREE_CHANNEL;
    return false;
  }
  free.host = camera.host;
  if (camera.name && isDefaultName(free.name ?? "")) free.name = camera.name;
  free.protocolKind = match.kind;
  free.port = match.port;
  free.viscaTransport = match.viscaTransport;
  free.isEnabled = true;
  d.added.add(camera.host);
  d.notice = "";
  return true;
}

export function addAllFound(copy: ChannelConfig[], d: DiscoveryState): void {
  for (const camera of d.report?.found ?? []) {
    if (!d.added.has(camera.host)) addFoundCamera(copy, d, camera);
  }
}

export function kindLabel(kind: string): string {
  return protocolKinds.find((k) => k.kind === kind)?.label ?? kind;
}

export function matchesText(camera: DiscoveredCamera): string {
  const [first, ...rest] = camera.matches;
  const label = first ? kindLabel(first.kind) : "";
  if (rest.length === 0) return label;
  const others = [...new Set(rest.map((m) => kindLabel(m.kind)))];
  return `${label}  (also answers as ${others.join(", ")})`;
}

export function reportSummary(report: DiscoveryReport): string {
  const networks = report.networks.join(", ");
  const n = report.found.length;
  if (n === 0) {
    return `Nothing new found among ${report.scanned} addresses on ${networks}. Check the camera is powered, on this network, and has its network control switched on (a Panasonic needs IP REMOTE, an ONVIF camera needs ONVIF enabled).`;
  }
  return `Found ${n} camera${n === 1 ? "" : "s"} among ${report.scanned} addresses on ${networks}. Cameras already in a channel are not listed.`;
}

export function tallyHeadText(): string {
  return tallyKindInfo(store.tally.config.kind).keyPrompt.toUpperCase();
}

// The search the Find button runs. Automated tests put a stand-in result in its place, so
// that they never scan the machine's own networks.
type CameraSearch = (skip: string[]) => Promise<DiscoveryReport>;
let cameraSearch: CameraSearch = discoverCameras;
export function useDiscoveryStandIn(search: CameraSearch | null): void {
  cameraSearch = search ?? discoverCameras;
}

// Shared builders (the MIDI and tally sections use them too) ------------------------------

// Cells of a channel row -------------------------------------------------------------------

export function protocolCell(updaters: Updaters, record: ChannelConfig, refresh: () => void): HTMLDivElement {
  const kinds: Choice[] = protocolKinds.map((k) => [k.kind, k.label]);
  const select = selectField(updaters, {
    className: "protocol-select",
    choices: () => kinds,
    value: () => record.protocolKind,
    onChange: (kind) => {
      chooseProtocol(record, kind as ChannelConfig["protocolKind"]);
      refresh();
    },
  });
  const transports = makeElement("div", "protocol-transports");
  for (const t of viscaTransports) {
    transports.append(
      button(updaters, {
        className: "console compact protocol",
        name: t.label,
        title: t.detail,
        active: () => record.viscaTransport === t.mode,
        onClick: () => {
          chooseTransport(record, t.mode);
          refresh();
        },
      }),
    );
  }
  const cell = makeElement("div", "protocol-cell");
  cell.append(select, transports);
  updaters.push(() => {
    transports.hidden = !usesViscaTransport(record.protocolKind);
  });
  return cell;
}

// Values of the tally menu's own entries begin with NUL, which no input name holds.
const TALLY_MENU_NONE = "\u0000";
const TALLY_MENU_CLEAR = "\u0000clear";
const TALLY_MENU_EMPTY = "\u0000empty";

export function tallyKeyCell(updaters: Updaters, record: ChannelConfig): HTMLDivElement {
  const kind = () => store.tally.config.kind;
  const field = textField(updaters, {
    value: () => record.tallyKey ?? "",
    placeholder: () => (kind() === "obs" ? "Source name" : String(record.id)),
    enabled: () => kind() !== "none",
    onInput: (text) => {
      record.tallyKey = text === "" ? null : text;
    },
  });
  const menuChoices = (): Choice[] => {
    const names = Object.keys(store.tally.snapshot.states ?? {}).sort();
    const hasKey = record.tallyKey != null && record.tallyKey !== "";
    return [
      [TALLY_MENU_NONE, "▾"],
      ...(names.length === 0 ? [[TALLY_MENU_EMPTY, "No inputs seen yet", true] as const] : []),
      ...names.map((n): Choice => [n, n]),
      ...(hasKey ? [[TALLY_MENU_CLEAR, "Clear"] as const] : []),
    ];
  };
  // The menu only picks: it always shows its own ▾ entry.
  const menu: HTMLSelectElement = selectField(updaters, {
    className: "tally-menu",
    title: "Pick from Tarvo's current input names",
    shown: () => tallyKindInfo(kind()).discovery,
    choices: menuChoices,
    value: () => TALLY_MENU_NONE,
    onChange: (v) => {
      if (v === TALLY_MENU_CLEAR) record.tallyKey = null;
      else if (!v.startsWith(TALLY_MENU_NONE)) record.tallyKey = v;
      field.value = record.tallyKey ?? "";
      menu.value = TALLY_MENU_NONE;
    },
  });
  const cell = makeElement("div", "tally-cell");
  cell.append(field, menu);
  updaters.push(() => {
    field.classList.toggle("mono", kind() !== "obs");
    cell.classList.toggle("disabled", kind() === "none");
  });
  return cell;
}

export interface NdiSourceState {
  sources: NdiSource[];
  error: string;
}

export function ndiSourceCell(updaters: Updaters, record: ChannelConfig, state: () => NdiSourceState): HTMLSelectElement {
  const chosen = () => record.ndiSource ?? "";
  // The listing repeats every 2 s: the kit leaves an open menu alone while it is unchanged.
  return selectField(updaters, {
    className: "ndi-source-select",
    title: () => state().error || "The NDI source shown for this camera in the NDI layout",
    choices: () => {
      const { sources, error } = state();
      const names = sources.map((s) => s.name);
      const list: Choice[] = [["", error ? "Auto (NDI unavailable)" : "Auto — this camera's address"]];
      for (const n of names) list.push([n, n]);
      if (chosen() !== "" && !names.includes(chosen())) list.push([chosen(), `${chosen()} (not found)`]);
      return list;
    },
    value: chosen,
    onChange: (v) => {
      record.ndiSource = v;
    },
  });
}

// The dialog --------------------------------------------------------------------------------

let openDialog: ChannelSettingsDialog | null = null;

export function currentChannelSettings(): ChannelSettingsDialog | null {
  return openDialog;
}

export class ChannelSettingsDialog {
  readonly copy: ChannelConfig[];
  readonly updaters: Updaters = [];
  readonly overlay: HTMLDivElement;
  readonly ndi: NdiSourceState = { sources: [], error: "" };
  readonly discovery: DiscoveryState = emptyDiscovery();
  private readonly discoverArea: HTMLDivElement;
  private readonly findButton: HTMLButtonElement;
  private readonly firstField: HTMLInputElement;
  private ndiTimer: ReturnType<typeof setInterval> | null = null;
  private dropLearned: (() => void) | null = null;
  private readonly onPageRender = () => this.refresh();
  private applying = false;
  closed = false;

  constructor() {
    this.copy = Array.from({ length: CHANNEL_COUNT }, (_, i) => ({
      ...(store.desk.channels[i] ?? defaultChannelConfig(i)),
      id: i + 1,
    }));

    this.overlay = makeElement("div", "modal-overlay settings-overlay");
    const panel = makeElement("div", "modal settings");
    panel.setAttribute("role", "dialog");
    panel.setAttribute("aria-modal", "true");
    this.overlay.append(panel);

    const table = makeElement("div", "settings-table");
    table.append(this.headRow());
    let first: HTMLInputElement | null = null;
    for (const record of this.copy) {
      const row = this.channelRow(record);
      first ??= row.querySelector("input");
      table.append(row);
    }
    this.firstField = first!;

    this.discoverArea = makeElement("div", "discover");
    this.findButton = textButton("Find cameras on the network", () => void this.findCameras());
    const actions = makeElement("div", "settings-actions");
    actions.append(
      this.findButton,
      textButton("Enable all with an address", () => this.enableAllWithAddress()),
      textButton(`Reset ports to ${DEFAULT_VISCA_PORT}`, () => this.resetPorts()),
      spacer(),
      textButton("Cancel", () => this.close()),
      textButton("Apply", () => void this.apply(), true),
    );

    panel.append(
      makeElement("span", "wordmark small", "CHANNEL SETTINGS"),
      makeElement("p", "settings-intro", INTRO_TEXT),
      table,
      this.discoverArea,
      // The MIDI Control, Tally Source and Remote Control sections go here, between dividers.
      divider(),
      midiSection(this.updaters),
      divider(),
      tallySection(this.updaters),
      divider(),
      remoteControlSection(this.updaters),
      divider(),
      actions,
    );

    this.overlay.addEventListener("pointerdown", (e) => {
      if (e.target === this.overlay) this.close();
    });
    this.overlay.addEventListener("keydown", (e) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      e.stopPropagation();
      this.close();
    });
    this.drawDiscovery();
  }

  open(): void {
    this.listNdiSources();
    this.ndiTimer = setInterval(() => this.listNdiSources(), NDI_LIST_INTERVAL_MS);
    this.dropLearned = onMidiLearned((slot, binding) => this.learned(slot, binding));
    onRender(this.onPageRender);
    document.body.append(this.overlay);
    this.refresh();
    this.firstField.focus();
  }

  refresh(): void {
    for (const update of this.updaters) update();
  }

  close(): void {
    if (this.closed) return;
    this.closed = true;
    if (this.ndiTimer !== null) clearInterval(this.ndiTimer);
    this.ndiTimer = null;
    midiCancelLearn().catch(() => {});
    this.dropLearned?.();
    this.dropLearned = null;
    offRender(this.onPageRender);
    this.overlay.remove();
    if (openDialog === this) openDialog = null;
  }

  private headRow(): HTMLDivElement {
    const row = makeElement("div", "settings-row head");
    const tally = makeElement("span", "", tallyHeadText());
    for (const text of ["CH", "NAME", "IP ADDRESS OR HOSTNAME", "PORT", "ON", "PROTOCOL"]) row.append(makeElement("span", "", text));
    row.append(tally, makeElement("span", "", "MIDI SELECT"), makeElement("span", "", "NDI SOURCE"));
    this.updaters.push(() => {
      tally.textContent = tallyHeadText();
    });
    return row;
  }

  private channelRow(record: ChannelConfig): HTMLDivElement {
    const n = record.id;
    const u = this.updaters;
    const name = textField(u, {
      value: () => record.name ?? "",
      placeholder: `CAM ${n}`,
      onInput: (t) => (record.name = t),
    });
    const host = textField(u, {
      className: "mono",
      value: () => record.host ?? "",
      placeholder: `192.168.1.${50 + n}`,
      onInput: (t) => (record.host = t),
    });
    const port = textField(u, {
      className: "mono",
      value: () => String(record.port ?? ""),
      placeholder: String(DEFAULT_VISCA_PORT),
      onInput: (t) => {
        const p = parsePort(t);
        if (p !== null) record.port = p;
      },
    });
    const sw = switchControl(u, {
      on: () => record.isEnabled === true,
      onToggle: () => {
        record.isEnabled = !record.isEnabled;
        this.refresh();
      },
    });
    const row = makeElement("div", "settings-row");
    row.dataset.channel = String(n);
    row.append(
      makeElement("span", "settings-ch", pad2(n)),
      name,
      host,
      port,
      sw,
      protocolCell(u, record, () => this.refresh()),
      tallyKeyCell(u, record),
      midiLearnCell(u, n, () => record.midiBinding, () => {
        record.midiBinding = null;
        this.refresh();
      }),
      ndiSourceCell(u, record, () => this.ndi),
    );
    return row;
  }

  // Answers are applied whenever they arrive; calls are not serialised.
  private listNdiSources(): void {
    listNdiSources().then(
      (sources) => {
        this.ndi.sources = Array.isArray(sources) ? sources : [];
        this.ndi.error = "";
        if (!this.closed) this.refresh();
      },
      (e) => {
        this.ndi.sources = [];
        this.ndi.error = errorText(e);
        if (!this.closed) this.refresh();
      },
    );
  }

  private learned(slot: number, binding: MidiBinding): void {
    // Action slots (below 0) belong to the MIDI Control section, which saves them at once.
    if (slot > 0) takeCameraBinding(this.copy, slot, binding);
    else if (slot < 0) learnedAction(slot, binding);
    this.refresh();
  }

  async findCameras(): Promise<void> {
    const d = this.discovery;
    if (d.searching) return;
    d.searching = true;
    d.error = "";
    d.notice = "";
    this.findButton.disabled = true;
    this.drawDiscovery();
    const skip = this.copy.map((r) => (r.host ?? "").trim()).filter((h) => h !== "");
    try {
      d.report = await cameraSearch(skip);
      d.added = new Set();
    } catch (e) {
      d.error = errorText(e);
    }
    d.searching = false;
    this.findButton.disabled = false;
    this.drawDiscovery();
  }

  private drawDiscovery(): void {
    const d = this.discovery;
    const area = this.discoverArea;
    area.hidden = !d.searching && !d.report && !d.error;
    const parts: HTMLElement[] = [];
    if (d.searching) {
      parts.push(makeElement("div", "discover-note", SEARCHING_TEXT));
    } else if (d.error) {
      parts.push(makeElement("div", "discover-note error", `The search failed: ${d.error}`));
    } else if (d.report) {
      const report = d.report;
      parts.push(makeElement("div", "discover-note", reportSummary(report)));
      for (const camera of report.found) parts.push(this.foundRow(camera));
      if (report.found.filter((c) => !d.added.has(c.host)).length > 1) {
        const row = makeElement("div", "discover-all");
        row.append(textButton("Add all", () => this.afterAdd(() => addAllFound(this.copy, d))));
        parts.push(row);
      }
    }
    if (d.notice) parts.push(makeElement("div", "discover-notice", d.notice));
    area.replaceChildren(...parts);
  }

  private foundRow(camera: DiscoveredCamera): HTMLDivElement {
    const row = makeElement("div", "discover-row");
    row.title = camera.matches.map((m) => m.detail).join(" · ");
    const added = this.discovery.added.has(camera.host);
    const add = textButton(added ? "Added" : "Add", () =>
      this.afterAdd(() => addFoundCamera(this.copy, this.discovery, camera)),
    );
    add.disabled = added;
    row.append(
      makeElement("span", "discover-host mono", camera.host),
      makeElement("span", "discover-name", camera.name || "—"),
      makeElement("span", "discover-kind", matchesText(camera)),
      add,
    );
    return row;
  }

  private afterAdd(add: () => void): void {
    add();
    this.drawDiscovery();
    this.refresh();
  }

  enableAllWithAddress(): void {
    for (const r of this.copy) if ((r.host ?? "").trim() !== "") r.isEnabled = true;
    this.refresh();
  }

  resetPorts(): void {
    for (const r of this.copy) r.port = DEFAULT_VISCA_PORT;
    this.refresh();
  }

  // The edits go out merged into the desk as the back end has it now: a preset stored or a
  // camera armed while the dialog was open stays. A refusal keeps the dialog and its edits
  // and says why.
  async apply(): Promise<void> {
    if (this.applying || this.closed) return;
    this.applying = true;
    try {
      tidyForApply(this.copy);
      this.refresh();
      let current = store.desk.channels;
      try {
        current = (await invoke("get_desk")).channels;
      } catch {
        // the page's own copy of the desk, kept current by the back end's events
      }
      await applyConfigs(mergeForApply(current, this.copy));
      this.close();
    } catch (e) {
      await alertDialog(errorText(e), { title: "Channel Settings", kind: "error" });
    } finally {
      this.applying = false;
    }
  }
}

// Opens the dialog over the main window, built from the desk of this moment; one at a time.
export function openChannelSettings(): void {
  if (openDialog && !openDialog.closed) return;
  openDialog = new ChannelSettingsDialog();
  openDialog.open();
}
