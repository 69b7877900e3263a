// Runs the program on a temporary data directory with the fake steamcmd and the
// fake wine first on PATH, and talks to it as a browser would: a cookie jar,
// forms posted from the pages, and the live log stream over a websocket.
"use strict";

const crypto = require("node:crypto");
const fs = require("node:fs");
const http = require("node:http");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");
const { spawn } = require("node:child_process");

// The program under test, relative to the build folder.
const PROGRAM = "cmd/orvalo/orvalo";

// The nil UUID: the default preset every data directory gets.
const DEFAULT_PRESET_ID = "00000000-0000-0000-0000-000000000000";

function binaryDir() {
  const dir = process.env.ORVALO_BINARY_DIR;
  if (!dir || !fs.existsSync(dir)) throw new Error("ORVALO_BINARY_DIR must name the build folder (run through ctest)");
  return dir;
}

function programPath() {
  const p = process.env.ORVALO_E2E_PROGRAM || path.join(binaryDir(), PROGRAM);
  if (!fs.existsSync(p)) throw new Error(`the program ${p} is not built`);
  return p;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Two different free ports: the status endpoint's, and the game's (TCP and UDP).
async function freePorts() {
  const http = await freePort();
  for (;;) {
    const game = await freePort();
    if (game !== http) return { http, game };
  }
}

function isObject(v) {
  return v !== null && typeof v === "object" && !Array.isArray(v);
}

// b's keys over a, nested objects merged.
function merge(a, b) {
  const out = { ...a };
  for (const [k, v] of Object.entries(b || {})) out[k] = isObject(v) && isObject(out[k]) ? merge(out[k], v) : v;
  return out;
}

// Server 0's stored options before the first start: free ports, so programs
// running side by side never answer each other's status requests, and what the
// test adds (e.g. { ServerFlags: { NoLobby: true } }). The program decodes them
// over its defaults.
function writeServerOptions(dataDir, ports, extra) {
  const dir = path.join(dataDir, "servers", "server_0");
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  fs.chmodSync(dataDir, 0o700);
  fs.chmodSync(path.join(dataDir, "servers"), 0o700);
  const options = merge(
    {
      ServerConfig: {
        server_tcp_listener_port: ports.game,
        server_udp_listener_port: ports.game,
        server_tcp_internal_port: ports.game,
        server_udp_internal_port: ports.game,
        server_http_port: ports.http,
      },
    },
    extra,
  );
  fs.writeFileSync(path.join(dir, "serverOptions.json"), JSON.stringify(options) + "\n", { mode: 0o600 });
}

function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

// Polls check until it gives a truthy value; loose bounds, for sanitizer builds.
async function waitFor(what, check, timeoutMs = 30000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

function canConnect(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, "127.0.0.1");
    s.once("connect", () => {
      s.destroy();
      resolve(true);
    });
    s.once("error", () => resolve(false));
  });
}

// Every file under dir, relative paths.
function listFiles(dir) {
  const out = [];
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (e.isDirectory()) walk(p);
      else if (e.isFile()) out.push(path.relative(dir, p));
    }
  };
  if (fs.existsSync(dir)) walk(dir);
  return out;
}

