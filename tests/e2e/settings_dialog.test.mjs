// The Settings dialog in the real window, opened from the toolbar: its table, keyboard
// focus and closing, and cameras from a stand-in search result put into free channels with
// Add and Add all. The camera search itself never runs: the page gets a stand-in result.
// At the window's default size and at its minimum the table fills the dialog without
// scrolling sideways, the action row stays in view while the sheet scrolls, and the MIDI
// actions lie on one grid; screenshots of both sizes are kept.
import assert from "node:assert/strict";
import { Key } from "selenium-webdriver";
import { runE2E, screenshot, sleep, until, waitForPanel, writeDesk } from "./harness.mjs";
import { TEXT_OVERLAPS } from "./layout_support.mjs";
import {
  HOST,
  NAME,
  PORT,
  chooseProtocol,
  clickButton,
  openSettings,
  settingsOpen,
  standInDiscovery,
  tableRow,
  typeInto,
} from "./settings.mjs";

const report = {
  found: [
    {
      host: "127.0.0.161",
      name: "PTZ-1",
      matches: [
        { kind: "genericVisca", port: 5678, viscaTransport: "rawTCP", detail: "VISCA over TCP 5678" },
        { kind: "onvif", port: 80, viscaTransport: "encapsulatedUDP", detail: "ONVIF device service" },
      ],
    },
    { host: "127.0.0.162", name: "", matches: [{ kind: "panasonicAW", port: 80, viscaTransport: "encapsulatedUDP", detail: "AW-UE150" }] },
    { host: "127.0.0.163", name: "Desk", matches: [{ kind: "obsbotTail2", port: 52381, viscaTransport: "encapsulatedUDP", detail: "Tail 2" }] },
  ],
  scanned: 252,
  networks: ["127.0.0.1/24"],
};

// The sheet's layout: the table's columns, whether the NDI menu's text fits, the MIDI
// actions' columns (left edges, per group), and whether Apply can be seen and hit.
const SHEET = `
  const px = (v) => Math.round(v);
  const panel = document.querySelector(".modal.settings");
  const table = document.querySelector(".settings-table");
  const ps = getComputedStyle(panel);
  const cells = [...document.querySelector(".settings-row.head").children];
  const head = cells.map((c) => px(c.getBoundingClientRect().width));
  const ndi = document.querySelector(".ndi-source-select");
  const ns = getComputedStyle(ndi);
  const ctx = document.createElement("canvas").getContext("2d");
  ctx.font = ns.font;
  const ndiText = ndi.options[ndi.selectedIndex].text;
  const groups = [...document.querySelectorAll(".midi-group")].map((g) =>
    [...g.querySelectorAll(".midi-action")].map((a) => px(a.getBoundingClientRect().left)));
  const apply = [...document.querySelectorAll(".settings-actions button")].find((b) => b.textContent === "Apply");
  const r = apply.getBoundingClientRect();
  const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  return {
    head,
    tableEnd: px(cells.at(-1).getBoundingClientRect().right),
    panelEnd: px(panel.getBoundingClientRect().right - parseFloat(ps.borderRightWidth) - parseFloat(ps.paddingRight)),
    sideways: table.scrollWidth > table.clientWidth,
    ndiText, ndiFits: ctx.measureText(ndiText).width + parseFloat(ns.paddingLeft) + parseFloat(ns.paddingRight) <= ndi.clientWidth,
    groups,
    applyShown: r.top >= 0 && r.bottom <= innerHeight && !!hit && apply.contains(hit),
  };`;

async function scrollSheet(driver, where) {
  await driver.executeScript(
    `const o = document.querySelector(".settings-overlay");
     if (arguments[0] === "midi") document.querySelector(".midi-groups").scrollIntoView();
     else o.scrollTop = arguments[0] === "top" ? 0 : o.scrollHeight;`,
    where,
  );
  await sleep(100);
}

// The table and the sheet at one window size; answers what is wrong.
async function sheetProblems(driver, size) {
  const problems = [];
  for (const where of ["top", "midi", "bottom"]) {
    await scrollSheet(driver, where);
    const s = await driver.executeScript(SHEET);
    if (!s.applyShown) problems.push(`${size} ${where}: Apply is not in view`);
    if (where !== "top") continue;
    const [, name, host, , , , , , ndi] = s.head;
    const fixed = [0, 3, 4, 5, 6, 7].map((i) => s.head[i]);
    if (JSON.stringify(fixed) !== "[26,56,36,220,100,170]") problems.push(`${size}: fixed columns ${fixed}`);
    if (!(name < host && host < ndi)) problems.push(`${size}: free columns ${[name, host, ndi]}`);
    if (Math.abs(s.tableEnd - s.panelEnd) > 1) problems.push(`${size}: the table ends at ${s.tableEnd}, the dialog at ${s.panelEnd}`);
    if (s.sideways) problems.push(`${size}: the table scrolls sideways`);
    if (!s.ndiFits) problems.push(`${size}: the NDI menu cuts "${s.ndiText}"`);
    // One grid: every group's actions start in the first column and use the same columns.
    const columns = [...new Set(s.groups.flat())].sort((a, b) => a - b);
    const lefts = s.groups.map((g) => g[0]);
    if (new Set(lefts).size !== 1) problems.push(`${size}: the groups start at ${lefts}`);
    if (columns.length < 3 || s.groups.some((g) => g.length >= columns.length && g.slice(0, columns.length).join() !== columns.join()))
      problems.push(`${size}: MIDI columns ${JSON.stringify(s.groups)}`);
  }
  for (const [where, area] of [["top", ".settings-table"], ["midi", ".midi-groups"]]) {
    await scrollSheet(driver, where);
    await screenshot(driver, `settings-${size}-${where}`);
    for (const o of await driver.executeScript(TEXT_OVERLAPS, area)) problems.push(`${size} ${area}: ${o}`);
  }
  await scrollSheet(driver, "top");
  return problems;
}

