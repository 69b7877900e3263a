"use strict";

// The real renderer, layout and static files, served by tests/pagesserver.

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { launchBrowser, startTestServer } = require("./harness.js");

let server;
let dataDir;
let baseURL;
let browser;
let page;
const failed = [];

before(async () => {
  dataDir = fs.mkdtempSync(path.join(os.tmpdir(), "orvalo-pages-"));
  server = await startTestServer("pagesserver", "page server", [dataDir, "dark"]);
  baseURL = server.url;
  browser = await launchBrowser({ locale: "en-US" });
  page = await browser.context.newPage();
  page.on("requestfailed", (r) => failed.push(r.url()));
  page.on("response", (r) => r.status() >= 400 && failed.push(`${r.status()} ${r.url()}`));
  page.on("pageerror", (e) => failed.push(`page error: ${e.message}`));
});

after(async () => {
  await browser?.close();
  await server?.stop();
  if (dataDir) fs.rmSync(dataDir, { recursive: true, force: true });
});

const alerts = () => page.$$eval("#flashes .alert", (els) => els.map((e) => e.firstChild.textContent));

test("the home page renders inside the layout with its assets", async () => {
  const res = await page.goto(`${baseURL}/`, { waitUntil: "load" });
  assert.equal(res.status(), 200);
  assert.equal(await page.title(), "Home / Race Night");
  assert.equal(await page.textContent(".navbar-brand"), "Race Night");
  assert.equal(await page.getAttribute("body", "data-game"), "Assetto Corsa EVO");
  assert.match(await page.textContent("footer"), /Powered by Gridwarden for Assetto Corsa EVO v\d+\.\d+\.\d+/);
  assert.equal(await page.evaluate(() => typeof window.gridwarden?.init), "function");
  assert.deepEqual(await alerts(), []);
  assert.deepEqual(failed, []);
});

test("the dark theme from the manager options applies", async () => {
  await page.goto(`${baseURL}/`, { waitUntil: "load" });
  const sheets = await page.$$eval('link[rel="stylesheet"]', (ls) => ls.map((l) => new URL(l.href).pathname));
  assert.deepEqual(sheets, ["/static/css/omnigrid-dark.css"]);
  const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  assert.equal(bg, "rgb(27, 30, 33)");
});

test("two flash messages show once, then not on the next page", async () => {
  const res = await page.goto(`${baseURL}/flash`, { waitUntil: "load" });
  assert.equal(new URL(res.url()).pathname, "/");
  assert.deepEqual(await alerts(), ["First message", "Second <message>"]);
  await page.reload({ waitUntil: "load" });
  assert.deepEqual(await alerts(), []);
  assert.deepEqual(failed, []);
});
