"use strict";

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");
const { launchBrowser, serveStatic, staticDir } = require("./harness.js");

let server;
let browser;
let page;
const failed = [];

before(async () => {
  server = await serveStatic({ "/static": staticDir(), "/": path.join(__dirname, "fixtures") });
  browser = await launchBrowser({ timezoneId: "Europe/Berlin", locale: "en-US" });
  page = await browser.context.newPage();
  page.on("requestfailed", (r) => failed.push(r.url()));
  page.on("response", (r) => r.status() >= 400 && failed.push(`${r.status()} ${r.url()}`));
  page.on("pageerror", (e) => failed.push(`page error: ${e.message}`));
  await page.goto(`${server.url}/smoke.html`, { waitUntil: "load" });
  await page.evaluate(() => document.fonts.ready);
});

after(async () => {
  await browser?.close();
  await server?.close();
});

test("style sheet, script, fonts and icons load without errors", async () => {
  const state = await page.evaluate(() => ({
    rules: [...document.styleSheets].reduce((n, s) => n + s.cssRules.length, 0),
    bundle: typeof window.gridwarden?.init,
    jquery: typeof window.jQuery?.fn?.tooltip,
    icons: document.fonts.check('900 16px "Font Awesome 6 Free"'),
    iconContent: getComputedStyle(document.getElementById("icon"), "::before").content,
  }));
  assert.ok(state.rules > 1000, `only ${state.rules} CSS rules`);
  assert.equal(state.bundle, "function");
  assert.equal(state.jquery, "function");
  assert.ok(state.icons, "Font Awesome not loaded");
  assert.notEqual(state.iconContent, "none");
  assert.deepEqual(failed, []);
  for (const p of ["/static/css/omnigrid-dark.css", "/static/js/gridwarden.js",
    "/static/fonts/open-sans-latin-400-normal.woff2", "/static/webfonts/fa-solid-900.woff2"]) {
    assert.ok(server.requests.includes(p), `${p} not requested`);
  }
});

test("every cut of the text font loads", async () => {
  const cuts = ["300", "400", "italic 400", "600", "700", "italic 700"];
  const loaded = await page.evaluate(async (list) => {
    const out = {};
    for (const cut of list) {
      const faces = await document.fonts.load(`${cut} 16px "Open Sans"`);
      out[cut] = faces.map((f) => `${f.style} ${f.weight}`);
    }
    return out;
  }, cuts);
  for (const cut of cuts) {
    const [style, weight] = cut.includes(" ") ? cut.split(" ") : ["normal", cut];
    assert.deepEqual(loaded[cut], [`${style} ${weight}`], cut);
  }
  assert.deepEqual(failed, []);
});

test("the dark theme applies", async () => {
  const colours = await page.evaluate(() => ({
    bg: getComputedStyle(document.body).backgroundColor,
    fg: getComputedStyle(document.body).color,
    font: getComputedStyle(document.body).fontFamily,
  }));
  assert.equal(colours.bg, "rgb(27, 30, 33)");
  assert.equal(colours.fg, "rgb(222, 226, 230)");
  assert.match(colours.font, /^"Open Sans"/);
});

test("times are rewritten in the browser's zone", async () => {
  const texts = await page.evaluate(() => ({
    long: document.getElementById("start").textContent,
    kitchen: document.getElementById("kitchen").textContent,
    zone: document.getElementById("zone").textContent,
  }));
  assert.equal(texts.long, "Tuesday, March 5, 2024 3:07 PM (GMT+1)");
  assert.equal(texts.kitchen, "3:07 PM (GMT+1)");
  assert.equal(texts.zone, "Europe/Berlin");
});

test("tooltips are bound", async () => {
  // Bootstrap moves the title aside once a tooltip owns the element.
  const original = await page.getAttribute("#start", "data-original-title");
  assert.match(original, /^Translated to your timezone from /);
});

test("a declined confirmation keeps the page", async () => {
  page.once("dialog", (d) => {
    assert.equal(d.message(), "I understand that this will delete this account permanently.");
    d.dismiss();
  });
  await page.click("#delete");
  assert.ok(page.url().endsWith("/smoke.html"));
});

test("the cookie banner records the choice and goes", async () => {
  const request = page.waitForRequest((r) => r.url().includes("/cookie-preference"));
  await page.click('[data-cookie-accept="0"]');
  assert.equal(new URL((await request).url()).search, "?accept=0&xhr=1");
  await page.waitForSelector("#cookie-banner", { state: "detached" });
  failed.length = 0; // the fixture server has no /cookie-preference
});
