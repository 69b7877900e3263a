// Entry-list rows offer the remembered entrants (the page's "autoFillEntrants"):
// a select per row, VIPs in their own group, entrants already in a row left out;
// choosing one fills the row's name, Steam ID and team.
let bound = false;

function entrants() {
  const list = window.autoFillEntrants;
  return Array.isArray(list) ? list : null;
}

function field(row, name) {
  return row.querySelector(`[name="Entrant.${name}"]`);
}

function entryRows(root) {
  const rows = Array.from(root.querySelectorAll?.(".repeatable") ?? []);
  if (root.classList?.contains("repeatable")) {
    rows.push(root);
  }
  return rows.filter((r) => !r.classList.contains("repeatable-template") && field(r, "SteamID"));
}

function usedSteamIDs(except) {
  const used = new Set();
  for (const row of entryRows(document)) {
    const id = field(row, "SteamID")?.value;
    if (row !== except && id) {
      used.add(id);
    }
  }
  return used;
}

function fill(select) {
  const list = entrants() ?? [];
  const row = select.closest(".repeatable");
  const used = usedSteamIDs(row);
  select.replaceChildren();
  const prompt = document.createElement("option");
  prompt.value = "";
  prompt.textContent = "Choose an entrant";
  select.appendChild(prompt);
  const groups = [
    ["VIP", list.filter((e) => e.IsVIP)],
    ["Entrants", list.filter((e) => !e.IsVIP)],
  ];
  for (const [label, members] of groups) {
    const shown = members.filter((e) => !used.has(e.SteamID));
    if (!shown.length) {
      continue;
    }
    const group = document.createElement("optgroup");
    group.label = label;
    for (const e of shown) {
      const o = document.createElement("option");
      o.value = e.SteamID;
      o.textContent = e.Name || e.SteamID;
      group.appendChild(o);
    }
    select.appendChild(group);
  }
}

function refreshAll() {
  for (const select of document.querySelectorAll("select.autofill-entrant-select")) {
    fill(select);
  }
}

function addSelect(row) {
  if (row.querySelector("select.autofill-entrant-select")) {
    return;
  }
  const wrap = document.createElement("div");
  wrap.className = "form-group row autofill-entrant";
  const label = document.createElement("label");
  label.className = "col-sm-3 col-form-label";
  label.textContent = "AutoFill Entrant";
  const col = document.createElement("div");
  col.className = "col-sm-9";
  const select = document.createElement("select");
  select.className = "form-control form-control-sm autofill-entrant-select";
  col.appendChild(select);
  wrap.append(label, col);
  const first = field(row, "Name")?.closest(".form-group") ?? row.firstElementChild;
  first?.parentNode.insertBefore(wrap, first);
  fill(select);
}

function choose(select) {
  const e = (entrants() ?? []).find((x) => x.SteamID === select.value);
  const row = select.closest(".repeatable");
  if (!e || !row) {
    return;
  }
  for (const [name, value] of [["Name", e.Name], ["SteamID", e.SteamID], ["Team", e.Team]]) {
    const input = field(row, name);
    if (input) {
      input.value = value ?? "";
    }
  }
  refreshAll();
}

function bind() {
  document.addEventListener("change", (event) => {
    if (event.target.matches?.("select.autofill-entrant-select")) {
      choose(event.target);
    } else if (event.target.matches?.('[name="Entrant.SteamID"]')) {
      refreshAll();
    }
  });
  document.addEventListener("click", (event) => {
    if (event.target.closest?.(".delete-repeatable")) {
      // The row leaves after this handler; refresh once it is gone.
      setTimeout(refreshAll, 0);
    }
  });
}

export function init(root) {
  if (!entrants()) {
    return;
  }
  if (!bound) {
    bound = true;
    bind();
  }
  for (const row of entryRows(root)) {
    addSelect(row);
  }
  refreshAll();
}
