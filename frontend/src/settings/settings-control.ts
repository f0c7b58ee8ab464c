// The Remote Control section of the CHANNEL SETTINGS dialog: the server's on/off switch,
// the switch that opens it to other computers, its port, and its status. Changes go to
// the back end at once and stay when the dialog is cancelled.
import "./settings-control.css";
import { parsePort } from "./settings-kit";
import { store } from "../desk/state";
import type { ControlConfig, ControlStatus } from "../backend/types";
import { makeElement, setText, spacer, switchControl, textField, type Updaters } from "../kit/widgets";
import { errorText, setControl } from "../desk/wiring";

export const DEFAULT_CONTROL_PORT = 9110;

// A desk without settings counts as on, port 9110, this computer only.
export function controlConfig(): ControlConfig {
  const c = store.desk.control;
  return {
    enabled: c?.enabled ?? true,
    port: c?.port ?? DEFAULT_CONTROL_PORT,
    network: c?.network ?? false,
  };
}

export function controlStatusText(config: ControlConfig, status: ControlStatus): string {
  if (!config.enabled) return "Off";
  if (status.error) return status.error;
  if (status.listening) return `Listening · ${status.clients} client${status.clients === 1 ? "" : "s"} connected`;
  return "Starting…";
}

export function controlIntroText(config: ControlConfig, status: ControlStatus): string {
  const port = status.port || config.port;
  const lock = "The panel LOCK blocks camera commands from Companion as it does on screen.";
  if (!config.network) {
    return `Lets Bitfocus Companion control Kelmar with the "Orvane Works Kelmar" module: in Companion, add the module and point it at 127.0.0.1, port ${port}. The server is for this computer only; switch on Other computers to let Companion on another computer connect. ${lock}`;
  }
  const where = status.addresses.length
    ? status.addresses.map((a) => `${a}:${port}`).join(", ")
    : `this PC, port ${port}`;
  return `Lets Bitfocus Companion control Kelmar with the "Orvane Works Kelmar" module: in Companion, add the module and point it at ${where} (or 127.0.0.1 when Companion runs on this PC). ${lock}`;
}

function send(config: ControlConfig): void {
  setControl(config).catch((e) => console.warn("set_control", errorText(e)));
}

export function remoteControlSection(updaters: Updaters): HTMLDivElement {
  const on = () => controlConfig().enabled;
  const onOff = switchControl(updaters, {
    on,
    onToggle: () => send({ ...controlConfig(), enabled: !controlConfig().enabled }),
  });
  onOff.dataset.control = "control-enabled";
  const network = switchControl(updaters, {
    on: () => controlConfig().network === true,
    enabled: on,
    onToggle: () => send({ ...controlConfig(), network: !controlConfig().network }),
  });
  network.dataset.control = "control-network";
  const commit = () => {
    const p = parsePort(port.value);
    if (p !== null && p !== controlConfig().port) send({ ...controlConfig(), port: p });
  };
  const port: HTMLInputElement = textField(updaters, {
    className: "tally-port mono",
    value: () => String(controlConfig().port),
    placeholder: String(DEFAULT_CONTROL_PORT),
    enabled: on,
    onCommit: commit,
  });
  port.addEventListener("keydown", (e) => {
    if (e.key === "Enter") commit();
  });
  const status = makeElement("span", "tally-status-text");
  const intro = makeElement("p", "settings-intro");

  const row = makeElement("div", "tally-row");
  row.append(
    makeElement("span", "section-caption", "Remote Control (Companion)"),
    onOff,
    makeElement("span", "control-caption", "Other computers"),
    network,
    makeElement("span", "control-caption", "Port"),
    port,
    spacer(),
    status,
  );
  const section = makeElement("div", "remote-control-section");
  section.append(row, intro);

  const update = () => {
    const config = controlConfig();
    setText(status, controlStatusText(config, store.control));
    setText(intro, controlIntroText(config, store.control));
  };
  update();
  updaters.push(update);
  return section;
}
