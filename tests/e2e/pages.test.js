"use strict";

// Every page of the core and the game, opened once by a logged-in administrator while an
// event runs on server 0 and a second server exists: a template that names a
// field its page does not give fails only when it runs.

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { Client, DEFAULT_PRESET_ID, formFields, loginAsAdmin, startProgram } = require("./program.js");

let program;
let client;
let password;

before(async () => {
  program = await startProgram({ steamUser: "e2e-pages", steamPassword: "e2e-pages-password" });
  client = new Client(program.url);
  ({ password } = await loginAsAdmin(client, program));
  const created = await client.get("/servers/new");
  assert.equal(created.status, 307, created.body);
  const started = await client.get(`/server/0/presets/start/${DEFAULT_PRESET_ID}`);
  assert.equal(started.status, 302, started.body);
});

after(async () => {
  if (!program) return;
  await client.get("/server/0/process/stop").catch(() => {});
  await program.remove();
});

const pages = [
  "/",
  "/changelog",
  "/about",
  "/help",
  "/cookies",
  "/manager-options",
  "/logs",
  "/audit-logs",
  "/accounts",
  "/accounts/new",
  "/accounts/groups/new",
  "/account/settings",
  "/account/new-password",
  "/intro/checks",
  "/intro/server-options",
  "/server/0/logs",
  "/server/0/options",
  "/server/1/logs",
  "/server/1/options",
  "/presets",
  "/presets/new",
  "/presets/import",
  "/presets/edit-default",
  "/quick",
  "/calendar",
  "/results",
  "/leaderboards",
  "/bop",
  "/bop/new",
  "/cars",
  "/crash-dumps",
  "/autofill-entrants",
  "/autofill-entrants/new",
];

test("every page renders for an administrator with a running server", async () => {
  const failed = [];
  for (const p of pages) {
    const res = await client.get(p);
    if (res.status !== 200 || !/<\/html>\s*$/.test(res.body)) {
      failed.push(`${p}: ${res.status} ${res.location || ""} ${res.body.slice(0, 200)}`);
    }
  }
  assert.deepEqual(failed, [], program.output().slice(-4000));
});

test("the account and group editors render for stored records", async () => {
  const before = await client.get("/accounts");
  const group = before.body.match(/href="\/accounts\/group\/([0-9a-f-]{36})\/edit"/);
  assert.ok(group, before.body);
  // An account in that group, so its editor names it.
  const form = await client.get("/accounts/new");
  const fields = formFields(form.body, "/accounts/new").map(([k, v]) => {
    if (k === "Username") return [k, "pages-user"];
    if (k === "GroupID") return [k, group[1]];
    return [k, v];
  });
  const saved = await client.post("/accounts/new", fields);
  assert.equal(saved.status, 302, saved.body);
  const list = await client.get("/accounts");
  const account = list.body.match(/href="\/accounts\/edit\/([0-9a-f-]{36})"/);
  assert.ok(account, list.body);
  const edit = await client.get(`/accounts/edit/${account[1]}`);
  assert.equal(edit.status, 200, edit.body.slice(0, 200));
  const editor = await client.get(`/accounts/group/${group[1]}/edit`);
  assert.equal(editor.status, 200, editor.body.slice(0, 200));
  assert.match(editor.body, /following accounts: pages-user/);
});

test("the settings page lists remembered logins, the current one and the others", async () => {
  const other = new Client(program.url);
  const login = await other.post("/login", { Username: "admin", Password: password, RememberMe: "1" });
  assert.equal(login.status, 302, login.body.slice(0, 200));
  for (const [who, c] of [["this browser", other], ["another browser", client]]) {
    const page = await c.get("/account/settings");
    assert.equal(page.status, 200, `${who}: ${page.body.slice(0, 200)}`);
    assert.match(page.body, /class="login-session"/, who);
  }
  assert.match((await other.get("/account/settings")).body, /current-session/);
  assert.match((await client.get("/account/settings")).body, /\/account\/delete-login-session\//);
});

test("the intro's last page renders", async () => {
  const res = await client.get("/intro/complete");
  assert.equal(res.status, 200, res.body.slice(0, 200));
  assert.match(res.body, /id="intro-finish"/);
});

test("the manager options show their three sections with side-bar links", async () => {
  const res = await client.get("/manager-options");
  assert.equal(res.status, 200);
  for (const [id, name] of [
    ["manager-details", "Manager Details"],
    ["display-options", "Display Options"],
    ["web-options", "Web Options"],
  ]) {
    assert.match(res.body, new RegExp(`<a class="nav-link[^"]*" href="#${id}">${name}</a>`), name);
    assert.match(res.body, new RegExp(`class="card[^"]*section-${id}"`), name);
  }
});

test("deleting a server asks the one confirmation", async () => {
  const res = await client.get("/manager-options");
  const link = res.body.match(/<a [^>]*href="\/server\/1\/delete"[^>]*>/);
  assert.ok(link, res.body.slice(0, 200));
  assert.match(
    link[0],
    / data-confirm="Are you sure that you want to permanently delete this server\? Any server specific settings will be removed permanently and cannot be retrieved\. The server folder \(including any server data\) will not be removed\."/,
  );
  assert.doesNotMatch(res.body, /href="\/server\/0\/delete"/);
});

test("a server's log page names the server, not the manager", async () => {
  // The manager's own name, as an administrator sets it.
  const form = await client.get("/manager-options");
  const fields = formFields(form.body, "/manager-options").map(([k, v]) => [k, /(^|\.)Name$/.test(k) ? "Club Site" : v]);
  const saved = await client.post("/manager-options", fields);
  assert.match(saved.body, /Manager options successfully saved!/);
  for (const id of [0, 1]) {
    const page = await client.get(`/server/${id}/logs`);
    assert.equal(page.status, 200);
    assert.match(page.body, /<title>Server Logs \/ Assetto Corsa EVO Server \/ Club Site<\/title>/, `server ${id}`);
    assert.match(page.body, /<h1>Server Logs <small[^>]*>Assetto Corsa EVO Server<\/small><\/h1>/, `server ${id}`);
  }
});

test("a fresh data directory lists the example championship and shows its three events", async () => {
  const list = await client.get("/championships");
  assert.equal(list.status, 200, list.body.slice(0, 200));
  assert.match(list.body, /Example GT3 Championship/);
  const link = list.body.match(/href="\/championship\/([0-9a-f-]{36})"/);
  assert.ok(link, list.body);
  const page = await client.get(`/championship/${link[1]}`);
  assert.equal(page.status, 200, page.body.slice(0, 200));
  assert.match(page.body, /This is an example Championship included with the Assetto Corsa EVO Gridwarden\./);
  const tracks = ["Red Bull Ring", "Monza", "Sebring International Raceway"];
  const at = tracks.map((t) => page.body.indexOf(t));
  assert.ok(at.every((i) => i >= 0), `tracks ${at}`);
  assert.deepEqual([...at].sort((a, b) => a - b), at, "events in their order");
});
