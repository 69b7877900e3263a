"use strict";

// Driver sign-up in chromium against the program: a championship taking
// sign-ups, "Register with Steam" through a Steam OpenID provider on loopback,
// the form, and the request on the organisers' registrations page.

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const http = require("node:http");
const { startProgramAsAdmin } = require("./harness.js");

const STEAM_ID = "76561197960287931";

// Signs every visitor in as STEAM_ID at once and confirms each assertion it issued, once.
function startFakeSteam() {
  const issued = new Set();
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    if (req.method === "GET") {
      const back = new URL(url.searchParams.get("openid.return_to"));
      const nonce = `2026-01-01T00:00:00Z${issued.size}`;
      issued.add(nonce);
      const claimed = `https://steamcommunity.com/openid/id/${STEAM_ID}`;
      const reply = {
        "openid.ns": "http://specs.openid.net/auth/2.0",
        "openid.mode": "id_res",
        "openid.op_endpoint": server.endpoint,
        "openid.claimed_id": claimed,
        "openid.identity": claimed,
        "openid.return_to": url.searchParams.get("openid.return_to"),
        "openid.response_nonce": nonce,
        "openid.assoc_handle": "1234567890",
        "openid.signed": "signed,op_endpoint,claimed_id,identity,return_to,response_nonce,assoc_handle",
        "openid.sig": `sig-${nonce}`,
      };
      for (const [k, v] of Object.entries(reply)) back.searchParams.set(k, v);
      res.writeHead(302, { Location: back.toString() });
      return res.end();
    }
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => {
      const check = new URLSearchParams(body);
      const nonce = check.get("openid.response_nonce");
      const valid = check.get("openid.mode") === "check_authentication" && issued.delete(nonce);
      res.writeHead(200, { "Content-Type": "text/plain" });
      res.end(`ns:http://specs.openid.net/auth/2.0\nis_valid:${valid}\n`);
    });
  });
  return new Promise((resolve) =>
    server.listen(0, "127.0.0.1", () => {
      server.endpoint = `http://127.0.0.1:${server.address().port}/openid/login`;
      resolve(server);
    }),
  );
}

let steam;
let program;
let browser;
let page;
let problems;

before(async () => {
  steam = await startFakeSteam();
  ({ program, browser, page, problems } = await startProgramAsAdmin(
    {
      steamUser: "browser-signup",
      steamPassword: "browser-signup-secret",
      env: { ORVALO_STEAM_LOGIN_ENDPOINT: steam.endpoint },
    },
    { locale: "en-GB" },
    "browser-signup-password",
  ));
});

after(async () => {
  await browser?.close();
  await program?.remove();
  await new Promise((resolve) => (steam ? steam.close(resolve) : resolve()));
});

// The flashes' texts, without their close buttons.
const alerts = () =>
  page.$$eval("#flashes .alert", (els) =>
    els.map((e) => [...e.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE).map((n) => n.textContent).join("").trim()),
  );

async function submit(selector) {
  await Promise.all([page.waitForNavigation(), page.click(selector)]);
}

test("a driver signs up with Steam and the request is on the registrations page", async () => {
  await page.goto(`${program.url}/championship/new`);
  await page.fill('[name="ChampionshipDetails.Name"]', "Sign-up Cup");
  await page.check('[name="RegistrationForm.Enabled"]');
  await page.check('[name="RegistrationForm.RequireRegistrationWithSteam"]');
  await submit("#save-add-event");
  const id = /\/championship\/([0-9a-f-]{36})\//.exec(page.url())[1];

  await page.goto(`${program.url}/championship/${id}`);
  await submit('#register-card a:has-text("Register with Steam")');
  await page.waitForURL(/\/register\?steamGUID=/);
  assert.equal(await page.locator('[name="Base.SteamID"]').count(), 0, "a proven Steam ID is not typed");
  await page.fill('[name="Name"]', "Dana Driver");
  await submit("#register-submit");
  assert.equal(new URL(page.url()).pathname, `/championship/${id}`);
  assert.deepEqual(await alerts(), ["You have successfully registered for this championship."]);

  await page.goto(`${program.url}/championship/${id}/registrations`);
  const rows = await page.$$eval("#registration-requests tbody tr", (trs) =>
    trs.map((tr) => [...tr.querySelectorAll("td")].map((td) => td.textContent.trim())),
  );
  assert.equal(rows.length, 1);
  assert.equal(rows[0][1], "Dana Driver");
  assert.ok(rows[0].includes(STEAM_ID), rows[0].join(" | "));
  assert.ok(rows[0].includes("Accepted"), rows[0].join(" | "));
  assert.deepEqual(problems, []);
});
