"use strict";

// The cookie choice with monitoring on: recorded on the account, it follows the
// user into every browser they log in from and wins over that browser's cookie.

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { Client, loginAsAdmin, startProgram } = require("./program.js");

let program;
let password;
let first;

before(async () => {
  program = await startProgram({ monitoring: true, steamUser: "e2e-cookies", steamPassword: "e2e-cookies-password" });
  first = new Client(program.url);
  ({ password } = await loginAsAdmin(first, program));
});

after(async () => {
  await program?.remove();
});

// What a page shows of the preference: the banner, and whether every cookie is allowed.
async function shown(client) {
  const page = await client.get("/about");
  assert.equal(page.status, 200);
  return {
    banner: page.body.includes('id="cookie-banner"'),
    allowAll: /data-allow-all-cookies="true"/.test(page.body),
  };
}

async function choose(client, accept) {
  const res = await client.get(`/cookie-preference?accept=${accept}&xhr=1`);
  assert.equal(res.status, 200);
}

async function logIn(client) {
  const res = await client.post("/login", { Username: "admin", Password: password });
  assert.equal(res.status, 302, res.body.slice(0, 200));
}

test("a visitor without a choice sees the banner", async () => {
  assert.deepEqual(await shown(new Client(program.url)), { banner: true, allowAll: false });
});

test("the account's choice holds in a new browser, whatever its cookie says", async () => {
  for (const { account, browser, allowAll } of [
    { account: 0, browser: null, allowAll: false },
    { account: 0, browser: 1, allowAll: false },
    { account: 1, browser: null, allowAll: true },
    { account: 1, browser: 0, allowAll: true },
  ]) {
    const what = `account ${account}, browser ${browser}`;
    await choose(first, account);
    const other = new Client(program.url);
    if (browser !== null) await choose(other, browser);
    await logIn(other);
    assert.deepEqual(await shown(other), { banner: false, allowAll }, what);
  }
});