// Starts the program. Options: steamUser and steamPassword (the account
// steamcmd signs in with), env (more variables), monitoring (crash reporting
// and the cookie banner on), baseURL (http.base_url in place of the program's
// own address), serverOptions (stored for server 0 over its free ports), root
// (the root of a stopped program, to start it again on its data). The
// program's folder is `dir`; the fakes' own records go to `records`, outside it.
async function startProgram(options = {}) {
  const root = options.root ?? fs.mkdtempSync(path.join(os.tmpdir(), "orvalo-e2e-"));
  const dir = path.join(root, "run");
  const records = path.join(root, "records");
  fs.mkdirSync(dir, { recursive: true });
  fs.mkdirSync(records, { recursive: true });
  const optionsFile = path.join(dir, "data", "servers", "server_0", "serverOptions.json");
  if (!fs.existsSync(optionsFile)) writeServerOptions(path.join(dir, "data"), await freePorts(), options.serverOptions);
  const stored = JSON.parse(fs.readFileSync(optionsFile, "utf8")).ServerConfig;
  const port = await freePort();
  const url = `http://127.0.0.1:${port}`;
  const adminPassword = `first-${crypto.randomBytes(6).toString("hex")}`;
  const yaml = [
    "http:",
    `  hostname: 127.0.0.1:${port}`,
    `  session_key: ${crypto.randomBytes(16).toString("hex")}`,
    `  base_url: ${JSON.stringify(options.baseURL ?? url)}`,
    "game:",
    "  install_path: server",
    "steam:",
    `  user_name: ${JSON.stringify(options.steamUser || "")}`,
    `  password: ${JSON.stringify(options.steamPassword || "")}`,
    "store:",
    "  path: data",
    "accounts:",
    `  initial_admin_password: ${adminPassword}`,
    "monitoring:",
    `  disabled: ${options.monitoring ? "false" : "true"}`,
    "",
  ].join("\n");
  fs.writeFileSync(path.join(dir, "config.yml"), yaml, { mode: 0o600 });

  const bin = binaryDir();
  const env = {
    ...process.env,
    PATH: [path.join(bin, "tests/fakewine/bin"), path.join(bin, "tests/fakesteamcmd/bin"), process.env.PATH].join(":"),
    FAKESTEAMCMD_ARGS_FILE: path.join(records, "steamcmd-args"),
    ...options.env,
    // Variables naming files of the records folder: { FAKESERVER_PID_FILE: "server-pid" }.
    ...Object.fromEntries(Object.entries(options.recordsEnv || {}).map(([k, v]) => [k, path.join(records, v)])),
  };
  const child = spawn(programPath(), ["-config", "config.yml", "-log", "gridwarden.log"], {
    cwd: dir,
    env,
    stdio: ["ignore", "pipe", "pipe"],
  });
  const output = [];
  child.stdout.on("data", (d) => output.push(String(d)));
  child.stderr.on("data", (d) => output.push(String(d)));
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
  let exit = null;
  exited.then((e) => (exit = e));

  const program = {
    root,
    dir,
    records,
    url,
    port,
    // Server 0's status endpoint.
    serverHTTPPort: stored.server_http_port,
    adminPassword,
    child,
    output: () => output.join(""),
    exited,
    // Interrupts the program and gives its exit; kills it when it hangs.
    async stop() {
      if (exit) return exit;
      child.kill("SIGINT");
      const timer = setTimeout(() => child.kill("SIGKILL"), 60000);
      const e = await exited;
      clearTimeout(timer);
      return e;
    },
    async remove() {
      await program.stop();
      fs.rmSync(root, { recursive: true, force: true });
    },
    path: (...p) => path.join(dir, ...p),
    files: (...p) => listFiles(path.join(dir, ...p)),
  };
  try {
    await waitFor(
      "the program to listen",
      async () => {
        if (exit) throw new Error(`the program exited (${JSON.stringify(exit)}):\n${program.output()}`);
        return canConnect(port);
      },
      120000,
    );
  } catch (e) {
    await program.remove();
    throw e;
  }
  return program;
}

// Every audit entry the program has written, parsed.
function auditEntries(program) {
  const dir = program.path("data", "audit");
  return fs.readdirSync(dir).map((f) => JSON.parse(fs.readFileSync(path.join(dir, f), "utf8")));
}

const relative = (u) => u.pathname + u.search + u.hash;

// ---- HTTP as a browser: cookies kept, redirects not followed ----

class Client {
  constructor(base) {
    this.base = base;
    this.cookies = new Map();
  }

  cookieHeader() {
    return [...this.cookies].map(([k, v]) => `${k}=${v}`).join("; ");
  }

  keepCookies(res) {
    for (const line of res.headers["set-cookie"] || []) {
      const [pair, ...attrs] = line.split(";");
      const eq = pair.indexOf("=");
      const name = pair.slice(0, eq).trim();
      const value = pair.slice(eq + 1).trim();
      const gone = attrs.some((a) => /^\s*max-age\s*=\s*(0|-\d+)\s*$/i.test(a)) || value === "";
      if (gone) this.cookies.delete(name);
      else this.cookies.set(name, value);
    }
  }

  // One request; form: an object or [name, value] pairs posted urlencoded.
  request(method, target, { form, headers = {} } = {}) {
    const u = new URL(target, this.base);
    const body = form === undefined ? null : new URLSearchParams(form).toString();
    const h = { Origin: this.base, ...headers };
    if (this.cookies.size) h.Cookie = this.cookieHeader();
    if (body !== null) {
      h["Content-Type"] = "application/x-www-form-urlencoded";
      h["Content-Length"] = Buffer.byteLength(body);
    }
    return new Promise((resolve, reject) => {
      const req = http.request(u, { method, headers: h }, (res) => {
        const chunks = [];
        res.on("data", (c) => chunks.push(c));
        res.on("end", () => {
          this.keepCookies(res);
          resolve({
            status: res.statusCode,
            headers: res.headers,
            location: res.headers.location === undefined ? undefined : relative(new URL(res.headers.location, u)),
            body: Buffer.concat(chunks).toString(),
          });
        });
      });
      req.setTimeout(60000, () => req.destroy(new Error(`${method} ${target} timed out`)));
      req.once("error", reject);
      if (body !== null) req.write(body);
      req.end();
    });
  }

