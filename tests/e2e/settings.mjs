// Helpers of the Settings dialog tests: opening the dialog from the toolbar, typing into
// its table with real key presses, the stand-in camera search, and simulated VISCA cameras.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { By, Key } from "selenium-webdriver";
import { sleep, until } from "./harness.mjs";

export async function openSettings(driver) {
  await driver.executeScript(
    `[...document.querySelectorAll(".toolbar button")].find((b) => b.textContent.includes("Settings")).click()`,
  );
  await until(() => driver.executeScript("return !!document.querySelector('.modal.settings')"), 5000, "the Settings dialog");
}

export async function settingsOpen(driver) {
  return await driver.executeScript("return !!document.querySelector('.settings-overlay')");
}

// Column of a channel row's own text fields: 1 name, 2 host, 3 port.
export const NAME = 1;
export const HOST = 2;
export const PORT = 3;

function fieldCss(channel, column) {
  return `.settings-row[data-channel="${channel}"] > input:nth-of-type(${column})`;
}

// Replaces a field's text by typing, as the operator does.
export async function typeInto(driver, channel, column, text) {
  const field = await driver.findElement(By.css(fieldCss(channel, column)));
  await field.click();
  await field.sendKeys(Key.chord(Key.CONTROL, "a"));
  await field.sendKeys(Key.BACK_SPACE);
  if (text !== "") await field.sendKeys(text);
}

export async function chooseProtocol(driver, channel, label) {
  await driver.executeScript(
    `const s = document.querySelector('.settings-row[data-channel="' + arguments[0] + '"] .protocol-select');
     s.value = [...s.options].find((o) => o.text === arguments[1]).value;
     s.dispatchEvent(new Event("change"));`,
    channel,
    label,
  );
}

export async function clickButton(driver, label, within = ".modal.settings") {
  await driver.executeScript(
    `const b = [...document.querySelector(arguments[1]).querySelectorAll("button")].find((b) => b.textContent === arguments[0]);
     if (!b) throw new Error("no button " + arguments[0]);
     b.click();`,
    label,
    within,
  );
  await sleep(100);
}

export async function clickSwitch(driver, channel) {
  await driver.findElement(By.css(`.settings-row[data-channel="${channel}"] .switch`)).click();
}

// What the table shows for a channel.
export async function tableRow(driver, channel) {
  return await driver.executeScript(
    `const row = document.querySelector('.settings-row[data-channel="' + arguments[0] + '"]');
     const inputs = [...row.children].filter((c) => c.tagName === "INPUT");
     return { name: inputs[0].value, host: inputs[1].value, port: inputs[2].value,
              on: row.querySelector(".switch").classList.contains("on"),
              protocol: row.querySelector(".protocol-select").value };`,
    channel,
  );
}

// Puts a stand-in result in place of the network search, so that the Find button never
// scans the machine's networks. The hosts the page asked to skip land in window.__skipped.
export async function standInDiscovery(driver, report) {
  await driver.executeScript(
    `const report = arguments[0];
     window.__skipped = [];
     window.__kelmar.useDiscoveryStandIn(async (skip) => { window.__skipped.push(skip); return report; });`,
    report,
  );
}

export function readDeskFile(home) {
  return JSON.parse(readFileSync(join(home.dataFolder, "desk.json"), "utf8"));
}

