"use strict";

// Hostile values in every context of one page (tests/browser/fixtures/hostile.html,
// rendered by tests/hostilepages): chromium runs none of them and the page
// keeps its shape.

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");
const { launchBrowser, startTestServer } = require("./harness.js");

const PAYLOADS = [
  "</script><script>window.__pwned=1</script>",
  '"><img src=x onerror="window.__pwned=1">',
  "'><img src=x onerror='window.__pwned=1'>",
  '" autofocus onfocus="window.__pwned=1" x="',
  "javascript:window.__pwned=1",
  " JavaScript:window.__pwned=1",
  "${window.__pwned=1}",
  "{window.__pwned=1}",
  "`;window.__pwned=1;`",
  "/;window.__pwned=1;//",
  "*/window.__pwned=1;/*",
  "1;window.__pwned=1",
  "1);window.__pwned=(1",
  '\\";window.__pwned=1;//',
  "\\",
  "-->",
  "<!--",
  "<script>",
  "\u2028window.__pwned=1//",
  "\nwindow.__pwned=1//",
  "-moz-binding",
  "expression(window.__pwned=1)",
  "0;url=javascript:window.__pwned=1",
  "</style><img src=x onerror=window.__pwned=1>",
  "</textarea><img src=x onerror=window.__pwned=1>",
  "</title><img src=x onerror=window.__pwned=1>",
  "--><img src=x onerror=window.__pwned=1>",
  "<svg onload=window.__pwned=1>",
];

let server;
let browser;

before(async () => {
  const fixture = path.join(process.env.ORVALO_SOURCE_DIR, "tests", "browser", "fixtures", "hostile.html");
  server = await startTestServer("hostilepages", "hostile page server", [fixture]);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

// Loads a page, clicks its handlers and reports what ran.
async function visit(url) {
  const page = await browser.context.newPage();
  const dialogs = [];
  const errors = [];
  page.on("dialog", (d) => {
    dialogs.push(d.message());
    d.dismiss().catch(() => {});
  });
  page.on("pageerror", (e) => errors.push(e.message));
  const res = await page.goto(url, { waitUntil: "load" });
  for (const id of ["#an", "#b1"]) {
    if (await page.$(id)) await page.click(id);
  }
  // Handlers that fire on their own (onerror, onload, autofocus) have had their turn.
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 100)));
  const state = await page.evaluate(() => ({
    pwned: window.__pwned,
    done: window.__done === true,
    ran: window.__ran,
    end: document.getElementById("end") !== null,
    checked: document.querySelector("input[type=checkbox]")?.checked,
    refresh: document.querySelector('meta[http-equiv="refresh"]')?.content,
    links: [...document.querySelectorAll("[href], [action], [formaction]")].map(
      (e) => e.getAttribute("href") ?? e.getAttribute("action") ?? e.getAttribute("formaction"),
    ),
  }));
  await page.close();
  return { status: res.status(), dialogs, errors, ...state };
}

test("the check sees script that runs", async () => {
  const flag = await visit(`${server.url}/unsafe?v=${encodeURIComponent("window.__pwned=1")}`);
  assert.equal(flag.pwned, 1);
  const alert = await visit(`${server.url}/unsafe?v=${encodeURIComponent("alert(1)")}`);
  assert.deepEqual(alert.dialogs, ["1"]);
});

test("no hostile value runs script or changes the page", async () => {
  for (const payload of PAYLOADS) {
    const what = `payload ${JSON.stringify(payload)}`;
    const r = await visit(`${server.url}/?v=${encodeURIComponent(payload)}`);
    assert.equal(r.status, 200, what);
    assert.equal(r.pwned, undefined, `${what} ran script`);
    assert.deepEqual(r.dialogs, [], `${what} opened a dialog`);
    assert.deepEqual(r.errors, [], `${what} broke a script`);
    assert.ok(r.done && r.end && r.ran === 4, `${what} changed the page's structure: ${JSON.stringify(r)}`);
    assert.equal(r.checked, true, what);
    assert.doesNotMatch(r.refresh, /url=\s*['"]?\s*(javascript|data|vbscript):/i, what);
    for (const link of r.links) assert.doesNotMatch(link, /^\s*(javascript|data|vbscript):/i, what);
  }
});