  get(target, opts) {
    return this.request("GET", target, opts);
  }

  post(target, form, opts = {}) {
    return this.request("POST", target, { ...opts, form });
  }

  // GETs target and follows redirects; gives the last answer and the paths visited.
  async follow(target, limit = 10) {
    const visited = [];
    let res = await this.get(target);
    visited.push(new URL(target, this.base).pathname);
    while ([301, 302, 303, 307].includes(res.status) && res.location && visited.length <= limit) {
      visited.push(res.location.split("#")[0].split("?")[0]);
      res = await this.get(res.location);
    }
    return { ...res, visited };
  }
}

// ---- Forms as a browser posts them ----

function decodeEntities(s) {
  return s
    .replace(/&#(\d+);/g, (_, n) => String.fromCodePoint(Number(n)))
    .replace(/&#x([0-9a-f]+);/gi, (_, n) => String.fromCodePoint(parseInt(n, 16)))
    .replace(/&quot;/g, '"')
    .replace(/&lt;/g, "<")
    .replace(/&gt;/g, ">")
    .replace(/&amp;/g, "&");
}

function attributes(tag) {
  const out = {};
  for (const m of tag.matchAll(/([a-zA-Z_:][-\w:.]*)(?:\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s>]+)))?/g)) {
    out[m[1].toLowerCase()] = decodeEntities(m[2] ?? m[3] ?? m[4] ?? "");
  }
  return out;
}

// The fields of the form whose action is `action` as the page would post them
// unchanged: [name, value] pairs in document order.
function formFields(html, action) {
  const forms = [...html.matchAll(/<form\b([^>]*)>([\s\S]*?)<\/form>/gi)];
  const form = forms.find((f) => (attributes(f[1]).action || "") === action);
  if (!form) throw new Error(`no form posting to ${action} in the page`);
  const fields = [];
  for (const m of form[2].matchAll(/<(input|select|textarea)\b([^>]*)>(?:([\s\S]*?)<\/\1>)?/gi)) {
    const kind = m[1].toLowerCase();
    const a = attributes(m[2].replace(/\/$/, ""));
    if (!a.name || "disabled" in a) continue;
    if (kind === "textarea") {
      fields.push([a.name, decodeEntities(m[3] || "")]);
    } else if (kind === "select") {
      const opts = [...(m[3] || "").matchAll(/<option\b([^>]*)>([\s\S]*?)<\/option>/gi)].map((o) => ({
        a: attributes(o[1]),
        text: decodeEntities(o[2].trim()),
      }));
      const chosen = opts.filter((o) => "selected" in o.a);
      const picked = "multiple" in a ? chosen : [chosen[0] || opts[0]].filter(Boolean);
      for (const o of picked) fields.push([a.name, o.a.value ?? o.text]);
    } else {
      const type = (a.type || "text").toLowerCase();
      if (["submit", "button", "reset", "image", "file"].includes(type)) continue;
      // As the page script posts them: a ticked box "1", an unticked one "0".
      if (type === "checkbox") fields.push([a.name, "checked" in a ? "1" : "0"]);
      else if (type !== "radio" || "checked" in a) fields.push([a.name, a.value ?? ""]);
    }
  }
  return fields;
}

// ---- The live log stream ----

