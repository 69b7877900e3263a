"use strict";

// A result on the program: an event on server 0 whose dedicated server writes
// a result file; the manager stamps the file with the start time, stores the
// session, lists it on "/results" and in the API, shows its page and its JSON,
// and announces it once on Discord (a fake on loopback).

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { fakeDiscord } = require("./fake_discord.js");
const { Client, DEFAULT_PRESET_ID, loginAsAdmin, sleep, startProgram, waitFor } = require("./program.js");

const steam = { steamUser: "e2e-results", steamPassword: "e2e-results-password" };
const TOKEN = "e2e-results-token";
const FILE = "result_20260315_120000_Race.json";
const KEY = "2026-03-15_12-00-00_RACE";

let discord;
let program;
let client;
let root;

const server0 = (...p) => program.path("server", "_manager", "servers", "server_0", ...p);

before(async () => {
  discord = await fakeDiscord();
  // The first run makes the data directory, server 0 and the administrator's
  // password; race results are announced from the next.
  const first = await startProgram(steam);
  root = first.root;
  let password;
  try {
    ({ password } = await loginAsAdmin(new Client(first.url), first));
  } finally {
    await first.stop();
  }
  fs.writeFileSync(
    first.path("data", "servers", "server_0", "notifications.json"),
    JSON.stringify({
      discordEnable: true,
      DiscordWebhookURL: `https://discord.example/api/webhooks/777/${TOKEN}`,
      discordRoleID: 0,
      reminders: "",
      discordWebhookNotifyOn: ["session_results_race"],
      customText: "",
      discordWebhookID: 0,
      discordWebhookToken: "",
    }) + "\n",
    { mode: 0o600 },
  );
  const control = path.join(first.records, "fakeserver-control");
  fs.writeFileSync(control, "");
  program = await startProgram({
    ...steam,
    root,
    env: { ORVALO_DISCORD_API_BASE: discord.base, FAKESERVER_CONTROL: control },
  });
  program.control = control;
  client = new Client(program.url);
  const login = await client.post("/login", { Username: "admin", Password: password });
  assert.equal(login.status, 302, login.body);
});

after(async () => {
  if (discord) await discord.close();
  const exit = program ? await program.stop() : null;
  if (root && process.env.ORVALO_E2E_KEEP) console.log(`kept ${root}`);
  else if (root) fs.rmSync(root, { recursive: true, force: true });
  if (!exit) return;
  assert.equal(exit.signal, null, program.output());
  assert.equal(exit.code, 0, program.output());
});

test("a result written during an event is stamped, stored, shown and announced once", async () => {
  const started = await client.get(`/server/0/presets/start/${DEFAULT_PRESET_ID}`);
  assert.equal(started.status, 302, started.body);
  fs.appendFileSync(program.control, `results Race ${FILE}\n`);

  // Stamped in place with the process's start time.
  const file = server0("results", FILE);
  const stamped = await waitFor("the stamp", () => {
    if (!fs.existsSync(file)) return null;
    const doc = JSON.parse(fs.readFileSync(file, "utf8"));
    return doc.gridwarden ? doc : null;
  });
  const startTime = Date.parse(stamped.gridwarden.server_start_time);
  assert.ok(startTime > 0 && startTime <= Date.now(), stamped.gridwarden.server_start_time);
  assert.equal(stamped.session_type, "Race");
  assert.equal(stamped.drivers.length, 2, "the game's keys are kept");

  const api = await waitFor("the API to list it", async () => {
    const res = await client.get("/api/results/list.json");
    if (res.status !== 200) return null;
    const body = JSON.parse(res.body);
    return (body.results || []).length ? body : null;
  });
  assert.equal(api.results.length, 1, JSON.stringify(api));
  const listed = api.results[0];
  assert.equal(listed.server_id, 0);
  assert.equal(listed.manager_session_type, "Race");
  assert.ok(listed.results_page_url.endsWith(`/server/0/result/${KEY}`), listed.results_page_url);

  const list = await client.get("/results");
  assert.equal(list.status, 200);
  assert.ok(list.body.includes(`/server/0/result/${KEY}`), "the list links the result");

  const page = await client.get(`/server/0/result/${KEY}`);
  assert.equal(page.status, 200);
  assert.ok(page.body.includes("Driver 1") && page.body.includes("Driver 2"), "the page shows both drivers");

  const json = await client.get(`/server/0/result/download/${KEY}.json`);
  assert.equal(json.status, 200);
  assert.match(json.headers["content-type"], /^application\/json/);
  const session = JSON.parse(json.body);
  assert.equal(session.OriginalFileName, FILE);
  assert.equal(session.Places.length, 2);
  assert.deepEqual(
    session.Places.map((p) => p.Drivers[0].Name),
    ["Driver 1", "Driver 2"],
  );
  assert.equal(session.Places[0].Laps.length, 3);

  const message = await waitFor("the result's message", () => discord.messages()[0]);
  const embeds = message.body.embeds;
  // Two places: the header and the results card, no podium.
  assert.deepEqual(
    embeds.map((e) => e.title.split(" at ")[0]),
    [":checkered_flag: Race", ":race_car: Results"],
  );
  assert.match(embeds[0].description, /^Server: .+\n Entrants: 2\n/);
  const fields = embeds[1].fields;
  assert.equal(fields.length, 3);
  assert.equal(fields[0].name, "1st - Driver 1");
  assert.match(fields[0].value, /^:medal: /);
  assert.match(fields[2].value, new RegExp(`/server/0/result/${KEY}\\)$`));
  assert.ok(message.url.startsWith(`/api/webhooks/777/${TOKEN}`), message.url);

  // A second write of the file is stamped again and, like the stamp's own
  // write, stores and announces nothing more. The server logs each write once
  // its file is in place.
  const written = () =>
    fs
      .readdirSync(server0("_manager", "logs"))
      .map((f) => fs.readFileSync(server0("_manager", "logs", f), "utf8"))
      .join("")
      .split(`Results written to`).length - 1;
  await waitFor("the first write's log line", () => written() === 1);
  fs.appendFileSync(program.control, `results Race ${FILE}\n`);
  await waitFor("the second write", () => written() === 2);
  await waitFor("the second stamp", () => {
    try {
      return JSON.parse(fs.readFileSync(file, "utf8")).gridwarden;
    } catch {
      return false;
    }
  });
  await sleep(1000);
  const again = JSON.parse((await client.get("/api/results/list.json")).body);
  assert.equal(again.results.length, 1);
  assert.equal(discord.messages().length, 1);
  assert.ok(!program.output().includes(`could not update index (file: ${FILE})`), program.output());
  assert.ok(!program.output().includes(TOKEN), "the webhook's token is never logged");

  const stopped = await client.get("/server/0/process/stop");
  assert.equal(stopped.status, 302, stopped.body);
});
