// The preset editor's schedule: stored start times shown in the browser's own
// zone, the zone's name posted with them, and the fields shown only while
// scheduling is switched on.
let bound = false;

function pad(n) {
  return String(n).padStart(2, "0");
}

function fill(block) {
  const zone = Intl.DateTimeFormat().resolvedOptions().timeZone || "UTC";
  for (const input of block.querySelectorAll(".schedule-zone")) {
    input.value = zone;
  }
  for (const name of block.querySelectorAll(".schedule-zone-name")) {
    name.textContent = zone;
  }
  for (const date of block.querySelectorAll(".schedule-date[data-scheduled-time]")) {
    const stored = date.dataset.scheduledTime;
    if (!stored || date.value) {
      continue;
    }
    const t = new Date(stored);
    if (Number.isNaN(t.getTime())) {
      continue;
    }
    date.value = `${t.getFullYear()}-${pad(t.getMonth() + 1)}-${pad(t.getDate())}`;
    const time = date.parentNode.querySelector(".schedule-time");
    if (time) {
      time.value = `${pad(t.getHours())}:${pad(t.getMinutes())}`;
    }
  }
}

function toggle(box) {
  const fields = box.form?.querySelector(".preset-schedule-fields");
  if (fields) {
    fields.style.display = box.checked ? "" : "none";
  }
}

export function init(root) {
  if (!bound) {
    bound = true;
    document.addEventListener("change", (event) => {
      if (event.target.matches?.("#PresetScheduleEnabled")) {
        toggle(event.target);
      }
    });
  }
  for (const block of root.querySelectorAll?.(".preset-schedule-fields") ?? []) {
    fill(block);
  }
}
