"use strict";

// Server 0's options page in chromium against the program on a fresh data
// directory: the CPUs the server process may use are chosen from this
// machine's, and a CPU it lacks is a message on the page, not a failure.

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const { launchBrowser, logInAsAdmin } = require("./harness.js");
const { startProgram } = require("../e2e/program.js");

const AFFINITY = "PerServerOptions.ProcessManagement.ServerProcessCPUAffinity";
const TEMPLATE = "PerServerOptions.ServerName.ServerNameTemplate";
const select = `select[name="${AFFINITY}"]`;

let program;
let browser;
let page;
const problems = [];

before(async () => {
  program = await startProgram({ steamUser: "browser-options", steamPassword: "browser-options-secret" });
  browser = await launchBrowser({ locale: "en-US" });
  page = await browser.context.newPage();
  await logInAsAdmin(page, program, "browser-options-password");
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.on("response", (r) => r.status() >= 400 && problems.push(`${r.status()} ${r.url()}`));
});

after(async () => {
  await browser?.close();
  await program?.remove();
});

const alerts = () => page.$$eval("#flashes .alert", (els) => els.map((e) => e.textContent.trim()));
const stored = () => {
  const file = program.path("data", "servers", "server_0", "perServerOptions.json");
  return fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, "utf8")).ProcessManagement : null;
};
const chosen = () => page.$$eval(`${select} option:checked`, (os) => os.map((o) => o.value));

test("the affinity is a multi-select of this machine's CPUs, saved as chosen", async () => {
  const cpus = os.availableParallelism();
  await page.goto(`${program.url}/server/0/options`);
  assert.equal(await page.$eval(select, (s) => s.multiple), true);
  const labels = await page.$$eval(`${select} option`, (os) => os.map((o) => [o.value, o.textContent.trim()]));
  assert.deepEqual(labels, Array.from({ length: cpus }, (_, i) => [String(i), `CPU ${i}`]));
  const row = page.locator(".form-group, .row").filter({ has: page.locator(select) }).last();
  assert.match(await row.textContent(), /Leave all CPUs unselected to disable this behaviour\./);
  // The priority is a setting of another operating system.
  assert.equal(await page.locator('[name="PerServerOptions.ProcessManagement.ServerProcessPriority"]').count(), 0);

  const picks = cpus > 1 ? ["0", String(cpus - 1)] : ["0"];
  for (const want of [picks, []]) {
    await page.selectOption(select, want);
    await Promise.all([page.waitForNavigation(), page.click("#server-options-save")]);
    assert.ok((await alerts()).some((a) => a.includes("Server options successfully saved!")), JSON.stringify(await alerts()));
    assert.deepEqual(Object.keys(stored().ServerProcessCPUAffinity).sort(), [...want].sort());
    assert.deepEqual(await chosen(), want);
  }
  assert.deepEqual(problems, []);
});

test("a CPU the machine lacks gets a message and keeps every other edit", async () => {
  const cpus = os.availableParallelism();
  await page.goto(`${program.url}/server/0/options`);
  const before = stored();
  // What a forged or stale page posts: one more CPU than this machine has.
  await page.$eval(
    select,
    (s, n) => {
      const o = document.createElement("option");
      o.value = String(n);
      o.textContent = `CPU ${n}`;
      o.selected = true;
      s.appendChild(o);
    },
    cpus,
  );
  await page.fill(`[name="${TEMPLATE}"]`, "{{ .ServerName }} tonight");
  await Promise.all([page.waitForNavigation(), page.click("#server-options-save")]);
  assert.ok(
    (await alerts()).some((a) => a.includes("There were some errors in the Server Options data you entered.")),
    JSON.stringify(await alerts()),
  );
  assert.match(await page.textContent("#server-options-form"), new RegExp(`CPU ${cpus} is not a CPU of this machine`));
  assert.equal(await page.inputValue(`[name="${TEMPLATE}"]`), "{{ .ServerName }} tonight");
  assert.deepEqual(stored(), before, "nothing is saved");
  assert.deepEqual(problems, []);
});
