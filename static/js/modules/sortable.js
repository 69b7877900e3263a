// Rows of a sortable repeatable list can be dragged: cards by their header,
// inline rows as a whole.
import Sortable from "sortablejs";

export function init(root) {
  for (const list of root.querySelectorAll(".repeatable-sortable")) {
    if (list.dataset.sortableBound) {
      continue;
    }
    list.dataset.sortableBound = "1";
    const inline = Boolean(list.closest(".repeatables--inline"));
    Sortable.create(list, {
      handle: inline ? undefined : ".card-header",
      draggable: ".repeatable",
      animation: 150,
    });
  }
}
