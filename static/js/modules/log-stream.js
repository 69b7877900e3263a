// The live logs of the server log page (#server-logs, with the page's ServerID)
// and of the manager log page (#manager-logs): the stream sends the kept text
// first, then every new line, HTML-escaped by the server (so lines are inserted
// as markup, never built from raw text).

const maxLines = 10000;

// Highlight classes by game, tested in order; the first word found wins.
const highlights = {
  "Assetto Corsa EVO": [
    ["danger", ["error", "fail"]],
    ["success-muted", ["success"]],
    ["warning", []],
    ["muted", ["fixme", "debug", "uset"]],
  ],
};

export function serverLineClass(line, game) {
  const lower = line.toLowerCase();
  for (const [cls, words] of highlights[game] || []) {
    if (words.some((w) => lower.includes(w))) return "log-line text-" + cls;
  }
  return "log-line";
}

export function managerLineClass(line) {
  if (line.includes("level=debug")) return "log-line text-muted";
  if (line.includes("level=error")) return "log-line text-danger";
  if (line.includes("level=warn")) return "log-line text-warning";
  return line ? "log-line" : "";
}

function append(view, html, classOf) {
  const atBottom = view.scrollHeight - view.scrollTop - view.clientHeight <= 40;
  const frag = document.createDocumentFragment();
  for (const line of html.split("\n")) {
    const cls = classOf(line);
    if (!cls) continue;
    const span = document.createElement("span");
    span.className = cls;
    span.innerHTML = line + "\n";
    frag.appendChild(span);
  }
  view.appendChild(frag);
  const lines = view.querySelectorAll(".log-line");
  for (let i = 0; i < lines.length - maxLines; i++) lines[i].remove();
  if (atBottom && !view.dataset.mouseDown) view.scrollTop = view.scrollHeight;
}

// The log element of the page and the stream it reads.
function logView(root) {
  if (!root.getElementById) return null;
  const server = root.getElementById("server-logs");
  if (server && typeof window.ServerID !== "undefined") {
    return { view: server, path: "/server/" + window.ServerID + "/api/logs" };
  }
  const manager = root.getElementById("manager-logs");
  if (manager) return { view: manager, path: "/api/logs" };
  return null;
}

export function init(root) {
  const found = logView(root);
  if (!found || found.view.dataset.streaming) return;
  const { view, path } = found;
  view.dataset.streaming = "1";
  const game = document.body.getAttribute("data-game") || "";
  const scheme = location.protocol === "https:" ? "wss://" : "ws://";
  const ws = new WebSocket(scheme + location.host + path);
  const errorCard = document.getElementById("websocket-error");
  const bottom = view.parentElement ? view.parentElement.querySelector(".scroll-bottom") : null;

  view.addEventListener("mousedown", () => (view.dataset.mouseDown = "1"));
  document.addEventListener("mouseup", () => delete view.dataset.mouseDown);
  view.addEventListener("scroll", () => {
    if (!bottom) return;
    const atBottom = view.scrollHeight - view.scrollTop - view.clientHeight <= 40;
    bottom.classList.toggle("d-none", atBottom);
  });
  if (bottom) {
    bottom.addEventListener("click", (e) => {
      e.preventDefault();
      view.scrollTo({ top: view.scrollHeight, behavior: "smooth" });
    });
  }

  ws.onmessage = (e) => {
    let msg;
    try {
      msg = JSON.parse(e.data);
    } catch (err) {
      return;
    }
    if (msg.Type === 1) append(view, msg.Lines, (l) => (l ? serverLineClass(l, game) : ""));
    else if (msg.Type === 0) append(view, msg.Lines, managerLineClass);
  };
  ws.onerror = () => {
    if (errorCard) errorCard.classList.remove("d-none");
  };
  window.addEventListener("beforeunload", () => ws.close());
}
