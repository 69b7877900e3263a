"use strict";

// Events made in the preset pages and started on server 0 of the program: the
// fake dedicated server runs the season file written from what was saved.

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { Client, formFields, loginAsAdmin, openWebsocket, startProgram } = require("./program.js");

let program;
let client;

before(async () => {
  program = await startProgram({ steamUser: "e2e-presets", steamPassword: "e2e-presets-password" });
  client = new Client(program.url);
  await loginAsAdmin(client, program);
});

after(async () => {
  if (!program) return;
  await client.get("/server/0/process/stop").catch(() => {});
  await program.remove();
});

const install = (...p) => program.path("server", "_manager", "servers", "server_0", ...p);
const readJSON = (file) => JSON.parse(fs.readFileSync(file, "utf8"));
const trackKey = (track, layout) =>
  JSON.stringify(layout === undefined ? { track, game_type: "GameModeType_RACE_WEEKEND" } : { track, layout, game_type: "GameModeType_RACE_WEEKEND" });

// The form's fields with some replaced by name.
const changed = (fields, values) => fields.map(([k, v]) => [k, k in values ? values[k] : v]);

// Starts an event on server 0 and waits for the fake server to report its track
// and, last of its sessions, the race.
async function startAndWatch(start, track) {
  const stream = await openWebsocket(client, "/server/0/api/logs");
  try {
    const started = await start();
    assert.equal(started.status, 302, started.body);
    assert.equal(started.location, "/server/0/logs");
    await stream.waitFor(
      () => stream.text().includes(`Track: ${track}`) && stream.text().includes("InstantRaceRemote Race created"),
      `the server's race on ${track}`,
    );
    return stream.text();
  } finally {
    stream.close();
  }
}

test("a preset saved through the pages starts on server 0 from its Start link", async () => {
  const form = await client.get("/presets/new");
  assert.equal(form.status, 200);
  const action = form.body.match(/<form[^>]*action="(\/presets\/edit\/[0-9a-f-]{36})"/)[1];
  const saved = await client.post(
    action,
    changed(formFields(form.body, action), {
      Name: "E2E Monza",
      "Track.Track": trackKey("Monza"),
      "Track.Layout": trackKey("Monza", "GP"),
      PracticeEnabled: "1",
      PracticeDuration: "15",
    }),
  );
  assert.equal(saved.status, 302, saved.body.slice(0, 2000));
  assert.equal(saved.location, "/presets");

  const stored = fs
    .readdirSync(program.path("data", "presets"))
    .map((f) => readJSON(program.path("data", "presets", f)))
    .find((p) => p.Name === "E2E Monza");
  assert.ok(stored, "the preset is stored");
  const list = await client.get("/presets");
  const link = `/server/0/presets/start/${stored.ID}`;
  assert.ok(list.body.includes(`href="${link}"`), "the list links its start");

  const log = await startAndWatch(() => client.get(link), "Monza (GP)");
  assert.match(log, /Server name: Assetto Corsa EVO Server - E2E Monza\n/);
  assert.match(log, /InstantRaceRemote Practice created/);
  const season = readJSON(install("season_definition.json"));
  assert.deepEqual([season.event.track, season.event.layout], ["Monza", "GP"]);
  assert.equal(season.game_config.practice_duration, 15 * 60);
  assert.equal(readJSON(program.path("data", "servers", "server_0", "last_event_preset.json")).ID, stored.ID);
});

test("a quick race starts as an event, and the event is what the server keeps as its last preset", async () => {
  const form = await client.get("/quick");
  assert.equal(form.status, 200);
  const log = await startAndWatch(
    () =>
      client.post(
        "/server/0/quick",
        changed(formFields(form.body, "/server/0/quick"), {
          Track: trackKey("Red Bull Ring"),
          Layout: trackKey("Red Bull Ring", "GP"),
          QualifyDuration: "5",
        }),
      ),
    "Red Bull Ring (GP)",
  );
  assert.match(log, /InstantRaceRemote Qualify created/);
  const season = readJSON(install("season_definition.json"));
  assert.deepEqual([season.event.track, season.event.layout], ["Red Bull Ring", "GP"]);
  assert.equal(season.game_config.qualify_duration, 5 * 60);
  // The quick-race record was turned into the event it started.
  const last = readJSON(program.path("data", "servers", "server_0", "last_event_preset.json"));
  assert.equal(last.Data.EventConfig.event.track, "Red Bull Ring", JSON.stringify(last.Data).slice(0, 500));
});
