"use strict";

// The balance-of-performance pages in chromium against the program: a preset
// with two cars is built with rows the page script adds, saved, reopened with
// its rows in order, and deleted from the list; the car list sorts by column.

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { startProgramAsAdmin } = require("./harness.js");

let program;
let browser;
let page;
let problems;

before(async () => {
  ({ program, browser, page, problems } = await startProgramAsAdmin(
    { steamUser: "browser-bop", steamPassword: "browser-bop-secret" },
    {},
    "browser-bop-password",
  ));
});

after(async () => {
  await browser?.close();
  await program?.remove();
});

const alerts = () => page.$$eval("#flashes .alert", (els) => els.map((e) => e.textContent.trim()));
const rows = () => page.locator('.repeatables[data-repeatable-key="Cars.Cars"] .repeatable-wrapper > .repeatable');
const rowValues = () =>
  rows().evaluateAll((rs) =>
    rs.map((r) => {
      const [ballast, restrictor] = r.querySelectorAll("input[type=number]");
      return [r.querySelector("select").value, ballast.value, restrictor.value];
    }),
  );

test("a preset of two cars is saved, reopened in row order and deleted", async () => {
  await page.goto(`${program.url}/bop/new`);
  await page.fill('[name="Details.Name"]', "GT balance");
  await page.fill('.repeatables[data-repeatable-key="Cars.Cars"] .num-repeatables', "2");
  await page.click('.repeatables[data-repeatable-key="Cars.Cars"] .add-repeatable');
  assert.equal(await rows().count(), 2);
  const fill = async (i, car, ballast, restrictor) => {
    const row = rows().nth(i);
    await row.locator("select").first().selectOption(car);
    await row.locator("input[type=number]").nth(0).fill(ballast);
    await row.locator("input[type=number]").nth(1).fill(restrictor);
  };
  await fill(0, "preset_a290b_mech_1", "25", "0.1");
  await fill(1, "preset_s2000ap1_mech_1", "-10", "0.05");
  await Promise.all([page.waitForURL(/\/bop$/), page.click("#bop-preset-save")]);
  assert.ok((await alerts()).some((a) => a.includes("Successfully saved 'GT balance' Balance of Performance preset.")),
    JSON.stringify(await alerts()));
  const listed = await page.$$eval("#bop-presets tr.bop-preset", (rs) => rs.map((r) => [r.cells[1].textContent, r.cells[2].textContent]));
  assert.deepEqual(listed, [["GT balance", "2"]]);

  await Promise.all([page.waitForNavigation(), page.click("#bop-presets tr.bop-preset a:has-text('Edit')")]);
  assert.deepEqual(await rowValues(), [
    ["preset_a290b_mech_1", "25", "0.1"],
    ["preset_s2000ap1_mech_1", "-10", "0.05"],
  ]);

  // The browser refuses a ballast out of range before posting it.
  const ballast = rows().nth(1).locator("input[type=number]").nth(0);
  await ballast.fill("150");
  await page.click("#bop-preset-save");
  assert.equal(await ballast.evaluate((i) => i.validity.rangeOverflow), true);
  assert.match(new URL(page.url()).pathname, /\/edit$/);

  await page.goto(`${program.url}/bop`);
  let asked = "";
  page.once("dialog", (d) => {
    asked = d.message();
    d.accept();
  });
  await Promise.all([page.waitForURL(/\/bop$/), page.click("#bop-presets tr.bop-preset a:has-text('Delete')")]);
  assert.equal(asked, "Delete this Balance of Performance preset?");
  assert.ok((await alerts()).some((a) => a.includes("Successfully deleted Balance of Performance preset.")));
  assert.match(await page.textContent("#bop-presets"), /There are no Balance of Performance presets yet\./);
  assert.deepEqual(problems, []);
});

test("the car list sorts by a column heading, and back", async () => {
  await page.goto(`${program.url}/cars`);
  const column = (i) => page.$$eval("#cars tbody tr", (rs, i) => rs.map((r) => r.cells[i].textContent.trim()), i);
  const indicator = async () => (await column(2)).map(Number);
  await page.click("#cars thead th:nth-child(3)");
  const up = await indicator();
  assert.ok(up.length > 1);
  assert.deepEqual(up, [...up].sort((a, b) => a - b));
  await page.click("#cars thead th:nth-child(3)");
  assert.deepEqual(await indicator(), [...up].sort((a, b) => b - a));
  await page.click("#cars thead th:nth-child(2)");
  const names = await column(1);
  assert.deepEqual(names, [...names].sort((a, b) => a.localeCompare(b, undefined, { numeric: true, sensitivity: "base" })));
  assert.deepEqual(problems, []);
});
