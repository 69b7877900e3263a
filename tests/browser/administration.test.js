"use strict";

// The real program on a fresh data directory, driven from the browser: the first
// login as "admin", the intro wizard, an account in a new group that sees only
// what its group allows, and the debug bundle, which must hold no secret of the
// configuration or of a stored record.

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { spawn } = require("node:child_process");
const crypto = require("node:crypto");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const zlib = require("node:zlib");
const { launchBrowser } = require("./harness.js");
const { canConnect, freePort } = require("../e2e/program.js");

const tag = crypto.randomBytes(4).toString("hex");
// Distinctive values, so that any copy of one in the bundle is found.
const secrets = {
  steamUser: `steamuser-${tag}-qx`,
  steamPassword: `steampass-${tag}-qx`,
  sessionKey: `sessionkey-${tag}-qx`,
  adminOverride: `override-${tag}-qx`,
  initialAdmin: `initial-${tag}-qx`,
  recaptchaSecret: `recaptcha-${tag}-qx`,
  webhook: `https://discord.example.com/api/webhooks/9/hook-${tag}-qx`,
  adminPassword: `adminpass-${tag}-qx`,
  marshalPassword: `marshalpass-${tag}-qx`,
};
let marshalOneTime;  // the new account's one-time password, read from the page

let root;
let program;
let baseURL;
let browser;
let page;
const output = [];
const problems = [];

