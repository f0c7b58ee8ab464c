// One camera slot's strip in the rack: its header (number, name, link badge, status,
// tally, Connect/Track/Rec, the Copy row), five tabbed panes and the ISO/iris fader.
// Built once per channel for the life of the page; a changed kind, name or host reaches
// it through its update rules at the next render.
import "./strip.css";
import { invoke } from "../backend/backend";
import { isConfigured, isOnline, store, tallyOf } from "../desk/state";
import { buildCopyRow } from "./strip-copy";
import {
  named,
  setHidden,
  setTitle,
  stripContext,
  tint,
  type StripContext,
} from "./strip-kit";
import { stripMeter } from "../ndi/meters";
import { buildFader, buildMain, buildPaint } from "./strip-main";
import { buildAI, buildAudio, buildData } from "./strip-panes";
import type { LinkReading } from "../backend/types";
import { button, consoleButton, makeColumn, makeElement, makeRow, spacer, type Updaters, setText, withOptions, setData } from "../kit/widgets";
import { connectChannel, disconnectChannel, errorText, selectChannel } from "../desk/wiring";
import { pad2, formatTake } from "../kit/format";

export type TabKey = "main" | "paint" | "ai" | "audio" | "data";

export const tabs: readonly (readonly [TabKey, string])[] = [
  ["main", "Main"],
  ["paint", "Paint"],
  ["ai", "AI"],
  ["audio", "Setup"],
  ["data", "Data"],
];

export const statusWords: Readonly<Record<string, string>> = {
  offline: "OFFLINE",
  connecting: "CONNECTING",
  online: "ONLINE",
  failed: "ERROR",
};

// The link badge's text and tooltip for a reading.
export function linkBadge(link: LinkReading): { text: string; speed: string; title: string } {
  const medium = link.medium === "eth" ? "ETH" : link.medium === "wifi" ? "WIFI" : "";
  const gigabit = link.gigabit === true;
  const mbit = Number(link.mbitS ?? 0);
  const text = `${medium}${medium ? " " : ""}${gigabit ? "1G" : "100M"}`;
  const title =
    `${medium || "Network"} link — measured ${(mbit / 8).toFixed(1)} MB/s (${mbit} Mbit/s): ` +
    `${gigabit ? "gigabit" : "only 100 Mb gets through — check the cable and the switch port"}. Click to measure again.`;
  return { text, speed: gigabit ? "gigabit" : "slow", title };
}

export class ChannelStrip {
  readonly root: HTMLElement;
  readonly scope: Updaters = [];
  tab: TabKey = "main";
  faderMode: "iso" | "iris" = "iso";
  readonly panes: Record<TabKey, HTMLElement>;
  private readonly c: StripContext;

  constructor(readonly index: number) {
    this.c = stripContext(index, this.scope);
    const pane = (key: TabKey) => makeColumn(`strip-pane pane-${key}`, []);
    this.panes = { main: pane("main"), paint: pane("paint"), ai: pane("ai"), audio: pane("audio"), data: pane("data") };
    buildMain(this.c, this.panes.main);
    buildPaint(this.c, this.panes.paint);
    buildAI(this.c, this.panes.ai);
    buildAudio(this.c, this.panes.audio);
    buildData(this.c, this.panes.data);
    const fader = buildFader(this.c, this);
    const header = this.buildHeader();
    const content = makeElement("div", "strip-content");
    content.append(...tabs.map(([k]) => this.panes[k]));
    const body = makeRow("strip-body", [content, fader]);
    this.root = makeColumn("strip", [header, body]);
    this.root.dataset.index = String(index);
    // Any press in the strip selects its channel, whatever control it lands on.
    this.root.addEventListener("pointerdown", () => void selectChannel(index));
    this.render();
  }

  get s() {
    return this.c.s();
  }

  get config() {
    return this.c.config();
  }

