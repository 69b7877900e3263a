// Rows of a sortable repeatable list can be dragged by their card header.
import Sortable from "sortablejs";

export function init(root) {
  for (const list of root.querySelectorAll(".repeatable-sortable")) {
    if (list.dataset.sortableBound) {
      continue;
    }
    list.dataset.sortableBound = "1";
    Sortable.create(list, { handle: ".card-header", draggable: ".card", animation: 150 });
  }
}