// Starts cmd/orvalo/orvalo in root with the fake steamcmd first on PATH, so the
// base install at start-up succeeds with the configured Steam account.
async function startProgram() {
  const bin = process.env.ORVALO_BINARY_DIR;
  const exe = bin && path.join(bin, "cmd", "orvalo", "orvalo");
  if (!exe || !fs.existsSync(exe)) throw new Error("ORVALO_BINARY_DIR must hold the built program (run through ctest)");
  root = fs.mkdtempSync(path.join(os.tmpdir(), "orvalo-admin-"));
  const port = await freePort();
  baseURL = `http://127.0.0.1:${port}`;
  const config = [
    "http:",
    `  hostname: 127.0.0.1:${port}`,
    `  session_key: ${secrets.sessionKey}`,
    `  base_url: ${baseURL}`,
    "game:",
    "  install_path: server",
    "steam:",
    `  user_name: ${secrets.steamUser}`,
    `  password: ${secrets.steamPassword}`,
    "store:",
    "  path: data",
    "accounts:",
    `  admin_password_override: ${secrets.adminOverride}`,
    `  initial_admin_password: ${secrets.initialAdmin}`,
    "recaptcha:",
    "  site_key: site-key-shown-to-browsers",
    `  secret_key: ${secrets.recaptchaSecret}`,
    "monitoring:",
    "  disabled: true",
    "",
  ].join("\n");
  fs.writeFileSync(path.join(root, "config.yml"), config, { mode: 0o600 });
  program = spawn(exe, ["-config", "config.yml"], {
    cwd: root,
    env: {
      ...process.env,
      PATH: `${path.join(bin, "tests", "fakesteamcmd", "bin")}:/usr/bin:/bin`,
      FAKESTEAMCMD_ARGS_FILE: path.join(root, "steamcmd-args.txt"),
    },
    stdio: ["ignore", "pipe", "pipe"],
  });
  program.stdout.on("data", (d) => output.push(String(d)));
  program.stderr.on("data", (d) => output.push(String(d)));
  let exit = null;
  program.once("exit", (code, signal) => (exit = { code, signal }));
  // Loose: the base install and the migrations run first, maybe under sanitizers.
  for (const end = Date.now() + 60000; ; ) {
    if (exit) throw new Error(`the program exited (${JSON.stringify(exit)}):\n${output.join("")}`);
    if (output.join("").includes("Starting Assetto Corsa EVO Gridwarden on:") && (await canConnect(port))) return;
    if (Date.now() > end) throw new Error(`the program did not start:\n${output.join("")}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

before(async () => {
  await startProgram();
  browser = await launchBrowser({ locale: "en-US", acceptDownloads: true });
  page = await browser.context.newPage();
  page.setDefaultTimeout(15000);
  // A download ends its navigation as aborted; that is no failure.
  page.on("requestfailed", (r) => {
    if (!(new URL(r.url()).pathname === "/debug/bundle" && r.failure()?.errorText === "net::ERR_ABORTED")) {
      problems.push(`failed ${r.url()}: ${r.failure()?.errorText}`);
    }
  });
  page.on("response", (r) => r.status() >= 400 && problems.push(`${r.status()} ${r.url()}`));
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
});

after(async () => {
  await browser?.close();
  if (program && program.exitCode === null && program.signalCode === null) {
    const exited = new Promise((resolve) => program.once("exit", resolve));
    program.kill("SIGINT");
    const timer = setTimeout(() => program.kill("SIGKILL"), 30000);
    await exited;
    clearTimeout(timer);
  }
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

const pathname = () => new URL(page.url()).pathname;
const flashes = (kind) =>
  page.$$eval(`#flashes .alert-${kind}`, (els) => els.map((e) => e.firstChild.textContent));
const infos = () => flashes("success");
const errors = () => flashes("danger");

// The top-level menu: entry names, and each dropdown's item names and links.
function menu() {
  return page.$$eval("#navbar-menu > ul.mr-auto > li", (items) =>
    items.map((li) => ({
      name: li.querySelector(":scope > a").textContent.trim(),
      items: [...li.querySelectorAll(".dropdown-item")].map((a) => [a.textContent.trim(), a.getAttribute("href")]),
    })),
  );
}

async function submit(selector) {
  await Promise.all([page.waitForNavigation({ waitUntil: "load" }), page.click(selector)]);
}

async function login(name, password) {
  await page.goto(`${baseURL}/login`, { waitUntil: "load" });
  await page.fill("#Username", name);
  await page.fill("#Password", password);
  await submit("#login-submit");
}

async function setNewPassword(password) {
  assert.equal(pathname(), "/account/new-password");
  assert.deepEqual(await infos(), ["Thanks for logging in. We need you to set up a permanent password for your account."]);
  assert.equal(await page.textContent("h1"), "Create Password");
  assert.equal(await page.$("#CurrentPassword"), null, "a one-time login is not asked for its password");
  await page.fill("#Password", password);
  await page.fill("#RepeatPassword", password);
  await submit("#new-password-submit");
}

async function logout() {
  await page.click("#account-menu");
  await submit('.dropdown-menu a[href="/logout"]');
  assert.equal(pathname(), "/login");
  assert.ok((await infos()).includes("You have been logged out."));
}

// Opens a menu entry as a user would: its dropdown first, then the link.
async function openFromMenu(dropdown, item) {
  await page.click(`#navbar-menu > ul.mr-auto a.dropdown-toggle:text-is("${dropdown}")`);
  const link = page.locator(`#navbar-menu > ul.mr-auto .dropdown-menu a.dropdown-item:has-text("${item}")`);
  await link.waitFor({ state: "visible" });
  const res = await Promise.all([page.waitForNavigation({ waitUntil: "load" }), link.click()]).then(([r]) => r);
  return res;
}

test("a fresh installation: admin's first login, the intro, and an account that sees only its group's pages", async () => {
  // A fresh data directory starts with public access open.
  await page.goto(`${baseURL}/`, { waitUntil: "load" });
  assert.equal(pathname(), "/");
  assert.equal((await page.textContent("#navbar-menu a[href='/login']")).trim(), "Login");

  await login("admin", "not-the-password");
  assert.equal(pathname(), "/login");
  assert.deepEqual(await errors(), ["Invalid username or password. Check your details and try again."]);

  // The configured initial password is a one-time password.
  await login("admin", secrets.initialAdmin);
  await setNewPassword(secrets.adminPassword);
  // "/" sends the unfinished setup into the wizard; the flash survives the hop.
  assert.equal(pathname(), "/intro/checks");
  assert.deepEqual(await infos(), ["Your password was successfully changed!"]);
  assert.deepEqual(
    (await menu()).map((m) => m.name),
    ["Intro Wizard", "Set Password"],
    "until the intro is done the menu leads only into it",
  );
  // Every other page leads back into the wizard.
  await page.goto(`${baseURL}/accounts`, { waitUntil: "load" });
  assert.equal(pathname(), "/intro/checks");

  const checks = await page.$$eval(".intro-check-name", (els) => els.map((e) => e.textContent.trim()));
  assert.deepEqual(checks, [
    "Is Base URL Set",
    "Is Session Key Set",
    "Is Gridwarden Running with Non-Admin Permissions",
  ]);
  assert.match(await page.getAttribute("#intro-check-0", "class"), /intro-check-okay/);
  assert.match(await page.getAttribute("#intro-check-1", "class"), /intro-check-okay/);
  assert.ok(!(await page.textContent("#intro-checks")).includes(secrets.sessionKey), "the key itself is never shown");
  await submit("#intro-next");

  assert.equal(pathname(), "/intro/server-options");
  await page.fill('[name="ManagerOptions.ManagerOptionsDetails.Name"]', "Marshal Test Gridwarden");
  await page.selectOption('[name="ManagerOptions.ManagerOptionsDisplay.Theme"]', "dark");
  assert.equal(await page.isChecked("#EnablePublicAccess"), true);
  await page.click('label[for="EnablePublicAccess"]');  // the switch's face
  assert.equal(await page.isChecked("#EnablePublicAccess"), false);
  await submit("#intro-save");

  assert.equal(pathname(), "/intro/complete");
  assert.ok(await page.isVisible("#hint-accounts"), "admin is shown the accounts hint");
  await submit("#intro-finish");
  assert.equal(pathname(), "/");
  assert.equal(await page.title(), "Home / Marshal Test Gridwarden");
  assert.equal(await page.textContent(".navbar-brand"), "Marshal Test Gridwarden");

  // A group of its own: server and manager logs and the audit log, nothing else.
  await openFromMenu("Manager", "Accounts");
  assert.equal(pathname(), "/accounts");
  await submit("#add-group");
  assert.equal(pathname(), "/accounts/groups/new");
  await page.fill("#Name", "Marshals");
  await page.fill("#Description", "Race control: logs only.");
  for (const key of ["gridwarden.server-logs.view", "gridwarden.audit-logs.view"]) {
    await page.check(`[id="${key}"]`);
  }
  await submit("#group-submit");
  assert.equal(pathname(), "/accounts");
  assert.deepEqual(await infos(), ["Successfully updated permissions for group: Marshals"]);
  const group = page.locator('#groups tr.group[data-group-name="Marshals"]');
  assert.equal(await group.count(), 1);
  const groupID = await group.getAttribute("data-group-id");

  await submit("#add-account");
  assert.equal(pathname(), "/accounts/new");
  marshalOneTime = (await page.textContent("#one-time-password")).trim();
  assert.match(marshalOneTime, /^[A-Za-z0-9]{12}$/);
  await page.fill("#Username", "marshal");
  await page.selectOption("#GroupID", groupID);
  await submit("#account-submit");
  assert.equal(pathname(), "/accounts");
  assert.deepEqual(await infos(), ["Account successfully created"]);
  const groupOf = await page.$$eval("#accounts tr.account", (rows) =>
    Object.fromEntries(rows.map((r) => [r.dataset.accountName, r.children[2].textContent.trim()])),
  );
  assert.deepEqual(groupOf, { admin: "Admin", marshal: "Marshals" });

  await logout();
  // The intro closed public access: visitors are asked to log in.
  assert.deepEqual(await infos(), ["You have been logged out.", "You must log in to access Gridwarden features."]);

  await login("marshal", marshalOneTime);
  await setNewPassword(secrets.marshalPassword);
  assert.equal(pathname(), "/");
  assert.deepEqual(await infos(), ["Your password was successfully changed!"]);
  assert.equal((await page.textContent("#account-menu")).trim(), "marshal (Marshals)");
  const tiles = await page.$$eval(".home-tiles a.home-tile", (as) => as.map((a) => a.getAttribute("href")));
  assert.deepEqual(tiles, ["/server/0/logs", "/audit-logs", "/logs", "/help"]);

  // The menu holds exactly what the group allows.
  assert.deepEqual(await menu(), [
    { name: "Server", items: [["Server Logs", "/server/0/logs"]] },
    {
      name: "Manager",
      items: [
        ["Audit Logs", "/audit-logs"],
        ["Manager Logs", "/logs"],
      ],
    },
  ]);
  for (const [dropdown, item, where] of [
    ["Server", "Server Logs", "/server/0/logs"],
    ["Manager", "Audit Logs", "/audit-logs"],
    ["Manager", "Manager Logs", "/logs"],
  ]) {
    const res = await openFromMenu(dropdown, item);
    assert.equal(res.status(), 200, item);
    assert.equal(pathname(), where, item);
    assert.deepEqual(await errors(), [], item);
  }
  // The manager log page offers no debug bundle to this group.
  assert.equal(await page.$('a[href="/debug/bundle"]'), null);

  // Pages of other permissions are refused with a flash and a redirect home.
  for (const refused of ["/accounts", "/accounts/groups/new", "/manager-options", "/server/0/options", "/debug/bundle"]) {
    const res = await page.goto(`${baseURL}${refused}`, { waitUntil: "load" });
    assert.equal(res.status(), 200, refused);
    assert.equal(pathname(), "/", refused);
    assert.deepEqual(await errors(), ["You do not have permission to view this page."], refused);
  }
  // Other accounts are never sent into the wizard, and may not fill it in.
  await page.goto(`${baseURL}/intro/checks`, { waitUntil: "load" });
  assert.equal(pathname(), "/");

  assert.deepEqual(problems, []);
  await logout();
});

// Entries of a ZIP archive (no ZIP64), read through its central directory.
function readZip(buf) {
  let eocd = buf.length - 22;
  while (eocd >= 0 && buf.readUInt32LE(eocd) !== 0x06054b50) eocd--;
  assert.ok(eocd >= 0, "the archive has an end of central directory record");
  const count = buf.readUInt16LE(eocd + 10);
  let at = buf.readUInt32LE(eocd + 16);
  const entries = [];
  for (let i = 0; i < count; i++) {
    assert.equal(buf.readUInt32LE(at), 0x02014b50, "central directory entry");
    const method = buf.readUInt16LE(at + 10);
    const compressed = buf.readUInt32LE(at + 20);
    const size = buf.readUInt32LE(at + 24);
    const nameLen = buf.readUInt16LE(at + 28);
    const extraLen = buf.readUInt16LE(at + 30);
    const commentLen = buf.readUInt16LE(at + 32);
    const local = buf.readUInt32LE(at + 42);
    const name = buf.toString("utf8", at + 46, at + 46 + nameLen);
    assert.equal(buf.readUInt32LE(local), 0x04034b50, `local header of ${name}`);
    const start = local + 30 + buf.readUInt16LE(local + 26) + buf.readUInt16LE(local + 28);
    const raw = buf.subarray(start, start + compressed);
    const data = method === 8 ? zlib.inflateRawSync(raw) : Buffer.from(raw);
    assert.equal(data.length, size, `size of ${name}`);
    entries.push({ name, method, data });
    at += 46 + nameLen + extraLen + commentLen;
  }
  return entries;
}

test("the debug bundle downloads for admin and holds no secret", async () => {
  await login("admin", secrets.adminPassword);
  assert.equal(pathname(), "/");
  assert.deepEqual(await infos(), ["Thanks for logging in!"]);

  // A stored secret: server 0's Discord webhook.
  await openFromMenu("Server", "Server Options");
  assert.equal(pathname(), "/server/0/options");
  await page.fill('[name="DiscordNotifications.DiscordWebhookURL"]', secrets.webhook);
  await page.fill('[name="DiscordNotifications.DiscordRoleID"]', "1");
  await submit("#server-options-save");
  assert.deepEqual(await errors(), []);
  const stored = fs.readFileSync(path.join(root, "data", "servers", "server_0", "notifications.json"), "utf8");
  assert.ok(stored.includes(secrets.webhook), "the webhook was stored (else the bundle test proves nothing)");

  await openFromMenu("Manager", "Manager Logs");
  const [download] = await Promise.all([page.waitForEvent("download"), page.click('a[href="/debug/bundle"]')]);
  assert.match(download.suggestedFilename(), /^gridwarden_debug_bundle_\d{4}-\d{2}-\d{2}_\d{2}_\d{2}\.zip$/);
  const file = path.join(root, "bundle.zip");
  await download.saveAs(file);
  const entries = readZip(fs.readFileSync(file));

  const names = entries.map((e) => e.name);
  for (const want of [
    "server_0/notification_options.json",
    "server_0/current_preset.json",
    "server_0/server_options.json",
    "server_0/server.log",
    "health_check.json",
    "manager_options.json",
    "audit_logs.json",
    "gridwarden_config.json",
    "manager.log",
  ]) {
    assert.ok(names.includes(want), `${want} in ${names.join(", ")}`);
  }
  for (const e of entries) {
    assert.equal(e.method, 8, `${e.name} is deflated`);
    const text = e.data.toString("latin1");
    for (const [what, secret] of Object.entries(secrets)) {
      assert.ok(!text.includes(secret), `${what} occurs in ${e.name}`);
    }
    assert.ok(!text.includes(marshalOneTime), `the one-time password occurs in ${e.name}`);
  }
  const entry = (name) => JSON.parse(entries.find((e) => e.name === name).data.toString("utf8"));
  const config = entry("gridwarden_config.json");
  assert.equal(config.HTTP.BaseURL, baseURL, "the configuration is there, with its plain values");
  assert.deepEqual(
    [
      config.HTTP.SessionKey,
      config.Steam.UserName,
      config.Steam.Password,
      config.Accounts.AdminPasswordOverride,
      config.Accounts.InitialAdminPassword,
      config.Recaptcha.SecretKey,
    ],
    Array(6).fill("_redacted_"),
  );
  assert.equal(entry("server_0/notification_options.json").DiscordWebhookURL, "_redacted_");
  assert.equal(entry("manager_options.json").Name, "Marshal Test Gridwarden");
  assert.deepEqual(problems, []);
});
