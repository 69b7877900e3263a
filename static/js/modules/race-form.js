// The game's event and quick-race forms: session tabs marked while enabled, the
// track and layout selects filtered by game type and track, the layout's pit
// slots shown, and cars outside the performance range hidden.
const GAME = "Assetto Corsa EVO";
const RACE_WEEKEND = "GameModeType_RACE_WEEKEND";
const PRACTICE = "GameModeType_PRACTICE";
const SESSIONS = ["Practice", "Qualify", "WarmUp", "Race"];

let bound = false;

function forms(root) {
  if (document.body?.dataset.game !== GAME) {
    return [];
  }
  const found = Array.from(root.querySelectorAll?.("form.preset-form") ?? []);
  if (root instanceof HTMLFormElement && root.matches(".preset-form")) {
    found.push(root);
  }
  return found;
}

function gameType(form) {
  return form.querySelector(".GameTypeSelector")?.value || RACE_WEEKEND;
}

function enabler(form, session) {
  return form.querySelector(`input[type="checkbox"].${session}SessionEnabler`);
}

function tabLink(form, session) {
  return form.querySelector(`.tabs-dynamic .nav-link.${session}-tab`);
}

function markTabs(form) {
  for (const s of SESSIONS) {
    const box = enabler(form, s);
    const link = tabLink(form, s);
    if (box && link) {
      link.classList.toggle("text-success", box.checked);
    }
  }
}

// The first enabled option is chosen when the chosen one was just disabled.
function filter(select, keep) {
  if (!select) {
    return;
  }
  let first = null;
  for (const o of select.options) {
    o.disabled = !keep(o);
    if (!o.disabled && !first) {
      first = o;
    }
  }
  const chosen = select.selectedOptions[0];
  if ((!chosen || chosen.disabled) && first) {
    first.selected = true;
  }
}

function showPitSlots(form) {
  const layout = form.querySelector(".TrackLayoutSelector");
  if (!layout) {
    return;
  }
  let row = form.querySelector(".pit-slots");
  if (!row) {
    row = document.createElement("div");
    row.className = "form-group row pit-slots";
    row.innerHTML = '<label class="col-sm-3 col-form-label">Pit Slots</label><div class="col-sm-9"><p class="form-control-plaintext pit-slots-value"></p></div>';
    const holder = layout.closest(".form-group") ?? layout.parentNode;
    holder.parentNode.insertBefore(row, holder.nextSibling);
  }
  row.querySelector(".pit-slots-value").textContent = layout.selectedOptions[0]?.dataset.maxPitSlots ?? "";
}

function onLayout(form) {
  showPitSlots(form);
}

function onTrack(form) {
  const track = form.querySelector(".TrackSelector");
  filter(form.querySelector(".TrackLayoutSelector"), (o) => !track || o.dataset.track === track.value);
  onLayout(form);
}

function showSessions(form, type) {
  for (const s of SESSIONS) {
    const link = tabLink(form, s);
    const item = link?.closest(".nav-item");
    if (item) {
      item.style.display = type === PRACTICE && s !== "Practice" ? "none" : "";
    }
  }
  if (type === PRACTICE) {
    for (const s of SESSIONS) {
      const box = enabler(form, s);
      if (box) {
        box.checked = s === "Practice";
      }
    }
    const practice = tabLink(form, "Practice");
    if (practice && !practice.classList.contains("active")) {
      practice.click();
    }
  }
  markTabs(form);
}

function onGameType(form, changed) {
  const type = gameType(form);
  filter(form.querySelector(".TrackSelector"), (o) => o.dataset.gameType === type);
  if (changed || type === PRACTICE) {
    showSessions(form, type);
  }
  onTrack(form);
}

function onRange(form) {
  const block = form.querySelector(".PerformanceIndicator, .dual-range");
  const inputs = block ? block.querySelectorAll('input[type="range"]') : [];
  const cars = form.querySelector(".CarSelector");
  if (inputs.length < 2 || !cars) {
    return;
  }
  const lo = parseFloat(inputs[0].value);
  const hi = parseFloat(inputs[1].value);
  for (const o of cars.options) {
    const pi = parseFloat(o.dataset.performanceIndicator);
    const out = !o.selected && Number.isFinite(pi) && (pi < lo || pi > hi);
    o.disabled = out;
    o.hidden = out;
  }
}

function bind() {
  document.addEventListener("change", (event) => {
    const form = event.target.closest?.("form.preset-form");
    if (!form || document.body.dataset.game !== GAME) {
      return;
    }
    const t = event.target;
    if (t.matches(".GameTypeSelector")) {
      onGameType(form, true);
    } else if (t.matches(".TrackSelector")) {
      onTrack(form);
    } else if (t.matches(".TrackLayoutSelector")) {
      onLayout(form);
    } else if (t.matches('input[type="checkbox"]')) {
      markTabs(form);
    } else if (t.matches(".CarSelector")) {
      onRange(form);
    }
  });
  document.addEventListener("input", (event) => {
    const form = event.target.closest?.("form.preset-form");
    if (form && event.target.matches('.dual-range input[type="range"]')) {
      onRange(form);
    }
  });
}

export function init(root) {
  if (!bound) {
    bound = true;
    bind();
  }
  for (const form of forms(root)) {
    onGameType(form, false);
    markTabs(form);
    onRange(form);
  }
}
