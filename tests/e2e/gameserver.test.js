"use strict";

// The game adapter on the program, with the fake dedicated server run through
// the fake wine under a pseudo-terminal: the files and command line of a start,
// the server's status in the health check, the import of the result files it
// writes, and the restart after a crash.

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const {
  Client,
  DEFAULT_PRESET_ID,
  auditEntries,
  canConnect,
  loginAsAdmin,
  openWebsocket,
  sleep,
  startProgram,
  waitFor,
} = require("./program.js");

const CLIENTS = 3;

let program;
let client;
let record;

before(async () => {
  program = await startProgram({
    steamUser: "e2e-gameserver",
    steamPassword: "e2e-gameserver-password",
    env: {
      FAKESERVER_CLIENTS: String(CLIENTS),
      // A restarted server skips the commands that ended the one before.
      FAKESERVER_CONTROL_FROM_END: "1",
    },
    recordsEnv: {
      FAKESERVER_CONTROL: "control",
      FAKESERVER_ARGS_FILE: "server-args",
      FAKESERVER_PID_FILE: "server-pid",
      FAKESERVER_STATUS_COUNT_FILE: "status-requests",
    },
  });
  record = (name) => path.join(program.records, name);
  fs.writeFileSync(record("control"), "");
  client = new Client(program.url);
  await loginAsAdmin(client, program);
});

after(async () => {
  if (!program) return;
  await client.get("/server/0/process/stop").catch(() => {});
  const { code, signal } = await program.stop();
  if (process.env.ORVALO_E2E_KEEP) console.log(`kept ${program.root}`);
  else fs.rmSync(program.root, { recursive: true, force: true });
  assert.equal(signal, null, program.output());
  assert.equal(code, 0, program.output());
});

const install = (...p) => program.path("server", "_manager", "servers", "server_0", ...p);
const readJSON = (file) => JSON.parse(fs.readFileSync(file, "utf8"));
const readRecord = (name) => (fs.existsSync(record(name)) ? fs.readFileSync(record(name), "utf8") : "");
const serverPid = () => readRecord("server-pid").trim();
const health = async () => {
  const res = await client.get("/healthcheck.json");
  assert.equal(res.status, 200, res.body);
  return JSON.parse(res.body);
};

async function startDefault() {
  const started = await client.get(`/server/0/presets/start/${DEFAULT_PRESET_ID}`);
  assert.equal(started.status, 302, started.body);
  assert.equal(started.location, "/server/0/logs");
  // Asked before the fake listens, the count would be -1 for the next 15 seconds.
  await waitFor("the fake server's status endpoint", () => canConnect(program.serverHTTPPort));
}

async function stop() {
  const stopped = await client.get("/server/0/process/stop");
  assert.equal(stopped.status, 302, stopped.body);
}

test("a start writes the three files the fake server reads and runs it with their names", async () => {
  const stream = await openWebsocket(client, "/server/0/api/logs");
  try {
    await startDefault();
    await stream.waitFor(() => stream.text().includes("InstantRaceRemote Race created"), "the session lines");
    const text = stream.text();
    // The event name from the server name and the preset.
    assert.match(text, /Server name: Assetto Corsa EVO Server - Default Preset\n/);
    assert.match(text, new RegExp(`HTTP port ${program.serverHTTPPort}\\b`));
    assert.match(text, /Track: Brands Hatch \(GP\)/);
  } finally {
    stream.close();
  }

  // wine ran the server's own copy in its folder with exactly the two files.
  const args = readRecord("server-args").trim().split("\n");
  assert.deepEqual(args, [
    install("AssettoCorsaEVOServer.exe"),
    "-configjson",
    "server_config.json",
    "-seasonjson",
    "season_definition.json",
    `cwd=${install()}`,
  ]);

  const config = readJSON(install("server_config.json"));
  assert.equal(config.server_http_port, program.serverHTTPPort);
  assert.equal(config.results_path, install("results") + "/");
  assert.equal(config.entry_list_path, install("entry_list.json"));
  assert.deepEqual(
    config.allowed_cars_list_full.map((c) => c.car_name),
    ["preset_s2000ap1_mech_1"],
  );
  assert.ok(fs.statSync(install("results")).isDirectory());
  const season = readJSON(install("season_definition.json"));
  assert.equal(season.game_type, "GameModeType_RACE_WEEKEND");
  assert.deepEqual([season.event.track, season.event.layout], ["Brands Hatch", "GP"]);
  // The default event has no entry list of its own: nobody is listed.
  assert.equal(readJSON(install("entry_list.json")).entrylist, null);
  await stop();
});

