"use strict";

// The calendar page in chromium, whose zone differs from the program's: a weekly
// schedule entered at 20:00 in the browser's zone shows at 20:00 in the week
// view, week after week, and the feed link is offered to the administrator.

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const crypto = require("node:crypto");
const fs = require("node:fs");
const { launchBrowser, logInAsAdmin } = require("./harness.js");
const { DEFAULT_PRESET_ID, startProgram } = require("../e2e/program.js");

const BROWSER_ZONE = "America/New_York";
const steam = { steamUser: "browser-calendar", steamPassword: "browser-calendar-secret" };

let program;
let browser;
let page;
let root;
const problems = [];

// The instant of a wall-clock time in zone.
function wallTime(zone, y, m, d, h) {
  const want = Date.UTC(y, m - 1, d, h);
  let guess = want;
  for (let i = 0; i < 3; i++) {
    const parts = Object.fromEntries(
      new Intl.DateTimeFormat("en-US", { timeZone: zone, hourCycle: "h23", year: "numeric", month: "numeric", day: "numeric", hour: "numeric" })
        .formatToParts(new Date(guess))
        .map((p) => [p.type, Number(p.value)]),
    );
    guess += want - Date.UTC(parts.year, parts.month - 1, parts.day, parts.hour);
  }
  return new Date(guess);
}

// A weekly preset first due eight days ahead at 20:00 in the browser's zone.
function storeWeeklyPreset(dataDir) {
  const day = new Date(Date.now() + 8 * 86400000);
  const [y, m, d] = [day.getUTCFullYear(), day.getUTCMonth() + 1, day.getUTCDate()];
  const at = wallTime(BROWSER_ZONE, y, m, d, 20);
  const preset = JSON.parse(fs.readFileSync(`${dataDir}/presets/${DEFAULT_PRESET_ID}.json`, "utf8"));
  preset.ID = crypto.randomUUID();
  preset.Name = "Weekly Calendar Race";
  preset.ScheduleEnabled = true;
  const pad = (n) => String(n).padStart(2, "0");
  preset.Schedules = {
    0: {
      ScheduledTime: at.toISOString(),
      InitialScheduledTime: at.toISOString(),
      RecurrenceEnabled: true,
      RecurrenceRuleBase: "FREQ=WEEKLY",
      RecurrenceRule: `DTSTART;TZID=${BROWSER_ZONE}:${y}${pad(m)}${pad(d)}T200000\nRRULE:FREQ=WEEKLY`,
    },
  };
  fs.writeFileSync(`${dataDir}/presets/${preset.ID}.json`, JSON.stringify(preset) + "\n", { mode: 0o600 });
}

before(async () => {
  program = await startProgram({ ...steam, env: { TZ: "Asia/Tokyo" } });
  root = program.root;
  await program.stop();
  storeWeeklyPreset(program.path("data"));
  program = await startProgram({ ...steam, root, env: { TZ: "Asia/Tokyo" } });
  browser = await launchBrowser({ locale: "en-US", timezoneId: BROWSER_ZONE });
  page = await browser.context.newPage();
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  await logInAsAdmin(page, program, "browser-calendar-password");
});

after(async () => {
  await browser?.close();
  await program?.remove();
});

test("the week view shows each occurrence at the hour entered in the browser's zone", async () => {
  await page.goto(`${program.url}/calendar`);
  await page.click(".fc-timeGridWeek-button");
  const times = [];
  for (let week = 0; week < 4 && times.length < 2; week++) {
    await page.click(".fc-next-button");
    await page.waitForLoadState("networkidle");
    const found = await page.$$eval(".fc-event", (els) =>
      els
        .filter((e) => e.textContent.includes("Weekly Calendar Race"))
        .map((e) => e.querySelector(".fc-event-time")?.textContent.trim()),
    );
    times.push(...found);
  }
  assert.ok(times.length >= 2, JSON.stringify(times));
  for (const t of times) assert.match(t, /^20:00/);
  // The description is shown as text under the title.
  assert.ok((await page.textContent(".fc-event")).includes("Event duration estimated at 1hr"));
  assert.deepEqual(problems, []);
});

test("the administrator is offered the feed", async () => {
  await page.goto(`${program.url}/calendar`);
  assert.equal(await page.getAttribute("#calendar-feed", "href"), "/calendar.ics");
  assert.equal((await page.textContent("#calendar-feed")).trim(), "Subscribe to Calendar Feed");
});
