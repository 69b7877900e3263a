"use strict";

// Discord's webhook API on loopback, reached through ORVALO_DISCORD_API_BASE:
// the webhook read answers guild 42; each execution's body is kept.

const http = require("node:http");

function fakeDiscord() {
  const requests = [];
  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => {
      requests.push({ method: req.method, url: req.url, body: body ? JSON.parse(body) : null });
      if (req.method === "GET") {
        res.setHeader("Content-Type", "application/json");
        res.end(JSON.stringify({ id: "777", guild_id: "42" }));
      } else {
        res.statusCode = 204;
        res.end();
      }
    });
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => {
      const messages = () => requests.filter((r) => r.method === "POST");
      resolve({
        base: `http://127.0.0.1:${server.address().port}/api`,
        requests,
        messages,
        titles: () => messages().map((r) => r.body.embeds[0].title),
        close: () => new Promise((r) => server.close(r)),
      });
    });
  });
}

module.exports = { fakeDiscord };
