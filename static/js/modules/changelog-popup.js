// The upgrade pop-up (#changelog-modal, rendered only while the account has not
// seen this version): shown at once; opening it records the version as seen.
import jQuery from "jquery";

export const dismissURL = "/account/dismiss-changelog";

export function init(root) {
  const modal = root.querySelector ? root.querySelector("#changelog-modal") : null;
  if (!modal || modal.dataset.shown) {
    return;
  }
  modal.dataset.shown = "1";
  jQuery(modal).one("shown.bs.modal", () => {
    fetch(dismissURL, { method: "POST", credentials: "same-origin" }).catch(() => {});
  });
  jQuery(modal).modal("show");
}
