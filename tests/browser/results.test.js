"use strict";

// The results pages in chromium against the program on a fresh data directory:
// a result file the server wrote is imported by the watcher, found by a search
// with a date term, opened, and deleted through its confirmation.

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const { launchBrowser, logInAsAdmin } = require("./harness.js");
const { startProgram } = require("../e2e/program.js");

const NAME = "Race_20250301_184512_0.json";
const RESULT = {
  session_type: "Race",
  track_name: "spa",
  track_layout_name: "gp",
  drivers: [{ guid: { a: "d1" }, first_name: "Ana", last_name: "Lima", player_id: "S1" }],
  cars: [{ car_id: { a: "c1" }, model_displayname: "GT3 One", race_number: 7 }],
  laps: [
    { car_key: { a: "c1" }, driver_key: { a: "d1" }, time: 91000, split: [45000, 46000], flags: 2 },
    { car_key: { a: "c1" }, driver_key: { a: "d1" }, time: 90000, split: [44000, 46000], flags: 2 },
  ],
  collisions: [{ server_timestamp: 1500, car_id: { a: "c1" }, collider: "wall", has_damage: true, relative_impact_kmh: 42 }],
};

let program;
let browser;
let page;
const problems = [];

before(async () => {
  program = await startProgram({ steamUser: "browser-results", steamPassword: "browser-results-secret" });
  browser = await launchBrowser({ locale: "en-US" });
  page = await browser.context.newPage();
  await logInAsAdmin(page, program, "browser-results-password");
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.on("response", (r) => r.status() >= 400 && problems.push(`${r.status()} ${r.url()}`));
});

after(async () => {
  await browser?.close();
  await program?.remove();
});

const alerts = () => page.$$eval("#flashes .alert", (els) => els.map((e) => e.textContent.trim()));

async function listed(query) {
  await page.goto(`${program.url}/results`);
  await page.fill("#results-search-query", query);
  await Promise.all([page.waitForNavigation(), page.press("#results-search-query", "Enter")]);
  return page.$$eval("#results-list tbody tr", (rows) => rows.map((r) => r.textContent.replace(/\s+/g, " ").trim()));
}

test("a written result is listed, shown and deleted through its confirmation", async () => {
  // Written beside the folder and moved in whole, as the fake server does.
  const server = program.path("server", "_manager", "servers", "server_0");
  fs.mkdirSync(`${server}/results`, { recursive: true });
  fs.writeFileSync(`${server}/${NAME}`, JSON.stringify(RESULT));
  fs.renameSync(`${server}/${NAME}`, `${server}/results/${NAME}`);

  const deadline = Date.now() + 20000;
  let rows = [];
  while (Date.now() < deadline) {
    rows = await listed('+Date:>"2025-03-01" -Date:>"2025-03-02"');
    if (rows.length) break;
    await new Promise((r) => setTimeout(r, 250));
  }
  assert.equal(rows.length, 1, "the imported result is found by its date");
  assert.match(rows[0], /Sat, 01 Mar 2025 18:45:12 UTC/);
  assert.match(rows[0], /Ana Lima/);
  assert.deepEqual(await listed('+Date:>"2025-03-02"'), [], "and not outside it");
  assert.equal(await page.textContent("#results-none"), "We couldn't find any results for your search query. Please try again.");

  await listed('+Date:>"2025-03-01"');
  await Promise.all([page.waitForNavigation(), page.click("#results-list tbody tr a")]);
  assert.match(new URL(page.url()).pathname, /^\/server\/0\/result\/2025-03-01_18-45-12_RACE$/);
  assert.match(await page.textContent("#result-heading"), /Race/);
  assert.equal(await page.isVisible("#result-collisions"), false);
  await page.click('#result-tabs a[href="#tab-collisions"]');
  await page.waitForSelector("#result-collisions", { state: "visible" });
  assert.match(await page.textContent("#result-collisions"), /wall/);

  await page.click("text=Back to Results List");
  await page.waitForSelector("#results-list");
  let asked = "";
  page.once("dialog", (d) => {
    asked = d.message();
    d.accept();
  });
  await Promise.all([page.waitForNavigation(), page.click("#results-list .results-delete")]);
  assert.equal(asked, "Are you sure you want to permanently delete this result?");
  assert.equal(new URL(page.url()).pathname, "/results");
  assert.ok((await alerts()).some((a) => a.includes("Results file deleted successfully")), JSON.stringify(await alerts()));
  assert.equal(await page.textContent("#results-none"), "We couldn't find any results for your search query. Please try again.");
  assert.deepEqual(problems, []);
});
