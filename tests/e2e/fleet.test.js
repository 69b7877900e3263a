"use strict";

// The program from a fresh data directory: the base install through steamcmd
// with a Steam account, the administrator's first login, a second server made
// and deleted, and an event on server 0 with its live log and audit entries.

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const {
  Client,
  DEFAULT_PRESET_ID,
  loginAsAdmin,
  openWebsocket,
  startProgram,
  waitFor,
} = require("./program.js");

const STEAM_USER = "e2e-steam-account";
const STEAM_PASSWORD = "Hunter2-e2e-secret";

let program;
let client;

before(async () => {
  program = await startProgram({
    steamUser: STEAM_USER,
    steamPassword: STEAM_PASSWORD,
    // The tool echoes the password back, as a failed login would.
    env: { FAKESTEAMCMD_PRINT: `password rejected: ${STEAM_PASSWORD}\\n` },
  });
  client = new Client(program.url);
});

after(async () => {
  if (!program) return;
  const { code, signal } = await program.stop();
  if (process.env.ORVALO_E2E_KEEP) console.log(`kept ${program.root}`);
  else fs.rmSync(program.root, { recursive: true, force: true });
  assert.equal(signal, null, program.output());
  assert.equal(code, 0, program.output());
});

const read = (...p) => fs.readFileSync(program.path(...p), "utf8");

test("the base server is installed at start with the Steam account and copied into server 0", () => {
  const args = fs.readFileSync(path.join(program.records, "steamcmd-args"), "utf8").split("\n");
  assert.deepEqual(args.slice(0, 11), [
    "+force_install_dir",
    program.path("server"),
    "+login",
    STEAM_USER,
    STEAM_PASSWORD,
    "+@sSteamCmdForcePlatformType",
    "windows",
    "+app_update",
    "4564210",
    "validate",
    "+quit",
  ]);
  assert.ok(fs.existsSync(program.path("server", "AssettoCorsaEVOServer.exe")));
  assert.ok(fs.existsSync(program.path("server", "steamapps", "appmanifest_4564210.acf")));
  const server0 = program.files("server", "_manager", "servers", "server_0");
  assert.ok(server0.includes("AssettoCorsaEVOServer.exe"), server0.join(", "));
  assert.ok(!server0.some((f) => f.startsWith("steamapps")), server0.join(", "));
  assert.match(program.output(), /The update has completed\. You may now use the server\./);
});

test("the Steam account's name and password appear in no log output or log file", () => {
  const output = program.output();
  // The tool printed both; the program showed them as runs of "*".
  assert.ok(output.includes(`Logging in user '${"*".repeat(STEAM_USER.length)}'`), output);
  assert.ok(output.includes(`password rejected: ${"*".repeat(STEAM_PASSWORD.length)}`), output);
  const files = program.files().filter((f) => f !== "config.yml");
  assert.ok(files.includes("gridwarden.log"), files.join(", "));
  const texts = [["output", output], ...files.map((f) => [f, read(f)])];
  for (const [where, text] of texts) {
    for (const secret of [STEAM_USER, STEAM_PASSWORD]) {
      assert.ok(!text.includes(secret), `${where} holds ${secret}`);
    }
  }
});

test("the administrator logs in, sets a password and completes the intro", async () => {
  const publicAccess = () => JSON.parse(read("data", "meta", "server-account-options.json")).IsOpen;
  const before = publicAccess();
  const { intro } = await loginAsAdmin(client, program);
  assert.equal(intro, true, "a fresh manager sends the administrator through the intro");
  // The form was saved as shown: public access as it was.
  assert.equal(publicAccess(), before);
  const home = await client.get("/");
  assert.ok(home.status !== 302 || !/^\/(login|intro)/.test(home.location), `${home.status} ${home.location}`);
});

