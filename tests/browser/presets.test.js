"use strict";

// The preset pages in chromium against the program with the game's own forms,
// the browser in another zone than the program: a preset is built in the race
// form, an entry-list row filled from a remembered entrant, scheduled, saved,
// found, starred, exported, reopened and deleted.

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { startProgramAsAdmin } = require("./harness.js");

const ZONE = "America/New_York";
let program;
let browser;
let page;
let problems;

before(async () => {
  ({ program, browser, page, problems } = await startProgramAsAdmin(
    { steamUser: "browser-presets", steamPassword: "browser-presets-secret", env: { TZ: "UTC" } },
    { locale: "en-US", timezoneId: ZONE, acceptDownloads: true },
    "browser-presets-password",
  ));
});

after(async () => {
  await browser?.close();
  await program?.remove();
});

const alerts = () => page.$$eval("#flashes .alert", (els) => els.map((e) => e.textContent.trim()));
const visibleTabs = () =>
  page.$$eval(".tabs-dynamic .nav-item", (items) =>
    items.filter((i) => i.style.display !== "none").map((i) => i.textContent.trim()),
  );

test("a preset is built, scheduled, saved, found, starred, exported, reopened and deleted", async () => {
  // A remembered entrant to fill a row from.
  await page.goto(`${program.url}/autofill-entrants/new`);
  await page.fill('[name="Name"]', "Ann Driver");
  await page.fill('[name="SteamID"]', "76561198000000001");
  await page.fill('[name="Team"]', "Red");
  await Promise.all([page.waitForNavigation(), page.click("#autofill-entrant-form button[type=submit]")]);

  await page.goto(`${program.url}/presets/new`);
  // Practice hides every session tab but its own.
  await page.selectOption(".GameTypeSelector", "GameModeType_PRACTICE");
  assert.deepEqual(await visibleTabs(), ["Practice"]);
  await page.selectOption(".GameTypeSelector", "GameModeType_RACE_WEEKEND");
  assert.deepEqual(await visibleTabs(), ["Practice", "Qualify", "Warm Up", "Race"]);

  // The track filters the layouts; the layout's pit slots are shown.
  const monza = await page.$eval(".TrackSelector", (s) =>
    Array.from(s.options).find((o) => o.textContent === "Monza" && !o.disabled).value,
  );
  await page.selectOption(".TrackSelector", monza);
  const layouts = await page.$$eval(".TrackLayoutSelector option:not([disabled])", (os) => os.map((o) => o.textContent));
  assert.deepEqual(layouts, ["GP (GP Race)"]);
  assert.equal((await page.textContent(".pit-slots-value")).trim(), "40");

  // The range hides cars outside it, chosen ones stay.
  const cars = ".CarSelector";
  const hiddenBefore = await page.$$eval(`${cars} option`, (os) => os.filter((o) => o.hidden).length);
  assert.equal(hiddenBefore, 0);
  await page.$eval(".dual-range input[type=range]:last-of-type", (r) => {
    r.value = r.min;
    r.dispatchEvent(new Event("input", { bubbles: true }));
  });
  const hidden = await page.$$eval(`${cars} option`, (os) => os.filter((o) => o.hidden).map((o) => o.selected));
  assert.ok(hidden.length > 0);
  assert.ok(hidden.every((selected) => !selected));

  // An entry-list row from the remembered entrant.
  await page.click('.repeatables[data-repeatable-key="EntryList.Entrants"] .add-repeatable, .add-repeatable');
  const row = page.locator(".repeatable:not(.repeatable-template)").filter({ has: page.locator('[name="Entrant.SteamID"]') }).last();
  await row.locator("select.autofill-entrant-select").selectOption("76561198000000001");
  assert.equal(await row.locator('[name="Entrant.Name"]').inputValue(), "Ann Driver");
  assert.equal(await row.locator('[name="Entrant.Team"]').inputValue(), "Red");

  // A schedule a year ahead at 20:30 in the browser's zone.
  const year = new Date().getFullYear() + 1;
  await page.fill("#Name", "Browser Monza");
  await page.click('label[for="PresetScheduleEnabled"]');
  await page.fill('[name="PresetScheduledDate"]', `${year}-07-04`);
  await page.fill('[name="PresetScheduledTime"]', "20:30");
  assert.equal(await page.inputValue('[name="PresetScheduledTimezone"]'), ZONE);
  await Promise.all([page.waitForURL(/\/presets$/), page.click("#save-preset")]);
  assert.ok((await alerts()).some((a) => a.includes("Preset updated successfully!")), JSON.stringify(await alerts()));

  // Found in the list, then starred.
  await page.goto(`${program.url}/presets?q=browser`);
  const card = page.locator(".preset").filter({ hasText: "Browser Monza" });
  assert.equal(await card.count(), 1);
  await Promise.all([page.waitForNavigation(), card.locator(".preset-star").click()]);
  assert.equal(await page.locator(".preset").filter({ hasText: "Browser Monza" }).locator(".fa-star.fas").count(), 1);

  // Exported as its name.
  const [download] = await Promise.all([page.waitForEvent("download"), card.locator(".preset-export").click()]);
  assert.equal(download.suggestedFilename(), "Browser Monza.json");

  // Reopened, the schedule shows the local time that was typed.
  await card.locator(".preset-edit").click();
  await page.waitForURL(/\/presets\/edit\//);
  assert.equal(await page.inputValue('[name="PresetScheduledDate"]'), `${year}-07-04`);
  assert.equal(await page.inputValue('[name="PresetScheduledTime"]'), "20:30");
  assert.equal(await page.inputValue('.repeatable:not(.repeatable-template) [name="Entrant.SteamID"]'), "76561198000000001");

  // Deleted after the confirmation.
  await page.goto(`${program.url}/presets`);
  page.once("dialog", (d) => d.accept());
  await Promise.all([
    page.waitForNavigation(),
    page.locator(".preset").filter({ hasText: "Browser Monza" }).locator(".preset-delete").click(),
  ]);
  assert.ok((await alerts()).some((a) => a.includes("Preset deleted successfully!")));
  assert.equal(await page.locator(".preset").filter({ hasText: "Browser Monza" }).count(), 0);
  assert.deepEqual(problems, []);
});
