import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../src/backend/backend", () => import("./fake-backend"));

import { controlIntroText, controlStatusText } from "../src/settings/settings-control";
import { currentChannelSettings, openChannelSettings } from "../src/settings/settings";
import { resetState, store } from "../src/desk/state";
import type { ControlConfig, ControlStatus } from "../src/backend/types";
import { resetWiring } from "../src/desk/wiring";
import { backend } from "./fake-backend";

const flush = async (n = 4) => {
  for (let i = 0; i < n; i++) await Promise.resolve();
};
const section = () => document.querySelector(".remote-control-section") as HTMLElement;
const q = <T extends HTMLElement>(sel: string) => section().querySelector(sel) as T;
const sent = () => backend.calls.filter(([c]) => c === "set_control").map(([, a]) => (a as { config: ControlConfig }).config);
const status = (s: Partial<ControlStatus>): ControlStatus => ({
  listening: true,
  port: 9110,
  clients: 0,
  error: null,
  addresses: [],
  network: true,
  ...s,
});

beforeEach(() => {
  resetState();
  resetWiring();
  backend.reset();
  // set_control answers with a status of the settings sent; the rest with null.
  backend.answers.set_control = ({ config }: { config: ControlConfig }): ControlStatus => ({
    listening: config.enabled,
    port: config.port,
    clients: 0,
    error: null,
    addresses: [],
    network: !!config.network,
  });
  backend.answerRest(null);
  document.body.replaceChildren();
  store.desk.control = { enabled: true, port: 9110, network: false };
  openChannelSettings();
});
afterEach(() => {
  currentChannelSettings()?.close();
  document.body.replaceChildren();
});

describe("remote control texts", () => {
  const on: ControlConfig = { enabled: true, port: 9110, network: true };
  it("status: off, the error, the clients, or starting", () => {
    const cases: [ControlConfig, Partial<ControlStatus>, string][] = [
      [{ ...on, enabled: false }, { listening: false }, "Off"],
      [on, { listening: false, error: "Port 9110 is not available: Address already in use (os error 98)" },
        "Port 9110 is not available: Address already in use (os error 98)"],
      [on, { clients: 1 }, "Listening · 1 client connected"],
      [on, { clients: 3 }, "Listening · 3 clients connected"],
      [on, { clients: 0 }, "Listening · 0 clients connected"],
      [on, { listening: false }, "Starting…"],
    ];
    for (const [config, s, text] of cases) expect(controlStatusText(config, status(s))).toBe(text);
  });

  it("intro: where to point Companion", () => {
    expect(controlIntroText(on, status({}))).toContain("point it at this PC, port 9110 (or 127.0.0.1");
    expect(controlIntroText(on, status({ addresses: ["10.0.0.2", "192.168.1.5"] }))).toContain(
      "point it at 10.0.0.2:9110, 192.168.1.5:9110 (or 127.0.0.1 when Companion runs on this PC).",
    );
    const local = controlIntroText({ ...on, network: false }, status({ network: false }));
    expect(local).toContain("point it at 127.0.0.1, port 9110. The server is for this computer only");
    expect(local).toContain('the "Orvane Works Kelmar" module');
  });
});

describe("remote control section", () => {
  it("the switches flip one setting each and the answer is shown", async () => {
    (q("button[data-control=control-network]") as HTMLButtonElement).click();
    await flush();
    expect(sent().at(-1)).toEqual({ enabled: true, port: 9110, network: true });
    expect(q("button[data-control=control-network]").classList.contains("on")).toBe(true);
    (q("button[data-control=control-enabled]") as HTMLButtonElement).click();
    await flush();
    expect(sent().at(-1)).toEqual({ enabled: false, port: 9110, network: true });
    expect(q(".tally-status-text").textContent).toBe("Off");
    expect(q<HTMLInputElement>(".tally-port").disabled).toBe(true);
  });

  it("the port field sends 1..65535 only", async () => {
    const port = q<HTMLInputElement>(".tally-port");
    expect(port.value).toBe("9110");
    for (const text of ["70000", "0", "abc", "9110"]) {
      port.value = text;
      port.dispatchEvent(new Event("change"));
    }
    await flush();
    expect(sent()).toEqual([]);
    port.value = "9200x";
    port.dispatchEvent(new Event("change"));
    await flush();
    expect(sent()).toEqual([{ enabled: true, port: 9200, network: false }]);
  });

  it("a desk without settings counts as on, port 9110, this computer only", async () => {
    currentChannelSettings()?.close();
    store.desk.control = undefined;
    openChannelSettings();
    (q("button[data-control=control-enabled]") as HTMLButtonElement).click();
    await flush();
    expect(sent()).toEqual([{ enabled: false, port: 9110, network: false }]);
  });
});
