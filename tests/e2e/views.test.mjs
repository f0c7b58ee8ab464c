// The main panel's five view modes in the real window, chosen with the toolbar's buttons:
// which strips the rack holds and how wide they are, the pages of view mode "four", and a
// screenshot of each kept with the test output.
import assert from "node:assert/strict";
import { runE2E, screenshot, sleep, until, waitForPanel } from "./harness.mjs";

async function rack(driver) {
  return await driver.executeScript(`
    const rack = document.querySelector(".rack");
    const kids = [...rack.children];
    return {
      classes: [...rack.classList].sort(),
      children: kids.map((k) => k.classList.contains("strip") ? "strip" + k.dataset.index : k.className),
      widths: kids.filter((k) => k.classList.contains("strip")).map((k) => Math.round(k.getBoundingClientRect().width)),
      rackWidth: rack.clientWidth,
      windowWidth: window.innerWidth,
      pageLabel: document.querySelector(".page-label").textContent,
      pagesHidden: document.querySelector(".page-group").hidden,
      lit: [...document.querySelectorAll(".view-group button.active")].map((b) => b.textContent),
    };`);
}

async function clickView(driver, label) {
  await driver.executeScript(
    `[...document.querySelectorAll(".view-group button")].find((b) => b.textContent === arguments[0]).click()`,
    label,
  );
  await sleep(200);
}

const near = (a, b, what) => assert.ok(Math.abs(a - b) <= 2, `${what}: ${a} vs ${b}`);

await runE2E("views", async ({ driver }) => {
  await waitForPanel(driver);

  // Four: channels 1-4, equal shares of the width, at least 240 px; the page arrows.
  let r = await rack(driver);
  assert.deepEqual(r.children, ["strip0", "strip1", "strip2", "strip3"]);
  assert.deepEqual(r.lit, ["1–4"]);
  assert.equal(r.pagesHidden, false);
  assert.equal(r.pageLabel, "1–4");
  assert.ok(r.widths.every((w) => w >= 240), r.widths.join());
  r.widths.forEach((w) => near(w, r.widths[0], "equal strips"));
  near(r.widths.reduce((a, b) => a + b) + 3 * 8 + 16, r.rackWidth, "strips fill the rack");
  await screenshot(driver, "view-four");

  await driver.executeScript(`[...document.querySelectorAll(".page-group button")][1].click()`);
  await sleep(100);
  r = await rack(driver);
  assert.deepEqual(r.children, ["strip4", "strip5", "strip6", "strip7"]);
  assert.equal(r.pageLabel, "5–8");
  await screenshot(driver, "view-four-page-2");

  // Eight: every strip, compact, at least 168 px each; page 2 of four becomes page 1.
  await clickView(driver, "1–8");
  r = await rack(driver);
  assert.deepEqual(r.children, [0, 1, 2, 3, 4, 5, 6, 7].map((i) => `strip${i}`));
  assert.deepEqual(r.classes, ["compact", "rack"]);
  assert.equal(r.pagesHidden, true);
  assert.ok(r.widths.every((w) => w >= 168), r.widths.join());
  r.widths.forEach((w) => near(w, r.widths[0], "equal strips"));
  assert.equal(await driver.executeScript("return window.__kelmar.store.page"), 0);
  await screenshot(driver, "view-eight");

  // NDI layout: the stage, the thumbnails and the selected channel's strip, 320..480 px.
  await clickView(driver, "NDI");
  r = await rack(driver);
  assert.deepEqual(r.children, ["ndi-stage", "ndi-thumbs", "strip0"]);
  assert.deepEqual(r.classes, ["ndi-mode", "rack"]);
  near(r.widths[0], Math.min(480, Math.max(320, 0.24 * r.windowWidth)), "strip beside the NDI view");
  await screenshot(driver, "view-ndi");

  for (const [label, mode] of [["2×2 1–4", "ndiGrid1"], ["2×2 5–8", "ndiGrid2"]]) {
    await clickView(driver, label);
    r = await rack(driver);
    assert.deepEqual(r.children, ["ndi-thumbs grid", "strip0"], mode);
    assert.deepEqual(r.classes, ["ndi-grid-mode", "ndi-mode", "rack"], mode);
    near(r.widths[0], Math.min(480, Math.max(320, 0.24 * r.windowWidth)), mode);
    assert.deepEqual(r.lit, [label]);
    await screenshot(driver, `view-${mode}`);
  }

  // The view mode reached the back end's desk.
  await until(async () => {
    const desk = await driver.executeAsyncScript(
      "const done = arguments[0]; window.__kelmar.invoke('get_desk').then((d) => done(d.viewMode), () => done(null));",
    );
    return desk === "ndiGrid2";
  }, 3000, "the desk's view mode");

  // Back to four: the strips of the page the selection is on; Compact lays them out by content.
  await clickView(driver, "1–4");
  r = await rack(driver);
  assert.deepEqual(r.children, ["strip0", "strip1", "strip2", "strip3"]);
  await driver.executeScript(`[...document.querySelectorAll(".toolbar-group")].find((g) => g.textContent.startsWith("Compact")).querySelector("button").click()`);
  await sleep(100);
  r = await rack(driver);
  assert.deepEqual(r.classes, ["details-hidden", "rack"]);
  assert.equal(await driver.executeScript("return localStorage.getItem('kelmar.detailsHidden')"), "1");
  await screenshot(driver, "view-four-compact");
});
