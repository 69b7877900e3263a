"use strict";

// The real renderer, layout and static files, served by tests/pagesserver.

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { spawn } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const readline = require("node:readline");
const { launchBrowser } = require("./harness.js");

let server;
let dataDir;
let baseURL;
let browser;
let page;
const failed = [];
const stderr = [];

// Starts the page server and waits for the address it prints.
function startServer(theme) {
  const binDir = process.env.ORVALO_BINARY_DIR;
  const bin = binDir && path.join(binDir, "tests", "pagesserver", "pagesserver");
  if (!bin || !fs.existsSync(bin)) {
    throw new Error("ORVALO_BINARY_DIR must hold the built tests/pagesserver (run the tests through ctest)");
  }
  dataDir = fs.mkdtempSync(path.join(os.tmpdir(), "orvalo-pages-"));
  server = spawn(bin, [dataDir, theme], { stdio: ["ignore", "pipe", "pipe"] });
  server.stderr.on("data", (d) => stderr.push(String(d)));
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`page server did not start: ${stderr.join("")}`)), 10000);
    server.once("exit", (code) => reject(new Error(`page server exited with ${code}: ${stderr.join("")}`)));
    readline.createInterface({ input: server.stdout }).on("line", (line) => {
      const m = /^listening on (http:\/\/127\.0\.0\.1:\d+)$/.exec(line);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
  });
}

before(async () => {
  baseURL = await startServer("dark");
  browser = await launchBrowser({ locale: "en-US" });
  page = await browser.context.newPage();
  page.on("requestfailed", (r) => failed.push(r.url()));
  page.on("response", (r) => r.status() >= 400 && failed.push(`${r.status()} ${r.url()}`));
  page.on("pageerror", (e) => failed.push(`page error: ${e.message}`));
});

after(async () => {
  await browser?.close();
  if (server && server.exitCode === null) {
    const exited = new Promise((resolve) => server.once("exit", resolve));
    server.kill("SIGTERM");
    await exited;
  }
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
