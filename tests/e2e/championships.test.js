"use strict";

// A championship event on the program: its event started from the championship
// page is server 0's last preset; when the program starts again it restarts
// that preset, the championship manager catches the start, the fake server
// writes one result per session, the result import stores them, and the
// results watcher's first tick completes the event and stops the server.

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { Client, formFields, loginAsAdmin, startProgram, waitFor } = require("./program.js");

const steam = { steamUser: "e2e-championships", steamPassword: "e2e-championships-password" };
// Read by the program at start-up; it keeps the watchers' 60-second tick when unset.
const TICK = "ORVALO_TEST_CHAMPIONSHIP_TICK";
// Long enough for the import to store every session before the first tick.
const TICK_TEXT = "4s";
const UUID = "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}";

let root;
let password;
let championshipID;
let eventID;
let startedBefore;

// The form's fields with some replaced by name, and more added.
const changed = (fields, values, extra = []) => [...fields.map(([k, v]) => [k, k in values ? values[k] : v]), ...extra];

const readJSON = (file) => JSON.parse(fs.readFileSync(file, "utf8"));
const storedChampionship = (program) => readJSON(program.path("data", "championships", `${championshipID}.json`));
const storedEvent = (program) => storedChampionship(program).Events.find((e) => e.ID === eventID);
const lastPreset = (program) => program.path("data", "servers", "server_0", "last_event_preset.json");
const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};
const isZero = (t) => !t || t.startsWith("0001-01-01");

before(async () => {
  // The first run makes the championship and its event and starts the event,
  // which leaves it as server 0's last preset when the program stops.
  const first = await startProgram(steam);
  root = first.root;
  try {
    const client = new Client(first.url);
    ({ password } = await loginAsAdmin(client, first));

    const form = await client.get("/championship/new");
    assert.equal(form.status, 200, form.body.slice(0, 2000));
    const created = await client.post(
      "/championship/new",
      changed(
        formFields(form.body, "/championship/new"),
        { "ChampionshipDetails.Name": "E2E Cup", "ChampionshipEventOptions.AutomaticallyStopServerOnEventCompletion": "1" },
        [["action", "addEvent"]],
      ),
    );
    assert.equal(created.status, 302, created.body.slice(0, 2000));
    const m = new RegExp(`^/championship/(${UUID})/event$`).exec(created.location);
    assert.ok(m, created.location);
    championshipID = m[1];

    const eventForm = await client.get(created.location);
    assert.equal(eventForm.status, 200, eventForm.body.slice(0, 2000));
    const action = new RegExp(`<form[^>]*action="(/championship/${championshipID}/event/${UUID}/edit)"`).exec(eventForm.body);
    assert.ok(action, "the event form posts to the championship");
    const saved = await client.post(action[1], changed(formFields(eventForm.body, action[1]), {
        Name: "E2E Round",
        // Practice, qualifying and the race: three sessions.
        PracticeEnabled: "1",
        PracticeDuration: "15",
      }),);
    assert.equal(saved.status, 302, saved.body.slice(0, 2000));
    assert.equal(saved.location, `/championship/${championshipID}`);
    const events = storedChampionship(first).Events;
    assert.equal(events.length, 1);
    eventID = events[0].ID;

    const started = await client.get(`/server/0/championship/${championshipID}/event/${eventID}/start`);
    assert.equal(started.status, 302, started.body.slice(0, 2000));
    await waitFor("the first run's detection", () => first.output().includes("Detected start of Championship Event: E2E Round - E2E Cup"));
    startedBefore = storedEvent(first).StartedTime;
    assert.ok(!isZero(startedBefore), JSON.stringify(storedEvent(first)));
  } finally {
    const exit = await first.stop();
    assert.deepEqual(exit, { code: 0, signal: null }, first.output());
  }
  assert.equal(readJSON(lastPreset(first)).ID, eventID, "the event is server 0's last preset");
});

after(() => {
  if (root && process.env.ORVALO_E2E_KEEP) console.log(`kept ${root}`);
  else if (root) fs.rmSync(root, { recursive: true, force: true });
});

test("the restarted event is caught, its results stored, and the first tick completes it and stops the server", async () => {
  const program = await startProgram({
    ...steam,
    root,
    env: {
      [TICK]: TICK_TEXT,
      // One result file per session of the event, as soon as the server runs.
      FAKESERVER_SCRIPT: "results Practice\nresults Qualify\nresults Race\n",
    },
    recordsEnv: { FAKESERVER_PID_FILE: "server-pid" },
  });
  try {
    const out = () => program.output();
    const detected = `Detected start of Championship Event: E2E Round - E2E Cup (${eventID}/${championshipID})`;
    await waitFor("the restart to be caught", () => out().includes(detected), 60000);
    assert.match(out(), /Automatically starting event: E2E Round on Server ID: 0/);

    const event = await waitFor(
      "the event to be completed",
      () => {
        const e = storedEvent(program);
        return isZero(e.CompletedTime) ? null : e;
      },
      60000,
    );
    assert.ok(Date.parse(event.StartedTime) > Date.parse(startedBefore), `${event.StartedTime} after ${startedBefore}`);
    assert.equal(event.StartedOnServerID, 0);
    assert.deepEqual(
      event.Sessions.map((s) => [s.Results?.Type, s.Results?.ServerID, isZero(s.CompletedTime)]),
      [
        [0, 0, false],
        [1, 0, false],
        [2, 0, false],
      ],
      JSON.stringify(event.Sessions),
    );

    // The import stored the three sessions for the championship.
    const client = new Client(program.url);
    const login = await client.post("/login", { Username: "admin", Password: password });
    assert.equal(login.status, 302, login.body);
    const list = JSON.parse((await client.get("/api/results/list.json")).body);
    assert.deepEqual(list.results.map((r) => r.manager_session_type).sort(), ["Practice", "Qualifying", "Race"]);

    // One completion, at a tick, then the automatic stop as the scheduler.
    await waitFor("the watcher to end", () => out().includes(`Stopping looking for ${eventID}/${championshipID} event results`), 60000);
    assert.equal(out().split("Championship event completion detected for event ID: " + eventID).length - 1, 1, out());
    assert.match(out(), /Automatically stopping server\./);
    assert.ok(!out().includes("stopped. Looking for results files"), "the stop came from the watcher, after the tick");
    await waitFor("the last preset to be cleared", () => !fs.existsSync(lastPreset(program)));
    const pid = Number(fs.readFileSync(path.join(program.records, "server-pid"), "utf8"));
    await waitFor("the fake server to end", () => !alive(pid));
    const page = await client.get(`/championship/${championshipID}`);
    assert.equal(page.status, 200);
    assert.match(page.body, /Completed on/);
  } finally {
    const exit = await program.stop();
    assert.deepEqual(exit, { code: 0, signal: null }, program.output());
  }
});

test("a watcher tick that is not a positive duration is refused at start-up", async () => {
  const program = await startProgram({ ...steam, env: { [TICK]: "soon" } });
  try {
    const banner = await new Client(program.url).get("/");
    const text = `${banner.body}\n${program.output()}`;
    assert.match(text, /Initialise game/, text);
    assert.match(text, new RegExp(`${TICK}="soon": championships: the results watchers' tick must be a positive duration`), text);
  } finally {
    await program.remove();
  }
});
