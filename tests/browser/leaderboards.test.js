"use strict";

// The leaderboard page in chromium against the program: two imported sessions,
// a track filter, every lap shown, a leaderboard saved through the page script
// and deleted again through its confirmation.

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const { launchBrowser, logInAsAdmin } = require("./harness.js");
const { startProgram } = require("../e2e/program.js");

function result(track, layout, guid, first, last, times) {
  return {
    session_type: "Race",
    track_name: track,
    track_layout_name: layout,
    drivers: [{ guid: { a: guid }, first_name: first, last_name: last, player_id: `S-${guid}` }],
    cars: [{ car_id: { a: `c-${guid}` }, model_displayname: "GT3 One", race_number: 7 }],
    laps: times.map((time) => ({
      car_key: { a: `c-${guid}` },
      driver_key: { a: guid },
      time,
      split: [time - 45000, 45000],
      flags: 2,
    })),
  };
}

const FILES = {
  "Race_20250301_184512_0.json": result("spa", "gp", "d1", "Ana", "Lima", [91000, 90000]),
  "Race_20250302_184512_0.json": result("monza", "", "d2", "Bo", "Berg", [88000]),
};

let program;
let browser;
let page;
const problems = [];

before(async () => {
  program = await startProgram({ steamUser: "browser-leaderboards", steamPassword: "browser-leaderboards-secret" });
  browser = await launchBrowser({ locale: "en-US" });
  page = await browser.context.newPage();
  await logInAsAdmin(page, program, "browser-leaderboards-password");
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.on("response", (r) => r.status() >= 400 && problems.push(`${r.status()} ${r.url()}`));
});

after(async () => {
  await browser?.close();
  await program?.remove();
});

const alerts = () => page.$$eval("#flashes .alert", (els) => els.map((e) => e.textContent.trim()));
const lines = () =>
  page.$$eval(".leaderboard-table tbody tr", (rows) => rows.map((r) => r.textContent.replace(/\s+/g, " ").trim()));
const headers = () => page.$$eval(".leaderboard-table thead th", (ths) => ths.map((th) => th.textContent.trim()));

async function submit(selector) {
  await Promise.all([page.waitForNavigation(), page.click(selector)]);
}

async function openMoreFilters() {
  await page.click("#leaderboard-more-toggle");
  await page.waitForSelector("#leaderboard-more-filters.show");
}

test("filter, show every lap, save a leaderboard and delete it", async () => {
  const server = program.path("server", "_manager", "servers", "server_0");
  fs.mkdirSync(`${server}/results`, { recursive: true });
  for (const [name, body] of Object.entries(FILES)) {
    fs.writeFileSync(`${server}/${name}`, JSON.stringify(body));
    fs.renameSync(`${server}/${name}`, `${server}/results/${name}`);
  }
  const deadline = Date.now() + 20000;
  while (Date.now() < deadline) {
    await page.goto(`${program.url}/leaderboards`);
    if ((await lines()).length === 2) break;
    await new Promise((r) => setTimeout(r, 250));
  }
  assert.equal((await lines()).length, 2, "both sessions are imported");

  await page.selectOption("#leaderboard-track", "spa,gp");
  await submit("#leaderboard-apply");
  assert.equal(new URL(page.url()).searchParams.get("track"), "spa,gp");
  let rows = await lines();
  assert.equal(rows.length, 1);
  assert.match(rows[0], /Ana Lima/);
  assert.ok((await headers()).includes("Lap Count"));
  assert.equal(new URL(page.url()).searchParams.has("leaderboard-name"), false, "a new set's name stays out of the link");

  await openMoreFilters();
  await page.check("#leaderboard-show-all");
  await submit("#leaderboard-apply");
  assert.equal(new URL(page.url()).searchParams.get("show-all-lap-times"), "1");
  assert.equal((await lines()).length, 2, "every lap of the track");
  assert.equal((await headers()).includes("Lap Count"), false);

  await openMoreFilters();
  await page.fill("#leaderboard-name", "Spa laps");
  await submit("#leaderboard-save");
  assert.match(new URL(page.url()).pathname, /^\/leaderboard\/[0-9a-f-]{36}$/);
  assert.ok((await alerts()).some((a) => a.includes("Leaderboard created successfully.")), JSON.stringify(await alerts()));
  assert.equal(await page.textContent("#leaderboard-heading"), "Spa laps");
  assert.equal((await lines()).length, 2, "the saved set keeps its filters");

  await openMoreFilters();
  let asked = "";
  page.once("dialog", (d) => {
    asked = d.message();
    d.accept();
  });
  await submit("#leaderboard-delete");
  assert.equal(asked, "I understand that this will delete the leaderboard configuration permanently. No lap times will be deleted.");
  assert.equal(new URL(page.url()).pathname, "/leaderboards");
  assert.ok((await alerts()).some((a) => a.includes("Leaderboard deleted successfully.")), JSON.stringify(await alerts()));
  assert.equal(await page.isVisible("#leaderboard-tabs"), false, "no saved leaderboards are left");
  assert.deepEqual(problems, []);
});
