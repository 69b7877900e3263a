// The calendar page's widget: three days, a week or the month as a list, its
// events read from the element's data-calendar address for the range shown.
import { Calendar } from "@fullcalendar/core";
import timeGridPlugin from "@fullcalendar/timegrid";
import listPlugin from "@fullcalendar/list";

// In the order of the manager option's values.
const views = ["timeGridThreeDay", "timeGridWeek", "listMonth"];

export function init(root) {
  for (const el of root.querySelectorAll("[data-calendar]")) {
    if (el.dataset.calendarReady) continue;
    el.dataset.calendarReady = "true";
    const calendar = new Calendar(el, {
      plugins: [timeGridPlugin, listPlugin],
      initialView: views[Number(el.dataset.defaultView)] || views[0],
      views: { timeGridThreeDay: { type: "timeGrid", duration: { days: 3 }, buttonText: "3 day" } },
      headerToolbar: { left: "prev,next today", center: "title", right: views.join(",") },
      buttonText: { today: "today", week: "week", list: "list" },
      events: el.dataset.calendar,
      nowIndicator: true,
      eventTimeFormat: { hour: "2-digit", minute: "2-digit", hour12: false },
      height: "auto",
      eventDidMount(info) {
        const description = info.event.extendedProps.description;
        if (!description) return;
        // Written as text: a description is never markup.
        const line = document.createElement("div");
        line.className = "calendar-event-description small";
        line.textContent = description;
        (info.el.querySelector(".fc-event-title, .fc-list-event-title") || info.el).appendChild(line);
      },
    });
    calendar.render();
  }
}
