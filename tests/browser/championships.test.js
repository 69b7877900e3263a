"use strict";

// The championship pages in chromium against the program: a championship is
// created with a description typed into the rich-text editor, two events are
// added and dragged into the other order, which a reload keeps; the first
// event runs on the fake server, and the standings, overview and points
// reference are shown in their tabs.

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { startProgramAsAdmin } = require("./harness.js");

let program;
let browser;
let page;
let problems;

before(async () => {
  ({ program, browser, page, problems } = await startProgramAsAdmin(
    {
      steamUser: "browser-championships",
      steamPassword: "browser-championships-secret",
      env: {
        ORVALO_TEST_CHAMPIONSHIP_TICK: "1s",
        // One result per session of the event: qualifying and the race.
        FAKESERVER_SCRIPT: "results Qualify\nresults Race\n",
      },
    },
    { locale: "en-US" },
    "browser-championships-password",
  ));
});

after(async () => {
  await browser?.close();
  if (program) {
    await program.remove();
  }
});

const alerts = () => page.$$eval("#flashes .alert", (els) => els.map((e) => e.textContent.trim()));
const eventNames = () =>
  page.$$eval("#championship-events .event-title", (ts) => ts.map((t) => t.textContent.trim().split(" at ")[0]));
const firstEventState = () => page.textContent("#championship-events .championship-event .event-state");

// Saves the new-event form under name and lands on the championship's page.
async function addEvent(id, name) {
  await page.goto(`${program.url}/championship/${id}/event`);
  await page.fill("#Name", name);
  await Promise.all([page.waitForURL(new RegExp(`/championship/${id}$`)), page.click("#save-preset")]);
}

test("a championship is created, its events re-ordered by dragging, and its tabs shown", async () => {
  await page.goto(`${program.url}/championship/new`);
  await page.fill('[name="ChampionshipDetails.Name"]', "Browser Cup");
  // The editor replaces the text area and writes into it as one types.
  const editor = page.locator(".note-editable");
  await editor.click();
  await page.keyboard.type("Night races under the lights.");
  // The editor writes into the text area a moment after the last key.
  await page.waitForFunction(() => document.querySelector("textarea.summernote").value.includes("under the lights."));
  await Promise.all([page.waitForURL(/\/championship\/[0-9a-f-]{36}\/event$/), page.click('button[name="action"][value="addEvent"]')]);
  const id = /\/championship\/([0-9a-f-]{36})\/event$/.exec(page.url())[1];
  assert.ok((await alerts()).some((a) => a.includes("Successfully created Championship. Now you need to add some events!")));

  await addEvent(id, "Round A");
  await addEvent(id, "Round B");
  assert.deepEqual(await eventNames(), ["Round A", "Round B"]);
  assert.match(await page.textContent("#championship-description"), /Night races under the lights\./);

  // Round B's card dragged by its header above Round A's.
  const cards = page.locator("#championship-events .championship-event");
  const saved = page.waitForResponse((r) => r.url().endsWith(`/championship/${id}/reorder-events`));
  await cards.nth(1).locator(".card-header").dragTo(cards.nth(0).locator(".card-header"), { targetPosition: { x: 10, y: 2 } });
  assert.equal((await saved).status(), 200);
  await page.reload();
  assert.deepEqual(await eventNames(), ["Round B", "Round A"]);

  // Nothing is completed yet: only the points reference is there.
  const tabs = () => page.$$eval("#championship-tabs .nav-link", (ls) => ls.map((l) => l.textContent.trim()));
  assert.deepEqual(await tabs(), ["Points Reference"]);

  // Round B runs; the fake server writes its qualifying and race results and the watcher completes it.
  const first = cards.nth(0);
  await Promise.all([page.waitForNavigation(), first.getByText("Start Event", { exact: true }).click()]);
  for (let i = 0; i < 120; i++) {
    await page.goto(`${program.url}/championship/${id}`);
    if ((await firstEventState()).includes("Completed on")) break;
    await page.waitForTimeout(500);
  }
  assert.match(await firstEventState(), /Completed on/);
  assert.deepEqual(await tabs(), ["Driver Standings", "Overview", "Points Reference"]);

  // Each tab shows its own pane.
  const shown = async (tab) => {
    await page.click(`#${tab}-tab`);
    await page.waitForSelector(`#${tab}.tab-pane.active`, { state: "visible" });
    return page.textContent(`#${tab}`);
  };
  const standings = await shown("driver-standings");
  assert.match(standings, /Driver 1/);
  assert.match(standings, /Driver 2/);
  await shown("overview");
  // One column per event in the new order: Round B scored, Round A not run yet.
  const grid = await page.$$eval("#overview tbody tr", (rows) =>
    rows.map((r) => Array.from(r.cells, (c) => c.textContent.trim())),
  );
  assert.deepEqual(grid, [
    ["Driver 1", "25", "-", "25"],
    ["Driver 2", "18", "-", "18"],
  ]);
  const reference = await shown("points-reference");
  assert.match(reference, /1st\s*25/);
  assert.match(reference, /count-back/);
  assert.equal(await page.isVisible("#overview"), false, "one pane at a time");
  assert.deepEqual(problems, []);
});
