"use strict";

// Server 0's log page in chromium against the program on a fresh data
// directory: the lines of an event started from another tab arrive live, and the
// event is stopped from the server status menu.

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const { launchBrowser, logInAsAdmin } = require("./harness.js");
const { DEFAULT_PRESET_ID, startProgram } = require("../e2e/program.js");

let program;
let browser;
const problems = [];

before(async () => {
  program = await startProgram({ steamUser: "browser-steam-account", steamPassword: "browser-steam-secret" });
  browser = await launchBrowser({ locale: "en-US" });
});

after(async () => {
  await browser?.close();
  await program?.remove();
});

function watch(page) {
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.on("response", (r) => r.status() >= 400 && problems.push(`${r.status()} ${r.url()}`));
  return page;
}

const alerts = (page) => page.$$eval("#flashes .alert", (els) => els.map((e) => e.textContent.trim()));
const pathOf = (page) => new URL(page.url()).pathname;

test("log in, watch server 0's log while an event starts, stop it", async () => {
  const page = await browser.context.newPage();
  const url = program.url;

  // The first login asks for a permanent password. A fresh manager may send the
  // administrator through its intro first; saved as shown, it leaves public
  // access as it was.
  const publicAccess = () =>
    JSON.parse(fs.readFileSync(program.path("data", "meta", "server-account-options.json"), "utf8")).IsOpen;
  const before = publicAccess();
  await logInAsAdmin(page, program, "browser-e2e-password");
  assert.equal(publicAccess(), before);

  watch(page);
  const stream = page.waitForEvent("websocket");
  await page.goto(`${url}/server/0/logs`);
  assert.equal(new URL((await stream).url()).pathname, "/server/0/api/logs");
  assert.equal(await page.title().then((t) => t.startsWith("Server Logs")), true, await page.title());
  assert.equal(await page.isVisible("#websocket-error"), false);

  assert.ok(!(await page.textContent("#server-logs")).includes("Dedicated server starting"));

  // Started elsewhere, as from the presets page; the log page stays open.
  const other = watch(await browser.context.newPage());
  await other.goto(`${url}/server/0/presets/start/${DEFAULT_PRESET_ID}`);
  assert.equal(pathOf(other), "/server/0/logs");
  assert.ok((await alerts(other)).some((a) => a.includes("Preset 'Default Preset' successfully started!")));

  await page.waitForFunction(
    () => document.querySelector("#server-logs").textContent.includes("InstantRaceRemote Race created"),
    null,
    { timeout: 30000 },
  );
  const lines = await page.$$eval("#server-logs .log-line", (els) => els.map((e) => e.textContent));
  assert.ok(lines.some((l) => l.includes("Dedicated server starting")), lines.join(""));
  assert.ok(lines.some((l) => l.includes("Track: Brands Hatch (GP)")), lines.join(""));

  // The status menu of the freshly loaded tab offers the stop.
  await other.click("#server-status-menu");
  await Promise.all([other.waitForNavigation(), other.click('#server-status a[href="/server/0/process/stop"]')]);
  assert.equal(pathOf(other), "/server/0/logs");
  assert.ok((await alerts(other)).some((a) => a.includes("Server process stopped!")), JSON.stringify(await alerts(other)));
  assert.ok(!fs.existsSync(program.path("data", "servers", "server_0", "last_event_preset.json")));

  assert.deepEqual(problems, []);
});
