"use strict";

// The form glue and the page script's side of the forms, against
// tests/formsserver: a form built and read by orvalo::Formulate (the program's
// decorator, validators and show conditions) with card sections, a password, a
// help text with markup, a check box, repeatable lists, a range, a local time
// and an optional text, and tabs beside it.

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { launchBrowser, startTestServer } = require("./harness.js");

let server;
let baseURL;
let browser;
let page;
const problems = [];

before(async () => {
  server = await startTestServer("formsserver", "form server");
  baseURL = server.url;
  browser = await launchBrowser({ locale: "en-US", timezoneId: "Europe/Paris" });
  page = await browser.context.newPage();
  page.on("requestfailed", (r) => problems.push(r.url()));
  page.on("response", (r) => r.status() >= 400 && problems.push(`${r.status()} ${r.url()}`));
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.on("console", (m) => m.type() === "error" && problems.push(`console: ${m.text()}`));
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

const block = (key) => page.locator(`.repeatables[data-repeatable-key="${key}"]`);
const rows = (key) => block(key).locator(":scope > .repeatable-wrapper > .repeatable");
const field = (row, name) => row.locator(`[name="${name}"]`);

async function load() {
  await page.goto(`${baseURL}/`, { waitUntil: "load" });
}

// Saves the form and answers the server's reply to the post.
async function save() {
  const [res] = await Promise.all([
    page.waitForResponse((r) => r.request().method() === "POST"),
    page.click("#save"),
  ]);
  await page.waitForLoadState("load");
  return res;
}

const URL_MESSAGE = "Failed to verify URL. Please check that this is a full URL that begins with https:// or http://";

test("rows get ids of their own and their labels point at them", async () => {
  await load();
  const labels = await page.$$eval(".repeatables label", (ls) =>
    ls.map((l) => {
      const target = l.htmlFor && document.getElementById(l.htmlFor);
      return {
        template: Boolean(l.closest(".repeatable-template")),
        id: l.htmlFor,
        sameRow: Boolean(target && target.closest(".form-group") === l.closest(".form-group")),
      };
    }),
  );
  const listed = labels.filter((l) => !l.template);
  assert.equal(listed.length, 6, "two drivers of three fields");
  assert.ok(listed.every((l) => l.sameRow), JSON.stringify(listed));
  assert.equal(new Set(listed.map((l) => l.id)).size, listed.length, "ids are unique");
  const templateEnabled = await page.$$eval(".repeatable-template :is(input, select, textarea)", (cs) =>
    cs.filter((c) => !c.disabled).length,
  );
  assert.equal(templateEnabled, 0, "template rows are neither checked nor posted");
  assert.deepEqual(problems, []);
});

test("sections are cards with a side-bar link each, fields in a 3 : 9 split", async () => {
  await load();
  const links = await page.$$eval("#scrollspy a.nav-link", (ls) => ls.map((l) => [l.getAttribute("href"), l.textContent]));
  assert.deepEqual(links, [
    ["#event-details", "Event Details"],
    ["#session-options", "Session Options"],
  ]);
  for (const [href, caption] of links) {
    // The link's target is the anchor standing just before its card.
    const card = await page.$eval(`a.page-link${href}`, (a) => {
      const c = a.nextElementSibling;
      return {
        classes: c.className,
        header: c.querySelector(":scope > .card-header > strong")?.textContent,
        body: Boolean(c.querySelector(":scope > .card-body .form-group")),
      };
    });
    assert.deepEqual(card, { classes: `card mt-2 mb-4 section-${href.slice(1)}`, header: caption, body: true });
  }
  assert.equal(await page.locator("legend").count(), 0, "captions live in the card headers");
  assert.equal(await page.getAttribute('label[for="Details.Title"]', "class"), "col-md-3 col-12 col-form-label");
  assert.equal(await page.getAttribute('.form-group:has(> label[for="Details.Title"]) > div', "class"), "col-md-9 col-12");

  await page.click('#scrollspy a[href="#session-options"]');
  assert.equal(new URL(page.url()).hash, "#session-options");
  const view = await page.$eval("#session-options", (a) => ({
    top: a.getBoundingClientRect().top,
    height: window.innerHeight,
    scrolled: window.scrollY,
  }));
  assert.ok(view.scrolled > 0 && view.top >= 0 && view.top < view.height, JSON.stringify(view));
  assert.deepEqual(problems, []);
});

test("show conditions keep a Windows-only field out of the page and of the decoding", async () => {
  await load();
  assert.equal(await page.locator('[name="Details.ServiceName"]').count(), 0);
  assert.ok(await page.isVisible('[name="Details.DataFolder"]'), "shown everywhere but on Windows");
  await page.fill('[name="Details.DataFolder"]', "/data/orvalo");
  // A forged value for the hidden field is not read.
  await page.$eval("#fixture", (f) => {
    const forged = document.createElement("input");
    forged.type = "hidden";
    forged.name = "Details.ServiceName";
    forged.value = "forged";
    f.appendChild(forged);
  });
  const res = await save();
  assert.equal(res.status(), 200, await res.text());
  const got = await res.json();
  assert.deepEqual(got.posted["Details.ServiceName"], ["forged"]);
  assert.equal(got.record.Details.ServiceName, "orvalo");
  assert.equal(got.record.Details.DataFolder, "/data/orvalo");
  assert.deepEqual(problems, []);
});

test("a refused field shows its message with the typed values kept, then passes once corrected", async () => {
  await load();
  await page.fill('[name="Details.Title"]', "Night Cup");
  await page.check('[name="Details.Public"]');
  await page.fill('[name="Details.Secret"]', "s3cret");
  await page.fill('[name="Details.Website"]', "ftp://example.org/cup");
  await page.fill('[name="Details.StartTime"]', "19:30");
  await block("Drivers").locator(".add-repeatable").click();
  await field(rows("Drivers").nth(2), "Driver.Name").fill("Cem");
  await field(rows("Drivers").nth(2), "Driver.Number").fill("3");
  await field(rows("Drivers").nth(2), "Driver.Pro").check();
  await rows("Drivers").nth(0).locator(".delete-repeatable").click();
  await block("Questions").locator(".add-repeatable").click();
  await field(rows("Questions").nth(0), "Question.Text").fill("Car?");
  await page.click(".tabs-dynamic a.Race-tab");
  await page.fill('[name="RaceLaps"]', "20");
  await page.check('[name="Options.Motd.Enabled"]');
  await page.fill('[name="Options.Motd.Value"]', "Welcome");

  let res = await save();
  assert.equal(res.status(), 200, await res.text());
  assert.match(res.headers()["content-type"], /^text\/html/, "the form comes back");
  const website = page.locator('[name="Details.Website"]');
  assert.equal(await website.inputValue(), "ftp://example.org/cup");
  assert.match(await website.getAttribute("class"), /\bis-invalid\b/);
  const message = page.locator('.form-group:has([name="Details.Website"]) .invalid-feedback');
  assert.equal(await message.textContent(), URL_MESSAGE);
  assert.ok(await message.isVisible());
  assert.equal(await page.locator(".invalid-feedback, .is-invalid").count(), 2, "only the refused field is marked");

  assert.equal(await page.inputValue('[name="Details.Title"]'), "Night Cup");
  assert.ok(await page.isChecked('[name="Details.Public"]'));
  assert.equal(await page.inputValue('[name="Details.Secret"]'), "s3cret");
  assert.equal(await page.inputValue('[name="Details.StartTime"]'), "19:30", "read back in Paris");
  const drivers = await rows("Drivers").evaluateAll((rs) =>
    rs.map((r) => [r.querySelector('[name="Driver.Name"]').value, r.querySelector('[name="Driver.Pro"]').checked]),
  );
  assert.deepEqual(drivers, [
    ["Ben", false],
    ["Cem", true],
  ]);
  assert.equal(await block("Drivers").locator(".repeatable-count").inputValue(), "2");
  assert.equal(await field(rows("Questions").nth(0), "Question.Text").inputValue(), "Car?");
  assert.equal(await page.inputValue('[name="RaceLaps"]'), "20");
  assert.ok(await page.isVisible('[name="Options.Motd.Value"]'));
  assert.equal(await page.inputValue('[name="Options.Motd.Value"]'), "Welcome");

  await website.fill("https://example.org/cup");
  res = await save();
  assert.equal(res.status(), 200, await res.text());
  const got = await res.json();
  assert.deepEqual(got.record.Details, {
    Title: "Night Cup",
    Public: true,
    Secret: "s3cret",
    Website: "https://example.org/cup",
    Start: "2026-03-03T19:30:00+01:00",
    ServiceName: "orvalo",
    DataFolder: "/srv/orvalo",
  });
  assert.deepEqual(got.record.Drivers, [
    { Name: "Ben", Number: 12, Pro: false },
    { Name: "Cem", Number: 3, Pro: true },
  ]);
  assert.deepEqual(got.record.Questions, [{ Text: "Car?", Required: false }]);
  assert.deepEqual(got.record.Options.Motd, { T: "Welcome" });
  assert.deepEqual(got.Race, { Laps: 20, Enabled: false });
  assert.deepEqual(problems, []);
});

test("tabs switch by aria-controls and aria-labelledby", async () => {
  await load();
  const state = () =>
    page.$$eval(".tabs-dynamic .tab-pane", (ps) =>
      ps.map((p) => `${p.getAttribute("aria-labelledby")}:${p.classList.contains("show") && p.classList.contains("active")}`),
    );
  assert.deepEqual(await state(), ["Practice-tab:true", "Race-tab:false"]);
  await page.click(".tabs-dynamic a.Race-tab");
  assert.deepEqual(await state(), ["Practice-tab:false", "Race-tab:true"]);
  assert.equal(await page.getAttribute(".tabs-dynamic a.Race-tab", "aria-selected"), "true");
  assert.equal(await page.getAttribute(".tabs-dynamic a.Practice-tab", "aria-selected"), "false");
  assert.ok(await page.isVisible('[name="RaceLaps"]'));
  assert.ok(!(await page.isVisible('[name="PracticeLaps"]')));
  assert.equal(new URL(page.url()).hash, "", "the tab link does not navigate");
});

test("the two handles of a range do not cross and show their values", async () => {
  await load();
  const labels = () => Promise.all([page.textContent(".min-selected-val"), page.textContent(".max-selected-val")]);
  await page.fill('[name="Options.Grip.Min"]', "0.9");
  assert.equal(await page.inputValue('[name="Options.Grip.Min"]'), "0.8");
  assert.deepEqual(await labels(), ["0.8", "0.8"]);
  await page.fill('[name="Options.Grip.Max"]', "0.95");
  await page.fill('[name="Options.Grip.Min"]', "0.3");
  assert.deepEqual(await labels(), ["0.3", "0.95"]);
});

test("time zone, password toggle and optional text", async () => {
  await load();
  // The zone goes into the help text's markup, under the time it explains.
  const help = page.locator('.form-group:has([name="Details.StartTime"]) .small.mt-1');
  assert.equal(await help.innerHTML(), 'Times are in <span class="timezone">Europe/Paris</span>');
  assert.equal(await page.inputValue('[name="Details.StartTimezone"]'), "Europe/Paris");
  assert.equal(await page.inputValue('[name="Details.StartTime"]'), "21:05", "20:05 UTC read in Paris");
  assert.equal(await page.inputValue('[name="Details.StartDate"]'), "2026-03-03");

  const secret = '[name="Details.Secret"]';
  assert.equal(await page.getAttribute(secret, "type"), "password");
  assert.equal(await page.getAttribute(secret, "autocomplete"), "new-password");
  const toggle = page.locator('.input-group:has([name="Details.Secret"]) .show-hide-password');
  await toggle.click();
  assert.equal(await page.getAttribute(secret, "type"), "text");
  assert.ok(await toggle.locator(".fa-eye").isVisible());
  assert.ok(!(await toggle.locator(".fa-eye-slash").isVisible()));
  await toggle.click();
  assert.equal(await page.getAttribute(secret, "type"), "password");
  assert.equal(await page.inputValue(secret), "hunter2");

  const motd = '[name="Options.Motd.Value"]';
  assert.ok(!(await page.isVisible(motd)));
  await page.check('[name="Options.Motd.Enabled"]');
  assert.ok(await page.isVisible(motd));
  await page.uncheck('[name="Options.Motd.Enabled"]');
  assert.ok(!(await page.isVisible(motd)));
});

test("rows added, removed and reordered post as the decoded record", async () => {
  await load();
  await page.fill('[name="Details.Title"]', "Night Cup");
  await page.check('[name="Details.Public"]');
  await page.fill('[name="Details.Website"]', "https://example.org/cup");

  // Two drivers at once, then Ana removed and Dan dragged to the top.
  await block("Drivers").locator(".num-repeatables").fill("2");
  await block("Drivers").locator(".add-repeatable").click();
  assert.equal(await rows("Drivers").count(), 4);
  assert.equal(await block("Drivers").locator(".repeatable-count").inputValue(), "4");
  const fresh = rows("Drivers").nth(2);
  const id = await field(fresh, "Driver.Name").getAttribute("id");
  assert.ok(id, "a cloned row's input gets an id");
  assert.equal(await fresh.locator("label").first().getAttribute("for"), id);
  await field(fresh, "Driver.Name").fill("Cem");
  await field(fresh, "Driver.Number").fill("3");
  await field(fresh, "Driver.Pro").check();
  await field(rows("Drivers").nth(3), "Driver.Name").fill("Dan");
  await field(rows("Drivers").nth(3), "Driver.Number").fill("4");
  await rows("Drivers").nth(0).locator(".delete-repeatable").click();
  assert.equal(await block("Drivers").locator(".repeatable-count").inputValue(), "3");
  // Both headers in view, so the drag does not scroll the page under the mouse.
  await rows("Drivers").nth(0).evaluate((r) => r.scrollIntoView({ block: "start" }));
  await rows("Drivers").nth(2).locator(".card-header").dragTo(rows("Drivers").nth(0).locator(".card-header"), {
    targetPosition: { x: 20, y: 3 },
  });
  const names = await rows("Drivers").evaluateAll((rs) => rs.map((r) => r.querySelector('[name="Driver.Name"]').value));
  assert.deepEqual(names, ["Dan", "Ben", "Cem"]);

  // Inline rows copy the last one and stop at their limit of two.
  const add = block("Questions").locator(".add-repeatable");
  await add.click();
  await field(rows("Questions").nth(0), "Question.Text").fill("Car?");
  await field(rows("Questions").nth(0), "Question.Required").check();
  await add.click();
  assert.equal(await field(rows("Questions").nth(1), "Question.Text").inputValue(), "Car?");
  assert.ok(await field(rows("Questions").nth(1), "Question.Required").isChecked());
  assert.ok(await add.isDisabled());
  await add.evaluate((b) => {
    b.disabled = false;
    b.click();
  });
  assert.equal(await rows("Questions").count(), 2);
  await field(rows("Questions").nth(1), "Question.Text").fill("Team?");
  await field(rows("Questions").nth(1), "Question.Required").uncheck();

  await page.click(".tabs-dynamic a.Race-tab");
  await page.fill('[name="RaceLaps"]', "20");
  await page.fill('[name="Options.Grip.Max"]', "0.9");
  await page.fill('[name="Options.Grip.Min"]', "0.3");
  await page.check('[name="Options.Motd.Enabled"]');
  await page.fill('[name="Options.Motd.Value"]', "Welcome");

  const res = await save();
  assert.equal(res.status(), 200, await res.text());
  assert.match(res.headers()["content-type"], /^application\/json/);
  const got = await res.json();
  assert.deepEqual(got.record, {
    Details: {
      Title: "Night Cup",
      Public: true,
      Secret: "hunter2",
      Website: "https://example.org/cup",
      // Shown and posted in the browser's zone.
      Start: "2026-03-03T21:05:00+01:00",
      ServiceName: "orvalo",
      DataFolder: "/srv/orvalo",
    },
    Drivers: [
      { Name: "Dan", Number: 4, Pro: false },
      { Name: "Ben", Number: 12, Pro: false },
      { Name: "Cem", Number: 3, Pro: true },
    ],
    Questions: [
      { Text: "Car?", Required: true },
      { Text: "Team?", Required: false },
    ],
    Options: {
      // The range is drawn only; its posted handles are not read back.
      Grip: { MinRange: 0, MaxRange: 1, Step: 0.01, MinSelectedValue: 0.2, MaxSelectedValue: 0.8 },
      Motd: { T: "Welcome" },
    },
  });
  assert.deepEqual(got.Practice, { Laps: 10, Enabled: true });
  assert.deepEqual(got.Race, { Laps: 20, Enabled: false });
  assert.deepEqual(got.extras, { Options: { Grip: { Min: 0.3, Max: 0.9 } } });

  const posted = got.posted;
  assert.deepEqual(posted["Driver.Name"], ["Dan", "Ben", "Cem"], "template rows are not posted");
  assert.deepEqual(posted["Driver.Pro"], ["0", "0", "1"]);
  assert.deepEqual(posted["Drivers.repeatable-count"], ["3"]);
  assert.deepEqual(posted["Drivers.repeatable-offset"], ["0"]);
  assert.deepEqual(posted["Questions.repeatable-offset"], ["0"]);
  assert.deepEqual(posted["Details.Public"], ["1"]);
  assert.deepEqual(posted["PracticeEnabled"], ["1"]);
  assert.deepEqual(posted["RaceEnabled"], ["0"]);
  assert.deepEqual(posted["Options.Motd.Enabled"], ["1"]);
  assert.deepEqual(posted["Options.Motd.Value"], ["Welcome"]);
  assert.deepEqual(posted["Details.StartTimezone"], ["Europe/Paris"]);
  assert.deepEqual(problems, []);
});
