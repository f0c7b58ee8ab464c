// The Settings dialog's Tally Source section: which switcher lights the strips and how to
// reach it. Every change goes to the back end at once (it is not part of the dialog's
// working copy) and the back end's "tally" events bring the status back.
import "./settings-tally.css";
import { tallyKindInfo, tallyKinds } from "../desk/capabilities";
import { parsePort, textButton } from "./settings-kit";
import { openLink } from "../services/system";
import { store } from "../desk/state";
import type { TallyConfig, TallyKind, TallySnapshot } from "../backend/types";
import { button, makeElement, menuOption, sectionCaption, spacer, textField, type Updaters } from "../kit/widgets";
import { applyTally, errorText, reconnectTally } from "../desk/wiring";

// The page that "Get Tarvo" opens. No maker's address is known to us, so it is a reserved
// example name, which can never lead an operator to a stranger's site.
export const TARVO_PRODUCT_PAGE = "https://tarvo.example/";

const INTRO: Record<TallyKind, string> = {
  none: "Tally is off. Pick a switcher to light the strips red on program and green on preview.",
  tarvo:
    "Tarvo is found automatically on the local network — no address to enter. Each channel's key is the Tarvo input name, spelled as it appears there. Tarvo also lights the cameras' own tally LEDs over NDI, which is the only way to drive them: no OBSBOT command set has a tally command.",
  vMix: "vMix TCP API, normally port 8099 (enable it in vMix under Settings ▸ Web Controller). Each channel's key is its vMix input number, counting from 1.",
  obs: "obs-websocket v5, normally port 4455 — the password is the one in OBS under Tools ▸ WebSocket Server Settings. Each channel's key is the OBS source name, spelled exactly as in OBS. Preview tally needs studio mode on.",
  atem: "ATEM on UDP 9910. Each channel's key is its ATEM input number. Tally follows the program and preview buses; a camera live only through a key shows green rather than red unless the switcher sends its own tally table.",
};

export function tallyIntroText(kind: TallyKind): string {
  return INTRO[kind] ?? INTRO.none;
}

// The settings after pressing a kind's button: that kind with its usual port; the host
// and password stay.
export function withTallyKind(config: TallyConfig, kind: TallyKind): TallyConfig {
  return { ...config, kind, port: tallyKindInfo(kind).port };
}

// The tally status as the operator reads it: the back end's, except where a switcher kind
// that needs an address has none, which the back end reports as "Off" beside the kind's
// lit button; that says what is missing instead.
export function tallyStatusText(config: TallyConfig, status: string): string {
  const needsHost = config.kind === "vMix" || config.kind === "obs" || config.kind === "atem";
  if (needsHost && config.host.trim() === "") {
    const label = tallyKinds.find((k) => k.kind === config.kind)?.label ?? config.kind;
    return `No address: type the ${label} address`;
  }
  return status;
}

// The Tarvo search's own line: what was found, else "Searching…" while the search runs. A
// search that failed (the status then carries the error after a colon) is said by the
// status alone, not contradicted here.
export function tarvoFoundText(snapshot: TallySnapshot): string {
  const names = snapshot.discoveredTarvo ?? [];
  if (names.length === 1) return `Found: ${names[0]}`;
  return String(snapshot.status ?? "").includes(":") ? "" : "Searching…";
}

function sendTally(change: Partial<TallyConfig>): void {
  applyTally({ ...store.tally.config, ...change }).catch((e) => console.warn("apply_tally", errorText(e)));
}

function reconnect(): void {
  reconnectTally().catch((e) => console.warn("reconnect_tally", errorText(e)));
}

export function tallySection(updaters: Updaters): HTMLDivElement {
  const kinds = makeElement("div", "tally-kinds");
  for (const info of tallyKinds) {
    const b = button(updaters, {
      className: "console compact tally-kind",
      name: info.label,
      active: () => store.tally.config.kind === info.kind,
      onClick: () => sendTally(withTallyKind(store.tally.config, info.kind)),
    });
    b.dataset.kind = info.kind;
    kinds.append(b);
  }

  const found = makeElement("span", "tally-found");
  const instance = makeElement("select", "tally-instance");
  instance.addEventListener("change", () => sendTally({ host: instance.value }));
  const tarvo = makeElement("div", "tally-group tally-tarvo");
  tarvo.append(
    found,
    instance,
    textButton("Rescan", reconnect),
    textButton("Get Tarvo", () => void openLink(TARVO_PRODUCT_PAGE)),
  );

  const config = () => store.tally.config;
  const host = textField(updaters, {
    className: "mono tally-host",
    value: () => config().host,
    placeholder: "192.168.1.10",
    onCommit: (text) => sendTally({ host: text.trim() }),
  });
  const port: HTMLInputElement = textField(updaters, {
    className: "mono tally-port",
    value: () => String(config().port),
    placeholder: "port",
    onCommit: (text) => {
      const p = parsePort(text);
      if (p === null) port.value = String(config().port);
      else sendTally({ port: p });
    },
  });
  const password = textField(updaters, {
    className: "tally-password",
    value: () => config().password,
    placeholder: "password",
    shown: () => tallyKindInfo(config().kind).password,
    onCommit: (text) => sendTally({ password: text }),
  });
  password.type = "password";
  const address = makeElement("div", "tally-group tally-address");
  address.append(host, port, password, textButton("Reconnect", reconnect));

  const status = makeElement("span", "tally-status-text");
  const row = makeElement("div", "tally-row");
  row.append(sectionCaption("Tally Source"), kinds, tarvo, address, spacer(), status);
  const intro = makeElement("p", "settings-intro tally-intro");
  const midiNote = makeElement("p", "settings-note");

  const section = makeElement("div", "settings-section tally-section");
  section.append(row, intro, midiNote);

  let menuBuilt = "";
  updaters.push(() => {
    const { config, snapshot } = store.tally;
    const info = tallyKindInfo(config.kind);
    tarvo.hidden = !info.discovery;
    address.hidden = !info.address;

    const names = snapshot.discoveredTarvo ?? [];
    instance.hidden = names.length < 2;
    const foundText = tarvoFoundText(snapshot);
    found.hidden = names.length >= 2 || foundText === "";
    found.textContent = foundText;
    if (document.activeElement !== instance) {
      const wanted = JSON.stringify(names);
      if (wanted !== menuBuilt) {
        menuBuilt = wanted;
        instance.replaceChildren(menuOption("", "First found"), ...names.map((n) => menuOption(n, n)));
      }
      instance.value = config.host;
    }

    status.textContent = tallyStatusText(config, snapshot.status);
    intro.textContent = tallyIntroText(config.kind);

    const last = store.midi.status.lastReceived;
    midiNote.hidden = !last;
    midiNote.textContent = last
      ? `Last MIDI in: ${last}  ·  ${store.midi.status.sources.length} source(s) connected`
      : "";
  });
  return section;
}
