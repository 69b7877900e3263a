// Shared pieces of the browser tests: Debian's chromium driven by playwright-core,
// and a small static file server on loopback.
"use strict";

const fs = require("node:fs");
const http = require("node:http");
const os = require("node:os");
const path = require("node:path");
const readline = require("node:readline");
const { spawn } = require("node:child_process");
const { chromium } = require("playwright-core");

const CHROMIUM = process.env.ORVALO_CHROMIUM || "/usr/bin/chromium";

// A fresh browser profile per launch; close() removes it again.
async function launchBrowser(contextOptions = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "orvalo-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    // Chromium's sandbox cannot start as root; elsewhere keep it.
    chromiumSandbox: !(process.getuid?.() === 0),
    args: [
      "--headless",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
    ...contextOptions,
  });
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".svg": "image/svg+xml",
  ".ico": "image/x-icon",
  ".woff2": "font/woff2",
  ".png": "image/png",
};

// Serves mounts ({"/static": dir, "/": dir}) on 127.0.0.1 at a free port. Paths
// that leave a mount's folder are refused. Returns { url, requests, close() }.
async function serveStatic(mounts) {
  const requests = [];
  const prefixes = Object.keys(mounts).sort((a, b) => b.length - a.length);
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    requests.push(url.pathname);
    const prefix = prefixes.find((p) => p === "/" || url.pathname === p || url.pathname.startsWith(p + "/"));
    if (prefix === undefined) {
      res.writeHead(404).end();
      return;
    }
    const root = path.resolve(mounts[prefix]);
    const rel = decodeURIComponent(url.pathname.slice(prefix === "/" ? 1 : prefix.length + 1));
    const file = path.resolve(root, rel);
    if (file !== root && !file.startsWith(root + path.sep)) {
      res.writeHead(403).end();
      return;
    }
    fs.readFile(file, (err, data) => {
      if (err) {
        res.writeHead(404).end();
        return;
      }
      res.writeHead(200, { "Content-Type": TYPES[path.extname(file)] || "application/octet-stream" });
      res.end(data);
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    requests,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// The built static tree (css/, js/, fonts/, ...), given by CTest.
function staticDir() {
  const dir = process.env.ORVALO_STATIC_DIR;
  if (!dir || !fs.existsSync(path.join(dir, "js", "gridwarden.js"))) {
    throw new Error("ORVALO_STATIC_DIR must name the built static tree (run the tests through ctest)");
  }
  return dir;
}

// Starts the test server tests/<name>/<name> of the build folder (given by CTest)
// and waits for the "listening on <url>" line it prints; label names it in
// errors. Gives { child, url, stop() }; stop() ends it with SIGTERM.
async function startTestServer(name, label, args = []) {
  const binDir = process.env.ORVALO_BINARY_DIR;
  const bin = binDir && path.join(binDir, "tests", name, name);
  if (!bin || !fs.existsSync(bin)) {
    throw new Error(`ORVALO_BINARY_DIR must hold the built tests/${name} (run the tests through ctest)`);
  }
  const child = spawn(bin, args, { stdio: ["ignore", "pipe", "pipe"] });
  const stderr = [];
  child.stderr.on("data", (d) => stderr.push(String(d)));
  const stop = async () => {
    if (child.exitCode !== null || child.signalCode !== null) return;
    const exited = new Promise((resolve) => child.once("exit", resolve));
    child.kill("SIGTERM");
    await exited;
  };
  try {
    const url = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`${label} did not start: ${stderr.join("")}`)), 10000);
      child.once("exit", (code) => reject(new Error(`${label} exited with ${code}: ${stderr.join("")}`)));
      readline.createInterface({ input: child.stdout }).on("line", (line) => {
        const m = /^listening on (http:\/\/127\.0\.0\.1:\d+)$/.exec(line);
        if (m) {
          clearTimeout(timer);
          resolve(m[1]);
        }
      });
    });
    return { child, url, stop };
  } catch (e) {
    await stop();
    throw e;
  }
}

// Logs page in as "admin" of a program started by tests/e2e/program.js: the
// first login sets password, and a fresh manager's intro is saved as shown.
async function logInAsAdmin(page, program, password) {
  await page.goto(`${program.url}/login`);
  await page.fill("#Username", "admin");
  await page.fill("#Password", program.adminPassword);
  await Promise.all([page.waitForURL(/\/account\/new-password$/), page.click("#login-submit")]);
  await page.fill("#Password", password);
  await page.fill("#RepeatPassword", password);
  await Promise.all([page.waitForNavigation(), page.click("#new-password-submit")]);
  if (new URL(page.url()).pathname.startsWith("/intro")) {
    await page.goto(`${program.url}/intro/server-options`);
    await Promise.all([page.waitForURL(/\/intro\/complete$/), page.click("#intro-save")]);
  }
}

// Starts the program through tests/e2e/program.js, a browser in contextOptions'
// zone and a page logged in as "admin" with password. Gives { program, browser,
// page, problems }: the page's script errors are collected in problems.
async function startProgramAsAdmin(programOptions, contextOptions, password) {
  const { startProgram } = require("../e2e/program.js");
  const program = await startProgram(programOptions);
  let browser;
  try {
    browser = await launchBrowser(contextOptions);
    const page = await browser.context.newPage();
    await logInAsAdmin(page, program, password);
    const problems = [];
    page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
    return { program, browser, page, problems };
  } catch (e) {
    await browser?.close();
    await program.remove();
    throw e;
  }
}

module.exports = { launchBrowser, logInAsAdmin, serveStatic, startProgramAsAdmin, startTestServer, staticDir };
