"use strict";

// Scheduled starts on the program: a preset stored with a schedule a few
// seconds ahead on server 0 is announced when the program loads it, started at
// its time with the start message and audited, and its schedule is gone; a
// future schedule is loaded again after a restart. Discord is a fake on
// loopback, reached through ORVALO_DISCORD_API_BASE.

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const crypto = require("node:crypto");
const fs = require("node:fs");
const { fakeDiscord } = require("./fake_discord.js");
const { DEFAULT_PRESET_ID, auditEntries, startProgram, waitFor } = require("./program.js");

const steam = { steamUser: "e2e-scheduler", steamPassword: "e2e-scheduler-password" };
const TOKEN = "e2e-webhook-token";

let discord;
let root;

before(async () => {
  discord = await fakeDiscord();
});

after(async () => {
  await discord.close();
  if (root && !process.env.ORVALO_E2E_KEEP) fs.rmSync(root, { recursive: true, force: true });
});

// Runs the program again on the same data, with the fake Discord.
async function start() {
  const program = await startProgram({ ...steam, root, env: { ORVALO_DISCORD_API_BASE: discord.base } });
  root = program.root;
  return program;
}

async function stop(program) {
  const { code, signal } = await program.stop();
  assert.equal(signal, null, program.output());
  assert.equal(code, 0, program.output());
}

const dataPath = (program, ...p) => program.path("data", ...p);
const readJSON = (file) => JSON.parse(fs.readFileSync(file, "utf8"));

// A preset like the default one, scheduled on server 0 at `at`.
function storePreset(program, name, at) {
  const preset = readJSON(dataPath(program, "presets", `${DEFAULT_PRESET_ID}.json`));
  preset.ID = crypto.randomUUID();
  preset.Name = name;
  preset.ScheduleEnabled = true;
  const time = at.toISOString();
  preset.Schedules = {
    0: { ScheduledTime: time, InitialScheduledTime: time, RecurrenceEnabled: false, RecurrenceRuleBase: "", RecurrenceRule: "" },
  };
  fs.writeFileSync(dataPath(program, "presets", `${preset.ID}.json`), JSON.stringify(preset) + "\n", { mode: 0o600 });
  return preset.ID;
}

test("a stored schedule is announced at load, started at its time, and a future one survives a restart", async () => {
  // The first run makes the data directory and server 0.
  let program = await start();
  await stop(program);
  fs.writeFileSync(
    dataPath(program, "servers", "server_0", "notifications.json"),
    JSON.stringify({
      discordEnable: true,
      DiscordWebhookURL: `https://discord.example/api/webhooks/777/${TOKEN}`,
      discordRoleID: 0,
      reminders: "",
      discordWebhookNotifyOn: ["preset_scheduled", "preset_unscheduled", "preset_start"],
      customText: "",
      discordWebhookID: 0,
      discordWebhookToken: "",
    }) + "\n",
    { mode: 0o600 },
  );
  const at = new Date(Date.now() + 15000);
  const id = storePreset(program, "E2E Race", at);

  program = await start();
  await waitFor("the scheduled message", () => discord.titles().some((t) => t.startsWith("Preset: E2E Race Scheduled to start in ")));
  assert.match(program.output(), /Preset: E2E Race added to schedule on server 0 to start at: /);
  await waitFor("the start message", () => discord.titles().includes("Preset Started: E2E Race"), 60000);
  assert.ok(Date.now() >= at.getTime(), "not before its time");
  await waitFor("the start's audit entry", () =>
    auditEntries(program).some((e) => e.Target === "Schedule" && e.Action === `Successfully started preset: ${id}`),
  );
  const started = auditEntries(program).find((e) => e.Action === "Start Preset");
  assert.ok(started, "the process start is audited");
  assert.equal(started.Actor.Name, "Scheduler");
  assert.equal(started.Actor.Internal, true);
  const stored = readJSON(dataPath(program, "presets", `${id}.json`));
  assert.deepEqual(stored.Schedules, {});
  assert.equal(stored.ScheduleEnabled, false);
  // Every call went to the API base with the webhook's ID, none to the host of the URL.
  for (const r of discord.requests) assert.ok(r.url.startsWith(`/api/webhooks/777/${TOKEN}`), r.url);
  assert.ok(!program.output().includes(TOKEN), "the webhook's token is never logged");

  const later = storePreset(program, "E2E Later", new Date(Date.now() + 3600 * 1000));
  await stop(program);
  const before = discord.titles().length;
  program = await start();
  try {
    await waitFor("the later preset's message", () =>
      discord.titles().slice(before).some((t) => t.startsWith("Preset: E2E Later Scheduled to start in ")),
    );
    assert.match(program.output(), /Scheduler updated with 1 changes to scheduled presets/);
    assert.ok(!discord.titles().slice(before).some((t) => t.includes("E2E Race Scheduled")), "a started preset is not scheduled again");
    assert.ok(
      auditEntries(program).some((e) => e.Target === "Schedule" && e.Action.startsWith(`Added preset to schedule on server 0: ${later}`)),
    );
  } finally {
    await stop(program);
  }
});
