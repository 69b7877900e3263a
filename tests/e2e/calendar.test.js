"use strict";

// A preset saved through its form with a weekly schedule in London, on the
// program: the preset list finds it by a word of its name and by a field
// wildcard, not when another word of its name is excluded; the calendar's
// events JSON gives each occurrence of a month at the London hour entered,
// across the change to summer time; the feed carries the rule.

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { Client, formFields, loginAsAdmin, startProgram } = require("./program.js");

const ZONE = "Europe/London";
const NAME = "Tuesday Sprint Cup";
let program;
let client;

before(async () => {
  program = await startProgram({ steamUser: "e2e-calendar", steamPassword: "e2e-calendar-password", env: { TZ: "Asia/Tokyo" } });
  client = new Client(program.url);
  await loginAsAdmin(client, program);
});

after(async () => {
  await program?.remove();
});

// A whole year ahead: March 3rd to 31st, the summer-time change among them.
const year = new Date().getUTCFullYear() + 1;

// "day hour" of an instant on London's clock.
function londonDayAndHour(iso) {
  const parts = new Intl.DateTimeFormat("en-GB", { timeZone: ZONE, day: "numeric", hour: "numeric", hourCycle: "h23" })
    .formatToParts(new Date(iso));
  const part = (type) => Number(parts.find((p) => p.type === type).value);
  return `${part("day")} ${part("hour")}`;
}

test("a weekly preset saved in its form is found, listed in the calendar and in the feed", async () => {
  const page = await client.get("/presets/new");
  assert.equal(page.status, 200, page.body.slice(0, 2000));
  const action = /<form[^>]*action="(\/presets\/edit\/[0-9a-f-]{36})"/.exec(page.body)[1];
  const typed = {
    Name: NAME,
    PresetScheduleEnabled: "1",
    PresetScheduledDate: `${year}-03-03`,
    PresetScheduledTime: "20:00",
    PresetScheduledTimezone: ZONE,
    PresetRecurrenceRule: "FREQ=WEEKLY",
  };
  // The first server's schedule only; the rest stay blank.
  const seen = new Set();
  const fields = formFields(page.body, action).map(([k, v]) => {
    if (!(k in typed) || seen.has(k)) return [k, v];
    seen.add(k);
    return [k, typed[k]];
  });
  const saved = await client.post(action, fields);
  assert.equal(saved.status, 302, saved.body.slice(0, 2000));
  assert.equal(saved.location, "/presets");

  for (const [query, found] of [
    ["sprint", true],
    ["Name:spri*", true],
    ["+sprint -cup", false],
    ["+sprint -other", true],
  ]) {
    const list = await client.get(`/presets?q=${encodeURIComponent(query)}`);
    assert.equal(list.status, 200, query);
    assert.equal(list.body.includes(NAME), found, query);
  }

  const month = await client.get(
    `/calendar/events.json?start=${year}-03-01T00:00:00Z&end=${year}-04-01T00:00:00Z`,
  );
  assert.equal(month.status, 200, month.body);
  const starts = JSON.parse(month.body)
    .filter((e) => e.title.endsWith(`: ${NAME}`))
    .map((e) => londonDayAndHour(e.start))
    .sort((a, b) => parseInt(a) - parseInt(b));
  assert.deepEqual(starts, ["3 20", "10 20", "17 20", "24 20", "31 20"]);

  const feed = await client.get("/calendar.ics");
  assert.equal(feed.status, 200);
  assert.equal(feed.headers["content-type"], "text/calendar; charset=utf-8");
  assert.match(feed.body, /RRULE:FREQ=WEEKLY\r\n/);
  assert.match(feed.body, new RegExp(`DTSTART;TZID=${ZONE}:${year}0303T200000\r\n`));
});