  private buildHeader(): HTMLElement {
    const { scope, index } = this;
    const c = this.c;
    const online = () => isOnline(index);

    const number = makeElement("span", "channel-number", pad2(index + 1));
    const name = makeElement("span", "channel-name");
    const badge = this.buildLinkBadge();
    const dot = makeElement("span", "status-dot");
    const host = makeElement("span", "channel-host");
    const meterPlace = makeElement("div", "strip-meter-place");
    meterPlace.append(stripMeter(index));
    const tally = makeElement("span", "tally-badge");
    const label = makeElement("span", "status-label");
    const linkText = makeElement("span", "status-link");
    scope.push(() => {
      const s = c.s();
      const config = c.config();
      number.classList.toggle("offline", !online());
      // Names, hosts and details come from outside: text, never markup.
      setText(name, config.name ?? "");
      setData(dot, "status", s.status);
      setText(host, isConfigured(config) ? config.host : "no address");
      const warn = online() && (s.statusDetail ?? "") !== "";
      setText(label, warn ? s.statusDetail : statusWords[s.status] ?? String(s.status).toUpperCase());
      setData(label, "status", s.status);
      setData(label, "warn", warn ? "true" : undefined);
      setTitle(label, s.statusDetail ?? "");
      setText(linkText, online() ? "LINK OK" : "—");
      const t = tallyOf(index);
      setHidden(tally, t === null);
      setText(tally, t === "program" ? "PGM" : t === "preview" ? "PVW" : "—");
      setData(tally, "tally", t ?? "off");
      setData(this.root, "status", s.status);
    });

    const top = makeRow("strip-header-top", [
      number,
      makeColumn("channel-ident", [makeRow("name-row", [name, badge]), makeRow("host-row", [dot, host])]),
      spacer(),
      // The NDI audio meter of this camera.
      meterPlace,
      tally,
      makeColumn("status", [label, linkText]),
    ]);

    const tabRow = makeRow("tab-row", []);
    for (const [key, text] of tabs) {
      tabRow.append(
        button(scope, {
          className: `tab tab-${key}`,
          name: text,
          active: () => this.tab === key,
          shown: key === "audio" ? () => c.caps().cameraAudio : undefined,
          onClick: () => {
            this.tab = key;
            this.render();
          },
        }),
      );
    }

    const card = () => c.s().card;
    const noCard = () => card() != null && card()!.present === false;
    const buttons = makeRow("mode-row button-row", [
      named(
        consoleButton(scope, {
          name: () => (online() ? "Online" : "Connect"),
          active: online,
          enabled: () => isConfigured(c.config()),
          onClick: () => {
            const run = online() ? disconnectChannel(index) : connectChannel(index);
            run.catch((e) => console.error("connect", errorText(e)));
          },
        }),
        "connect",
      ),
      named(
        consoleButton(scope, {
          name: "Track",
          tint: tint.amber,
          active: () => c.s().aiTracking,
          enabled: () => c.can() && c.caps().aiTracking,
          onClick: () => c.act("setAiTracking", !c.s().aiTracking),
        }),
        "track",
      ),
      named(
        consoleButton(scope, {
          name: () => (c.s().isRecording ? formatTake(c.s().recordSeconds) : noCard() ? "No card" : "Rec"),
          tint: tint.red,
          active: () => c.s().isRecording,
          enabled: () => c.can() && c.caps().record && !noCard(),
          onClick: () => c.act("setRecording", !c.s().isRecording),
        }),
        "rec",
      ),
    ]);
    return makeColumn("strip-header", [top, tabRow, buttons, buildCopyRow(index, scope)]);
  }

  private buildLinkBadge(): HTMLElement {
    const { index, scope } = this;
    const badge: HTMLButtonElement = button(scope, {
      className: "net-badge",
      onClick: (e) => {
        e.stopPropagation();
        badge.classList.add("measuring");
        invoke("link_test", { index })
          .catch((err) => console.error("link", errorText(err)))
          .finally(() => badge.classList.remove("measuring"));
      },
    });
    const text = makeElement("span", "net-text");
    badge.append(makeElement("span", "net-light"), text);
    scope.push(() => {
      const link = store.link[index];
      if (!link) return;
      const b = linkBadge(link);
      setText(text, b.text);
      setData(badge, "speed", b.speed);
      setTitle(badge, b.title);
    });
    return withOptions(scope, badge, { shown: () => store.link[index] != null });
  }

  render(): void {
    const caps = this.c.caps();
    if (store.detailsHidden && (this.tab === "data" || this.tab === "audio")) this.tab = "main";
    if (this.tab === "audio" && !caps.cameraAudio) this.tab = "main";
    for (const [key] of tabs) {
      const pane = this.panes[key];
      const current = key === this.tab;
      if (store.detailsHidden) {
        setHidden(pane, false);
        pane.classList.toggle("pane-hidden", !current);
      } else {
        setHidden(pane, !current);
        // remove() writes the class attribute even when the class is not there.
        if (pane.classList.contains("pane-hidden")) pane.classList.remove("pane-hidden");
      }
    }
    const tally = tallyOf(this.index);
    this.root.classList.toggle("tally-program", tally === "program");
    this.root.classList.toggle("tally-preview", tally === "preview");
    for (const update of this.scope) update();
  }
}
