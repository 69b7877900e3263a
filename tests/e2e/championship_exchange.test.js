"use strict";

// A championship of the program's own game leaves through its export file and
// comes back through the import page, as a copy under new IDs and over itself.

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const crypto = require("node:crypto");
const fs = require("node:fs");
const http = require("node:http");
const { Client, loginAsAdmin, startProgram } = require("./program.js");

let program;
let client;

before(async () => {
  program = await startProgram({ steamUser: "e2e-exchange", steamPassword: "e2e-exchange-password" });
  client = new Client(program.url);
  await loginAsAdmin(client, program);
});

after(async () => {
  if (program) await program.remove();
});

// The file posted as the import form's one file, as the browser sends it.
function upload(content) {
  const boundary = `----e2e${crypto.randomBytes(8).toString("hex")}`;
  const body = Buffer.concat([
    Buffer.from(
      `--${boundary}\r\nContent-Disposition: form-data; name="ChampionshipJSONFile"; filename="export.json"\r\n` +
        "Content-Type: application/json\r\n\r\n",
    ),
    Buffer.from(content),
    Buffer.from(`\r\n--${boundary}--\r\n`),
  ]);
  return new Promise((resolve, reject) => {
    const req = http.request(
      new URL("/championship/import", program.url),
      {
        method: "POST",
        headers: {
          Origin: program.url,
          Cookie: client.cookieHeader(),
          "Content-Type": `multipart/form-data; boundary=${boundary}`,
          "Content-Length": body.length,
        },
      },
      (res) => {
        const chunks = [];
        res.on("data", (c) => chunks.push(c));
        res.on("end", () => {
          client.keepCookies(res);
          resolve({ status: res.statusCode, location: res.headers.location, body: Buffer.concat(chunks).toString() });
        });
      },
    );
    req.once("error", reject);
    req.end(body);
  });
}

const stored = (...p) => JSON.parse(fs.readFileSync(program.path("data", ...p), "utf8"));

test("the example championship is exported and imported again, as a copy and over itself", async () => {
  const list = await client.get("/api/championship/list.json");
  assert.equal(list.status, 200, list.body);
  const example = JSON.parse(list.body).championships.find((c) => c.name === "Example GT3 Championship");
  assert.ok(example, list.body);

  const exported = await client.get(`/championship/${example.id}/export`);
  assert.equal(exported.status, 200, exported.body.slice(0, 500));
  assert.equal(exported.headers["content-disposition"], 'attachment; filename="Example GT3 Championship.json"');
  const file = JSON.parse(exported.body);
  assert.deepEqual(Object.keys(file), ["Championship", "Presets"]);
  assert.equal(file.Presets.length, 3);
  assert.match(file.Championship.Description, /^<html>/, "written as a whole document");

  // A copy: new IDs throughout, and a track of its own in the second round.
  const copy = structuredClone(file);
  copy.Championship.ID = crypto.randomUUID();
  copy.Championship.Name = "Imported GT3 Championship";
  for (const p of copy.Presets) p.ID = crypto.randomUUID();
  copy.Presets[1].Data.EventConfig.event.track = "Imola";
  const imported = await upload(JSON.stringify(copy));
  assert.equal(imported.status, 302, imported.body);
  assert.equal(imported.location, `/championship/${copy.Championship.ID}`);

  const page = await client.get(imported.location);
  assert.equal(page.status, 200);
  assert.ok(page.body.includes("Imported GT3 Championship"));
  const record = stored("championships", `${copy.Championship.ID}.json`);
  assert.deepEqual(
    record.Events.map((e) => e.ID),
    copy.Presets.map((p) => p.ID),
  );
  for (const p of copy.Presets) {
    const preset = stored("presets", `${p.ID}.json`);
    assert.equal(preset.ChampionshipID, copy.Championship.ID);
    assert.equal(preset.ChampionshipName, "Imported GT3 Championship");
  }
  assert.equal(stored("presets", `${copy.Presets[1].ID}.json`).Data.EventConfig.event.track, "Imola");

  // The first file again replaces the example rather than adding one.
  const again = await upload(exported.body);
  assert.equal(again.status, 302, again.body);
  assert.equal(again.location, `/championship/${example.id}`);
  const names = JSON.parse((await client.get("/api/championship/list.json")).body).championships.map((c) => c.name);
  assert.deepEqual(names.sort(), ["Example GT3 Championship", "Imported GT3 Championship"]);

  const standings = await client.get(`/api/championship/${copy.Championship.ID}/standings.json`);
  assert.equal(standings.status, 200, standings.body);
  assert.equal(standings.headers["content-type"], "application/json");
  assert.deepEqual(Object.keys(JSON.parse(standings.body)), ["DriverStandings", "TeamStandings"]);
});

test("a file naming another championship's presets is refused and stores nothing", async () => {
  const before = fs.readdirSync(program.path("data", "championships")).sort();
  const example = fs
    .readdirSync(program.path("data", "championships"))
    .map((f) => stored("championships", f))
    .find((c) => c.Name === "Example GT3 Championship");
  const file = {
    Championship: { ID: crypto.randomUUID(), Name: "Hijack", Events: [{ ID: example.Events[0].ID }] },
    Presets: [stored("presets", `${example.Events[0].ID}.json`)],
  };
  const refused = await upload(JSON.stringify(file));
  assert.equal(refused.status, 500);
  assert.equal(refused.body, "could not import championship");
  assert.deepEqual(fs.readdirSync(program.path("data", "championships")).sort(), before);
  assert.equal(stored("presets", `${example.Events[0].ID}.json`).ChampionshipID, example.ID);
});
