// The championship pages: events re-ordered by dragging their cards.
import Sortable from "sortablejs";

function initEventOrder(root) {
  const list = root.querySelector("#championship-events.championship-events-sortable");
  if (!list || list.dataset.sortableBound || !window.canMoveChampionshipEvents) {
    return;
  }
  list.dataset.sortableBound = "1";
  Sortable.create(list, {
    draggable: ".championship-event",
    handle: ".card-header",
    animation: 150,
    onEnd() {
      const order = Array.from(list.querySelectorAll(".championship-event")).map((e) => e.dataset.eventId);
      fetch(`/championship/${window.championshipID}/reorder-events`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(order),
        credentials: "same-origin",
      });
    },
  });
}

export function init(root) {
  initEventOrder(root);
}