test("the health check shows the fake's drivers and session while it runs, and -1 once stopped", async () => {
  await startDefault();
  let server = (await health()).Servers["0"];
  assert.equal(server.EventInProgress, true);
  assert.equal(server.NumConnectedDrivers, CLIENTS);
  // The last session the server created.
  await waitFor("the current session", async () => (await health()).Servers["0"].CurrentSession === "Race");
  // Every page asks, the server is asked at most once per 15 seconds.
  const asked = Number(readRecord("status-requests"));
  for (let i = 0; i < 3; i++) assert.equal((await health()).Servers["0"].NumConnectedDrivers, CLIENTS);
  await sleep(200);
  assert.equal(Number(readRecord("status-requests")), asked);

  await stop();
  server = (await health()).Servers["0"];
  assert.equal(server.EventInProgress, false);
  assert.equal(server.NumConnectedDrivers, -1);
});

test("a result file the server writes is stamped and imported into the results pages", async () => {
  await startDefault();
  fs.appendFileSync(record("control"), "results Race result_20250301_184512_Race.json\n");
  const file = install("results", "result_20250301_184512_Race.json");
  const page = await waitFor("the imported result", async () => {
    const res = await client.get("/results");
    return res.body.includes("Sat, 01 Mar 2025 18:45:12 UTC") && res.body;
  });
  assert.match(page, /Brands Hatch/);
  // The manager's start time went into the file.
  assert.ok("gridwarden" in readJSON(file), Object.keys(readJSON(file)).join(", "));
  await stop();
});

test("a crash restarts the event as the crash detector, a second crash at once leaves it stopped", async () => {
  // A fresh data directory has the restart on.
  assert.equal(readJSON(program.path("data", "servers", "server_0", "serverOptions.json")).GridwardenServerOptions.RestartCurrentEventOnServerCrash, true);
  await startDefault();
  const first = serverPid();
  const crash = () => fs.appendFileSync(record("control"), "crash\n");

  crash();
  const second = await waitFor("the restarted server", () => {
    const pid = serverPid();
    return pid && pid !== first && pid;
  });
  await waitFor("the restart's audit entry", () =>
    auditEntries(program).some((e) => e.Action === "Start Preset" && e.Actor?.Name === "Crash Detector"),
  );
  const restart = auditEntries(program).find((e) => e.Action === "Start Preset" && e.Actor?.Name === "Crash Detector");
  assert.equal(restart.Actor.Internal, true);
  assert.match(program.output(), /Detected Assetto Corsa EVO server crash\. Restarting current event\./);
  assert.equal((await health()).Servers["0"].EventInProgress, true);

  // Within 30 seconds of the restart: a crash loop.
  crash();
  await waitFor("the crash loop warning", () =>
    program.output().includes("Detected Assetto Corsa EVO server crash loop. The server will not restart automatically."),
  );
  await waitFor("the server to stop", async () => !(await health()).Servers["0"].EventInProgress);
  await sleep(500);
  assert.equal(serverPid(), second, "no third server was started");
  assert.equal((await health()).Servers["0"].EventInProgress, false);
  const restarts = auditEntries(program).filter((e) => e.Action === "Start Preset" && e.Actor?.Name === "Crash Detector");
  assert.equal(restarts.length, 1);
});
