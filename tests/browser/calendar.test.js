"use strict";

// The calendar page in chromium against the program, the browser in another
// zone than the program: a weekly preset entered at 20:00 in the preset form
// shows at 20:00 in the week view, week after week; the feed link and the feed
// are only for accounts whose group holds the feed key.

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { launchBrowser, startProgramAsAdmin } = require("./harness.js");

const ZONE = "America/New_York";
let program;
let browser;
let page;
let problems;

before(async () => {
  ({ program, browser, page, problems } = await startProgramAsAdmin(
    { steamUser: "browser-calendar", steamPassword: "browser-calendar-secret", env: { TZ: "Asia/Tokyo" } },
    { locale: "en-US", timezoneId: ZONE },
    "browser-calendar-password",
  ));
});

after(async () => {
  await browser?.close();
  await program?.remove();
});

// The calendar date in ZONE, days from now, as the date input wants it.
function dateIn(days) {
  return new Intl.DateTimeFormat("en-CA", { timeZone: ZONE }).format(new Date(Date.now() + days * 86400000));
}

// The start times the shown view gives the named preset's entries.
const shownTimes = (name) =>
  page.$$eval(
    ".fc-event",
    (els, name) =>
      els.filter((e) => e.textContent.includes(name)).map((e) => e.querySelector(".fc-event-time")?.textContent.trim()),
    name,
  );

test("a weekly preset entered at 20:00 shows at 20:00 in the week view, week after week", async () => {
  await page.goto(`${program.url}/presets/new`);
  await page.fill("#Name", "Weekly Calendar Race");
  await page.click('label[for="PresetScheduleEnabled"]');
  await page.fill('[name="PresetScheduledDate"]', dateIn(2));
  await page.fill('[name="PresetScheduledTime"]', "20:00");
  await page.fill('[name="PresetRecurrenceRule"]', "FREQ=WEEKLY");
  assert.equal(await page.inputValue('[name="PresetScheduledTimezone"]'), ZONE);
  await Promise.all([page.waitForURL(/\/presets$/), page.click("#save-preset")]);

  await page.goto(`${program.url}/calendar`);
  await page.click(".fc-timeGridWeek-button");
  await page.waitForLoadState("networkidle");
  const times = await shownTimes("Weekly Calendar Race");
  for (let week = 0; week < 3; week++) {
    await page.click(".fc-next-button");
    await page.waitForLoadState("networkidle");
    times.push(...(await shownTimes("Weekly Calendar Race")));
  }
  // Three or four weeks ahead, depending on where today falls in its week.
  assert.ok(times.length >= 3, JSON.stringify(times));
  for (const t of times) assert.match(t, /^20:00/);
  // The description is shown as text under the title.
  const description = await page.textContent(".fc-event .calendar-event-description");
  assert.equal(description, "No description specified. Event duration estimated at 1hr");
  assert.deepEqual(problems, []);
});

test("the feed link and the feed need the feed key", async () => {
  await page.goto(`${program.url}/calendar`);
  assert.equal(await page.getAttribute("#calendar-feed", "href"), "/calendar.ics");
  assert.equal((await page.textContent("#calendar-feed")).trim(), "Subscribe to Calendar Feed");

  // A group that may see the calendar, not subscribe to it.
  await page.goto(`${program.url}/accounts/groups/new`);
  await page.fill("#Name", "Calendar Viewers");
  await page.check('[id="gridwarden.calendar.view"]');
  await Promise.all([page.waitForURL(/\/accounts$/), page.click("#group-submit")]);
  const groupID = await page.getAttribute('#groups tr.group[data-group-name="Calendar Viewers"]', "data-group-id");
  await page.goto(`${program.url}/accounts/new`);
  const oneTime = (await page.textContent("#one-time-password")).trim();
  await page.fill("#Username", "viewer");
  await page.selectOption("#GroupID", groupID);
  await Promise.all([page.waitForURL(/\/accounts$/), page.click("#account-submit")]);

  const viewer = await launchBrowser({ locale: "en-US", timezoneId: ZONE });
  try {
    const v = await viewer.context.newPage();
    await v.goto(`${program.url}/login`);
    await v.fill("#Username", "viewer");
    await v.fill("#Password", oneTime);
    await Promise.all([v.waitForURL(/\/account\/new-password$/), v.click("#login-submit")]);
    await v.fill("#Password", "viewer-calendar-password");
    await v.fill("#RepeatPassword", "viewer-calendar-password");
    await Promise.all([v.waitForNavigation(), v.click("#new-password-submit")]);

    await v.goto(`${program.url}/calendar`);
    assert.equal(new URL(v.url()).pathname, "/calendar");
    await v.waitForSelector(".fc-event");
    assert.equal(await v.$("#calendar-feed"), null);
    const feed = await v.request.get(`${program.url}/calendar.ics`, { maxRedirects: 0 });
    assert.equal(feed.status(), 302);
    assert.ok(!(await feed.text()).includes("BEGIN:VCALENDAR"));
  } finally {
    await viewer.close();
  }

  const feed = await page.request.get(`${program.url}/calendar.ics`);
  assert.equal(feed.status(), 200);
  assert.match(await feed.text(), /RRULE:FREQ=WEEKLY/);
});