await runE2E(
  "settings_dialog",
  async ({ driver }) => {
    await waitForPanel(driver);
    await openSettings(driver);

    const layout = await driver.executeScript(`
      const head = [...document.querySelector(".settings-row.head").children];
      const panel = document.querySelector(".modal.settings").getBoundingClientRect();
      return {
        head: head.map((c) => c.textContent),
        rows: document.querySelectorAll(".settings-row:not(.head)").length,
        focused: document.activeElement.closest(".settings-row")?.dataset.channel + ":" + document.activeElement.placeholder,
        discoverHidden: document.querySelector(".discover").hidden,
        ndiFirst: document.querySelector(".ndi-source-select").options[0].text,
        panelTop: Math.round(panel.top),
      };`);
    assert.deepEqual(layout.head, ["CH", "NAME", "IP ADDRESS OR HOSTNAME", "PORT", "ON", "PROTOCOL", "—", "MIDI SELECT", "NDI SOURCE"]);
    assert.equal(layout.rows, 8);
    assert.equal(layout.focused, "1:CAM 1");
    assert.equal(layout.discoverHidden, true);
    assert.match(layout.ndiFirst, /^Auto /);
    assert.equal(layout.panelTop, 24);
    await screenshot(driver, "settings-dialog");
    assert.deepEqual(await sheetProblems(driver, "1440x1000"), []);

    // Typing and the protocol menu work on the table; the port follows the protocol.
    await typeInto(driver, 3, HOST, "127.0.0.99");
    await chooseProtocol(driver, 3, "Panasonic HC ROP");
    assert.deepEqual(await tableRow(driver, 3), {
      name: "CAM 3", host: "127.0.0.99", port: "49152", on: false, protocol: "panasonicHcRop",
    });

    // The search: the table's hosts are skipped, the stand-in's cameras are listed.
    await standInDiscovery(driver, report);
    await clickButton(driver, "Find cameras on the network");
    await until(() => driver.executeScript("return document.querySelectorAll('.discover-row').length === 3"), 5000, "the found cameras");
    assert.deepEqual(await driver.executeScript("return window.__skipped"), [["127.0.0.10", "127.0.0.99"]]);
    assert.equal(
      await driver.executeScript("return document.querySelector('.discover-note').textContent"),
      "Found 3 cameras among 252 addresses on 127.0.0.1/24. Cameras already in a channel are not listed.",
    );

    // Add: the first free channel is 2, whose own name stays.
    await clickButton(driver, "Add", ".discover-row");
    assert.deepEqual(await tableRow(driver, 2), {
      name: "Stage left", host: "127.0.0.161", port: "5678", on: true, protocol: "genericVisca",
    });
    // Add all: the rest go to channels 4 and 5; a found name replaces only a default name.
    await clickButton(driver, "Add all", ".discover");
    assert.deepEqual(await tableRow(driver, 4), { name: "CAM 4", host: "127.0.0.162", port: "80", on: true, protocol: "panasonicAW" });
    assert.deepEqual(await tableRow(driver, 5), { name: "Desk", host: "127.0.0.163", port: "52381", on: true, protocol: "obsbotTail2" });
    assert.deepEqual(
      await driver.executeScript("return [...document.querySelectorAll('.discover-row button')].map((b) => [b.textContent, b.disabled])"),
      [["Added", true], ["Added", true], ["Added", true]],
    );
    await screenshot(driver, "settings-discovery");

    // Cancel: the desk is as it was.
    await clickButton(driver, "Cancel");
    assert.equal(await settingsOpen(driver), false);
    const desk = await driver.executeScript("return window.__kelmar.store.desk.channels.map((c) => c.host)");
    assert.deepEqual(desk, ["127.0.0.10", "", "", "", "", "", "", ""]);

    // Built afresh each time; Escape closes it while the focus is inside.
    await openSettings(driver);
    assert.deepEqual(await tableRow(driver, 2), { name: "Stage left", host: "", port: "52381", on: false, protocol: "obsbotTail2" });
    assert.equal(await driver.executeScript("return document.querySelector('.discover').hidden"), true);
    await typeInto(driver, 1, PORT, "8080x");
    await typeInto(driver, 1, NAME, "");
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    await sleep(150);
    assert.equal(await settingsOpen(driver), false);

    // The main window's minimum size.
    await driver.manage().window().setRect({ width: 1100, height: 760 });
    await until(async () => (await driver.executeScript("return innerWidth + 'x' + innerHeight")) === "1100x760", 5000, "the minimum size");
    await openSettings(driver);
    await sleep(200);
    assert.deepEqual(await sheetProblems(driver, "1100x760"), []);
  },
  {
    prepare: ({ dataFolder }) =>
      writeDesk(dataFolder, {
        channels: [
          { id: 1, name: "Front", host: "127.0.0.10", port: 52381, isEnabled: false, protocolKind: "genericVisca" },
          { id: 2, name: "Stage left", host: "", port: 52381, isEnabled: false },
        ],
        viewMode: "four",
      }),
  },
);
