"use strict";

// The program under the settings a host or a container gives it: the local
// time zone from TZ, the temporary folder from TMPDIR, and http.base_url.

const { test } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { Client, loginAsAdmin, startProgram, waitFor } = require("./program.js");

const DAY = 24 * 60 * 60;
// The account the fake steamcmd installs the base server with.
const steam = { steamUser: "e2e-environment", steamPassword: "e2e-environment-password" };

// A file the way a rejected form post leaves one, last changed ageSeconds ago.
function formFile(dir, name, ageSeconds) {
  const p = path.join(dir, name);
  fs.writeFileSync(p, '{"Password":"posted"}\n', { mode: 0o600 });
  const when = Date.now() / 1000 - ageSeconds;
  fs.utimesSync(p, when, when);
  return p;
}

test("TZ sets the zone of the log and of the maintenance schedule", async () => {
  const program = await startProgram({ ...steam, env: { TZ: "Asia/Kolkata" } });
  try {
    await waitFor("the tasks to be registered", () => program.output().includes("Audit Log Clean Up, next run at"));
    const out = program.output();
    assert.match(out, /Janitor: Registered Task: Login Sessions Clean Up, next run at: \d{4}-\d\d-\d\d 04:00:00 \+0530 IST/, out);
    assert.match(out, /Janitor: Registered Task: Audit Log Clean Up, next run at: \d{4}-\d\d-\d\d 05:00:00 \+0530 IST/);
    // The log's own times carry the zone's offset.
    assert.match(out, /time="?\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+05:30/);
  } finally {
    await program.remove();
  }
});

test("stale temporary form files go at start-up and when their task runs", async () => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "orvalo-e2e-tmp-"));
  const stale = formFile(tmp, "formulate_val_stale", 2 * DAY);
  const fresh = formFile(tmp, "formulate_val_fresh", 60);
  const other = formFile(tmp, "notours_val_stale", 2 * DAY);
  const program = await startProgram({ ...steam, env: { TMPDIR: tmp } });
  try {
    assert.equal(fs.existsSync(stale), false, "a day-old file is removed before serving");
    assert.equal(fs.existsSync(fresh), true, "a recent one may still be read by its form");
    assert.equal(fs.existsSync(other), true, "other files are left alone");

    const client = new Client(program.url);
    await loginAsAdmin(client, program);
    const options = await client.get("/manager-options");
    assert.equal(options.status, 200);
    const row = options.body.match(/Temporary Form Files Clean Up[\s\S]*?href="(\/maintenance-task\/[0-9a-f-]{36}\/start)"/);
    assert.ok(row, "the task is listed with its Run Now link");

    fs.utimesSync(fresh, Date.now() / 1000 - 2 * DAY, Date.now() / 1000 - 2 * DAY);
    const started = await client.get(row[1]);
    assert.equal(started.status, 302);
    await waitFor("the task to remove the file", () => !fs.existsSync(fresh));
    assert.match(program.output(), /Temporary Form Files Clean Up removed 1 files older than a day/);
  } finally {
    await program.remove();
    fs.rmSync(tmp, { recursive: true, force: true });
  }
});

test("an empty or invalid http.base_url is reported by one error line", async () => {
  const line = /Could not build CSRF protection middleware/g;
  for (const [baseURL, count] of [
    ["", 1],
    ["/", 1],
    ["http://127.0.0.1:1/path", 1],
    ["not a url", 1],
    [undefined, 0],  // the program's own address
  ]) {
    const program = await startProgram({ ...steam, baseURL });
    try {
      // The router, and with it the protection, is built once listening starts.
      const res = await new Client(program.url).get("/login");
      assert.equal(res.status, 200);
      const found = program.output().match(line) || [];
      assert.equal(found.length, count, `${JSON.stringify(baseURL)}:\n${program.output()}`);
    } finally {
      await program.remove();
    }
  }
});