test("a second server is created from the servers page and deleted again", async () => {
  const created = await client.get("/servers/new");
  assert.equal(created.status, 307, created.body);
  assert.equal(created.location, "/server/1/options");

  const install = program.files("server", "_manager", "servers", "server_1");
  assert.ok(install.includes("AssettoCorsaEVOServer.exe"), install.join(", "));
  const ports = (id) => JSON.parse(read("data", "servers", `server_${id}`, "serverOptions.json")).ServerConfig;
  const [server0, server1] = [ports(0), ports(1)];
  // Fresh ports, none of them server 0's; the internal ports keep the defaults.
  for (const p of [server1.server_http_port, server1.server_udp_listener_port]) {
    assert.ok(Number.isInteger(p) && p >= 9600, JSON.stringify(server1));
    assert.ok(![server0.server_http_port, server0.server_udp_listener_port].includes(p), JSON.stringify(server1));
  }
  assert.notEqual(server1.server_http_port, server1.server_udp_listener_port);
  assert.equal(server1.server_tcp_listener_port, server1.server_udp_listener_port);
  assert.deepEqual([server1.server_tcp_internal_port, server1.server_udp_internal_port], [9800, 9800]);
  assert.equal((await client.get("/server/1/logs")).status, 200);

  const deleted = await client.get("/server/1/delete");
  assert.equal(deleted.status, 307, deleted.body);
  assert.equal(deleted.location, "/manager-options#servers");
  assert.equal((await client.get("/server/1/logs")).status, 404);
  assert.ok(!fs.existsSync(program.path("data", "servers", "server_1")));
  // The install folder stays.
  assert.ok(fs.existsSync(program.path("server", "_manager", "servers", "server_1", "AssettoCorsaEVOServer.exe")));
  // Server 0 is never deleted.
  const refused = await client.get("/server/0/delete");
  assert.equal(refused.status, 200);
  assert.ok(fs.existsSync(program.path("data", "servers", "server_0")));
});

test("an event started on server 0 streams its log live and stops", async () => {
  const stream = await openWebsocket(client, "/server/0/api/logs");
  try {
    const started = await client.get(`/server/0/presets/start/${DEFAULT_PRESET_ID}`);
    assert.equal(started.status, 302, started.body);
    assert.equal(started.location, "/server/0/logs");
    await stream.waitFor(
      (ms) => ms.some((m) => m.Type === 1 && m.Lines.includes("InstantRaceRemote Race created")),
      "the fake server's session lines",
    );
    const text = stream.text();
    assert.match(text, /Dedicated server starting/);
    assert.match(text, /Server name: Assetto Corsa EVO Server - Default Preset\n/);
    assert.match(text, /Track: Brands Hatch \(GP\)/);
    assert.match(text, /InstantRaceRemote Qualify created/);

    // The page shows the start's flash and the files this start wrote.
    const logs = await client.get("/server/0/logs");
    assert.equal(logs.status, 200);
    assert.ok(logs.body.includes("Preset &#39;Default Preset&#39; successfully started!"), logs.body);
    for (const f of ["season_definition.json", "server_config.json", "entry_list.json"]) {
      assert.ok(logs.body.includes(f), `${f} missing from the log page`);
      assert.ok(fs.existsSync(program.path("server", "_manager", "servers", "server_0", f)), f);
    }
    const config = JSON.parse(read("server", "_manager", "servers", "server_0", "server_config.json"));
    assert.equal(config.server_name, "Assetto Corsa EVO Server - Default Preset");

    const stopped = await client.get("/server/0/process/stop", { headers: { Referer: `${program.url}/server/0/logs` } });
    assert.equal(stopped.status, 302, stopped.body);
    assert.equal(stopped.location, "/server/0/logs");
    // Stopped with its last preset cleared: the next start restarts nothing.
    assert.ok(!fs.existsSync(program.path("data", "servers", "server_0", "last_event_preset.json")));
  } finally {
    stream.close();
  }
});

test("the audit log lists the start and the stop under the administrator", async () => {
  const page = await client.get("/audit-logs");
  assert.equal(page.status, 200);
  const rows = [...page.body.matchAll(/<tr class="audit-entry"[^>]*>([\s\S]*?)<\/tr>/g)].map((m) =>
    m[1].replace(/<[^>]+>/g, " ").replace(/\s+/g, " ").trim(),
  );
  for (const [action, request] of [
    ["Start Preset", `GET /server/0/presets/start/${DEFAULT_PRESET_ID}`],
    ["Stop Preset", "GET /server/0/process/stop"],
  ]) {
    const row = rows.find((r) => r.includes(action));
    assert.ok(row, `no ${action} entry in ${rows.join("\n")}`);
    assert.ok(row.includes(request) && row.includes("admin") && row.includes("Process - Server 0"), row);
  }
});
