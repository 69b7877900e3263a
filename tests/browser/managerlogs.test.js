"use strict";

// The manager log page in chromium against the program on a fresh data
// directory: it streams the manager's own log through the page script of the
// server log page, with that script's rules for lines, length and scrolling.

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { launchBrowser, logInAsAdmin } = require("./harness.js");
const { freePort, startProgram } = require("../e2e/program.js");

let program;
let browser;
let page;
const problems = [];

before(async () => {
  program = await startProgram({ steamUser: "browser-manager-logs", steamPassword: "browser-manager-logs-secret" });
  browser = await launchBrowser({ locale: "en-US" });
  page = await browser.context.newPage();
  await logInAsAdmin(page, program, "browser-manager-logs-password");
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
});

after(async () => {
  await browser?.close();
  await program?.remove();
});

const lineClasses = () =>
  page.$$eval("#manager-logs .log-line", (els) => els.map((e) => [e.className, e.textContent.trim()]));

test("the page streams the manager log from /api/logs", async () => {
  const stream = page.waitForEvent("websocket");
  await page.goto(`${program.url}/logs`);
  assert.equal(new URL((await stream).url()).pathname, "/api/logs");
  await page.waitForFunction(() => document.querySelector("#manager-logs").textContent.includes("Launching"), null, {
    timeout: 30000,
  });
  const lines = await lineClasses();
  const launch = lines.find(([, text]) => text.includes("Launching"));
  assert.deepEqual(launch?.[0], "log-line", JSON.stringify(lines.slice(0, 3)));
  assert.equal(await page.isVisible("#websocket-error"), false);
  assert.deepEqual(problems, []);
});

test("levels colour their lines, the view keeps the newest 10,000 and scrolls back to its end", async () => {
  // The stream as the program would send a long log.
  const body = [];
  for (let i = 0; i < 10050; i++) body.push(`time=t level=info msg="line ${i}"`);
  body.push('time=t level=debug msg="a debug line"');
  body.push('time=t level=warning msg="a warning"');
  body.push('time=t level=error msg="a &lt;failure&gt;"');
  await page.routeWebSocket(/\/api\/logs$/, (ws) => {
    ws.send(JSON.stringify({ Type: 0, Lines: body.join("\n") + "\n" }));
  });
  await page.goto(`${program.url}/logs`);
  // Lines arrive escaped and are shown as text.
  await page.waitForFunction(() => document.querySelector("#manager-logs").textContent.includes("a <failure>"));

  const lines = await lineClasses();
  assert.equal(lines.length, 10000);
  assert.equal(lines[0][1], 'time=t level=info msg="line 53"');
  assert.deepEqual(lines.slice(-3).map(([cls]) => cls), [
    "log-line text-muted",
    "log-line text-warning",
    "log-line text-danger",
  ]);

  // At the end after the lines came in; scrolled up, the link leads back.
  const atEnd = () =>
    page.$eval("#manager-logs", (v) => v.scrollHeight - v.scrollTop - v.clientHeight <= 40);
  assert.equal(await atEnd(), true);
  assert.equal(await page.isVisible(".scroll-bottom"), false);
  await page.$eval("#manager-logs", (v) => v.scrollTo(0, 0));
  await page.waitForSelector(".scroll-bottom", { state: "visible" });
  await page.click(".scroll-bottom");
  await page.waitForFunction(() => {
    const v = document.querySelector("#manager-logs");
    return v.scrollHeight - v.scrollTop - v.clientHeight <= 40;
  });
  assert.deepEqual(problems, []);
});

test("a stream that cannot connect shows the connection card", async () => {
  // The page and its assets as the program serves them, at an address where
  // nothing answers the websocket.
  const dead = `http://127.0.0.1:${await freePort()}`;
  const other = await browser.context.newPage();
  await other.route(
    (url) => url.origin === dead,
    async (route) => {
      const u = new URL(route.request().url());
      await route.fulfill({ response: await route.fetch({ url: program.url + u.pathname + u.search }) });
    },
  );
  await other.goto(`${dead}/logs`);
  assert.match(await other.title(), /^Manager Logs/);
  await other.waitForSelector("#websocket-error", { state: "visible", timeout: 30000 });
  await other.close();
});
