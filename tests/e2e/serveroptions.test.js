"use strict";

// Server 0's stored game options on the program: lobby registration off reaches
// the fake server's command line, a status endpoint that answers garbage is an
// unknown driver count, never an error page, and options that do not decode
// refuse the start before any file is written.

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { Client, DEFAULT_PRESET_ID, loginAsAdmin, openWebsocket, startProgram } = require("./program.js");

const settings = {
  steamUser: "e2e-serveroptions",
  steamPassword: "e2e-serveroptions-password",
  serverOptions: { ServerFlags: { NoLobby: true } },
  env: { FAKESERVER_SCRIPT: "status garbage\nline status answers garbage" },
  recordsEnv: { FAKESERVER_ARGS_FILE: "server-args" },
};

let program;
let client;
let password;

before(async () => {
  program = await startProgram(settings);
  client = new Client(program.url);
  ({ password } = await loginAsAdmin(client, program));
  const stream = await openWebsocket(client, "/server/0/api/logs");
  try {
    const started = await client.get(`/server/0/presets/start/${DEFAULT_PRESET_ID}`);
    assert.equal(started.status, 302, started.body);
    // No status request before the script has switched the endpoint.
    await stream.waitFor(() => stream.text().includes("status answers garbage"), "the fake's script");
  } finally {
    stream.close();
  }
});

after(async () => {
  if (!program) return;
  await client.get("/server/0/process/stop").catch(() => {});
  await program.remove();
});

test("lobby registration off puts -no_lobby last on the server's command line", () => {
  // The migrations of a fresh data directory kept the stored switch.
  const stored = JSON.parse(fs.readFileSync(program.path("data", "servers", "server_0", "serverOptions.json"), "utf8"));
  assert.equal(stored.ServerFlags.NoLobby, true);
  const args = fs.readFileSync(path.join(program.records, "server-args"), "utf8").trim().split("\n");
  assert.deepEqual(args.slice(1, -1), [
    "-configjson",
    "server_config.json",
    "-seasonjson",
    "season_definition.json",
    "-no_lobby",
  ]);
});

test("a status endpoint answering garbage gives -1 and every page still renders", async () => {
  const health = await client.get("/healthcheck.json");
  assert.equal(health.status, 200, health.body);
  const server = JSON.parse(health.body).Servers["0"];
  assert.equal(server.EventInProgress, true);
  assert.equal(server.NumConnectedDrivers, -1);
  for (const page of ["/", "/server/0/logs", "/server/0/options"]) {
    const res = await client.get(page);
    assert.equal(res.status, 200, `${page}: ${res.body.slice(0, 200)}`);
  }
});

test("stored options that do not decode refuse the start, and nothing is written", async () => {
  const stopped = await client.get("/server/0/process/stop");
  assert.equal(stopped.status, 302);
  await program.stop();
  const files = ["server_config.json", "season_definition.json", "entry_list.json"].map((f) =>
    program.path("server", "_manager", "servers", "server_0", f),
  );
  for (const f of files) fs.rmSync(f);
  const stored = program.path("data", "servers", "server_0", "serverOptions.json");
  fs.writeFileSync(stored, JSON.stringify({ ServerConfig: { server_http_port: "not a port" } }), { mode: 0o600 });

  program = await startProgram({ ...settings, root: program.root });
  client = new Client(program.url);
  const login = await client.post("/login", { Username: "admin", Password: password });
  assert.equal(login.status, 302, login.body.slice(0, 200));
  const started = await client.get(`/server/0/presets/start/${DEFAULT_PRESET_ID}`);
  assert.equal(started.status, 302, started.body);
  assert.equal(started.location, "/presets");
  const page = await client.get("/presets");
  assert.match(page.body, /Couldn&#39;t start server with preset configuration/);
  assert.match(program.output(), /Couldn't start server process with preset/);
  for (const f of files) assert.equal(fs.existsSync(f), false, f);
  const health = JSON.parse((await client.get("/healthcheck.json")).body);
  assert.equal(health.Servers["0"].EventInProgress, false);
});
