// Bootstrap tooltips for every element that asks for one.
import jQuery from "jquery";

export function init(root) {
  jQuery(root).find('[data-toggle="tooltip"]').tooltip();
}
