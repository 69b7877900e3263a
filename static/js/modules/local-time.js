// Times rendered by the server carry their instant in data-time (UTC, RFC 3339);
// their text is rewritten in the browser's own time zone. "time-local" spans get
// the long form (Tuesday, March 5, 2024 2:07 PM (CET)), "time-local-kitchen" the
// hour and zone (2:07 PM (CET)); "timezone" spans show the zone's name.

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
}