// Opens a websocket at target with the client's cookies. Gives { messages,
// waitFor(predicate, what), close() }; messages are the parsed JSON texts.
function openWebsocket(client, target) {
  const u = new URL(target, client.base);
  const key = crypto.randomBytes(16).toString("base64");
  const headers = {
    Connection: "Upgrade",
    Upgrade: "websocket",
    "Sec-WebSocket-Version": "13",
    "Sec-WebSocket-Key": key,
    Origin: client.base,
  };
  if (client.cookies.size) headers.Cookie = client.cookieHeader();
  return new Promise((resolve, reject) => {
    const req = http.request(u, { headers });
    req.once("error", reject);
    req.once("response", (res) => {
      res.resume();
      reject(new Error(`websocket refused: ${res.statusCode}`));
    });
    req.once("upgrade", (res, socket, head) => {
      const accept = crypto
        .createHash("sha1")
        .update(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11")
        .digest("base64");
      if (res.headers["sec-websocket-accept"] !== accept) {
        socket.destroy();
        reject(new Error("websocket: bad accept key"));
        return;
      }
      const messages = [];
      const waiters = new Set();
      let closed = false;
      let buf = head;
      let fragments = [];
      const notify = () => waiters.forEach((w) => w());
      const send = (opcode, payload) => {
        // Client frames are masked.
        const mask = crypto.randomBytes(4);
        const len = payload.length;
        const header = len < 126 ? Buffer.from([0x80 | opcode, 0x80 | len]) : Buffer.from([0x80 | opcode, 0x80 | 126, len >> 8, len & 255]);
        const body = Buffer.from(payload.map((b, i) => b ^ mask[i % 4]));
        if (!socket.destroyed) socket.write(Buffer.concat([header, mask, body]));
      };
      const parse = () => {
        for (;;) {
          if (buf.length < 2) return;
          const fin = buf[0] & 0x80;
          const opcode = buf[0] & 0x0f;
          let len = buf[1] & 0x7f;
          let off = 2;
          if (len === 126) {
            if (buf.length < 4) return;
            len = buf.readUInt16BE(2);
            off = 4;
          } else if (len === 127) {
            if (buf.length < 10) return;
            len = Number(buf.readBigUInt64BE(2));
            off = 10;
          }
          if (buf.length < off + len) return;
          const payload = buf.subarray(off, off + len);
          buf = buf.subarray(off + len);
          if (opcode === 0x9) send(0xa, payload);
          else if (opcode === 0x8) {
            closed = true;
            socket.end();
          } else if (opcode === 0x1 || opcode === 0x0) {
            fragments.push(payload);
            if (fin) {
              const text = Buffer.concat(fragments).toString();
              fragments = [];
              messages.push(JSON.parse(text));
            }
          }
        }
      };
      socket.on("data", (d) => {
        buf = Buffer.concat([buf, d]);
        parse();
        notify();
      });
      socket.on("close", () => {
        closed = true;
        notify();
      });
      socket.on("error", () => {});
      parse();
      resolve({
        messages,
        get closed() {
          return closed;
        },
        // The whole text received so far (every message's Lines), HTML-escaped as sent.
        text: () => messages.map((m) => m.Lines).join(""),
        waitFor(predicate, what, timeoutMs = 30000) {
          return new Promise((res2, rej2) => {
            const check = () => {
              if (predicate(messages)) {
                waiters.delete(check);
                clearTimeout(timer);
                res2(messages);
              } else if (closed) {
                waiters.delete(check);
                clearTimeout(timer);
                rej2(new Error(`websocket closed before ${what}`));
              }
            };
            const timer = setTimeout(() => {
              waiters.delete(check);
              rej2(new Error(`timed out waiting for ${what}; got ${JSON.stringify(messages)}`));
            }, timeoutMs);
            waiters.add(check);
            check();
          });
        },
        close() {
          if (!socket.destroyed) {
            send(0x8, Buffer.from([0x03, 0xe8]));
            socket.end();
          }
        },
      });
    });
    req.end();
  });
}

// ---- Steps every test takes ----

// Logs in as "admin" with the first password, sets a new one and, when the
// manager sends the account into the first-run intro, saves its form as shown.
// Gives the new password and whether the intro was shown.
async function loginAsAdmin(client, program) {
  const login = await client.get("/login");
  if (login.status !== 200) throw new Error(`GET /login answered ${login.status}`);
  const first = await client.post("/login", { Username: "admin", Password: program.adminPassword });
  if (first.status !== 302 || first.location !== "/account/new-password") {
    throw new Error(`login answered ${first.status} ${first.location}`);
  }
  const password = `e2e-${crypto.randomBytes(6).toString("hex")}`;
  const changed = await client.post("/account/new-password", { Password: password, RepeatPassword: password });
  if (changed.status !== 302) throw new Error(`new password answered ${changed.status}: ${changed.body}`);
  const intro = await completeIntro(client);
  return { password, intro };
}

// Saves the intro's form unchanged when "/" sends the account there.
async function completeIntro(client) {
  const home = await client.get("/");
  if (home.status !== 302 || !home.location.startsWith("/intro")) return false;
  const page = await client.follow(home.location);
  const formPage = page.visited.includes("/intro/server-options") ? page : await client.get("/intro/server-options");
  if (formPage.status !== 200) throw new Error(`the intro's form answered ${formPage.status}`);
  const saved = await client.post("/intro/server-options", formFields(formPage.body, "/intro/server-options"));
  if (saved.status !== 302 || saved.location !== "/intro/complete") {
    throw new Error(`saving the intro answered ${saved.status} ${saved.location}: ${saved.body.slice(0, 2000)}`);
  }
  return true;
}

module.exports = {
  PROGRAM,
  DEFAULT_PRESET_ID,
  Client,
  auditEntries,
  canConnect,
  completeIntro,
  formFields,
  freePort,
  listFiles,
  loginAsAdmin,
  openWebsocket,
  sleep,
  startProgram,
  waitFor,
};
