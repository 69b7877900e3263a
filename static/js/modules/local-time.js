// Times rendered by the server carry their instant in data-time (UTC, RFC 3339);
// their text is rewritten in the browser's own time zone. "time-local" spans get
// the long form (Tuesday, March 5, 2024 2:07 PM (CET)), "time-local-kitchen" the
// hour and zone (2:07 PM (CET)); "timezone" spans show the zone's name. A local
// date and time input ("datetime-combo") posts the browser's zone with its
// reading, and shows a stored time in that zone.

function parts(date, options, timeZone) {
  const out = {};
  const fmt = new Intl.DateTimeFormat("en-US", { ...options, timeZone });
  for (const p of fmt.formatToParts(date)) {
    out[p.type] = p.value;
  }
  return out;
}

const clock = { hour: "numeric", minute: "2-digit", hour12: true, timeZoneName: "short" };

export function longForm(date, timeZone) {
  const p = parts(date, { weekday: "long", year: "numeric", month: "long", day: "numeric", ...clock }, timeZone);
  return `${p.weekday}, ${p.month} ${p.day}, ${p.year} ${p.hour}:${p.minute} ${p.dayPeriod} (${p.timeZoneName})`;
}

export function kitchenForm(date, timeZone) {
  const p = parts(date, clock, timeZone);
  return `${p.hour}:${p.minute} ${p.dayPeriod} (${p.timeZoneName})`;
}

export function browserTimeZone() {
  return Intl.DateTimeFormat().resolvedOptions().timeZone || "";
}

const pad = (n, width = 2) => String(n).padStart(width, "0");

function fillCombo(combo, zone) {
  for (const input of combo.querySelectorAll("input.datetime-combo-timezone")) {
    input.value = zone;
  }
  const span = combo.querySelector("span.time-local[data-time]");
  const date = span && new Date(span.dataset.time);
  if (!date || Number.isNaN(date.getTime())) {
    return;
  }
  const time = combo.querySelector('input[type="time"]');
  const day = combo.querySelector('input[type="date"]');
  if (time) {
    time.value = `${pad(date.getHours())}:${pad(date.getMinutes())}`;
  }
  if (day) {
    day.value = `${pad(date.getFullYear(), 4)}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
  }
}

export function init(root) {
  for (const el of root.querySelectorAll(".time-local[data-time], .time-local-kitchen[data-time]")) {
    const date = new Date(el.dataset.time);
    if (Number.isNaN(date.getTime())) {
      continue;
    }
    el.textContent = el.classList.contains("time-local-kitchen") ? kitchenForm(date) : longForm(date);
  }
  const zone = browserTimeZone();
  for (const el of root.querySelectorAll(".timezone")) {
    el.textContent = zone;
  }
  for (const combo of root.querySelectorAll(".datetime-combo")) {
    fillCombo(combo, zone);
  }
}
