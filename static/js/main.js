// The one script bundle of every page (js/gridwarden.js). Each module under
// modules/ exports init(root); they run once the document is parsed, in the
// order listed, and again on markup inserted later through window.gridwarden.init.
import jQuery from "jquery";
import "bootstrap";

import * as tooltips from "./modules/tooltips.js";
import * as localTime from "./modules/local-time.js";
import * as confirmations from "./modules/confirm.js";
import * as cookieBanner from "./modules/cookie-banner.js";
import * as changelogPopup from "./modules/changelog-popup.js";
import * as monitoring from "./modules/monitoring.js";
import * as sortable from "./modules/sortable.js";
import * as tableSort from "./modules/table-sort.js";
import * as repeatable from "./modules/repeatable.js";
import * as formElements from "./modules/form-elements.js";
import * as logStream from "./modules/log-stream.js";
import * as raceForm from "./modules/race-form.js";
import * as autofillEntrants from "./modules/autofill-entrants.js";
import * as presetSchedule from "./modules/preset-schedule.js";
import * as calendar from "./modules/calendar.js";
import * as leaderboard from "./modules/leaderboard.js";
import * as richTextEditor from "./modules/rich-text-editor.js";
import * as championship from "./modules/championship.js";

// Inline page scripts use jQuery and Bootstrap's plugins through the globals.
window.jQuery = window.$ = jQuery;

const modules = [
  localTime,
  tooltips,
  confirmations,
  cookieBanner,
  changelogPopup,
  monitoring,
  sortable,
  tableSort,
  repeatable,
  formElements,
  logStream,
  raceForm,
  autofillEntrants,
  presetSchedule,
  calendar,
  leaderboard,
  richTextEditor,
  championship,
];

function init(root) {
  for (const m of modules) {
    try {
      m.init(root);
    } catch (err) {
      // One broken feature must not take the rest of the page with it.
      console.error(err);
    }
  }
}

window.gridwarden = { init, monitoring: monitoring.config };

if (document.readyState === "loading") {
  document.addEventListener("DOMContentLoaded", () => init(document));
} else {
  init(document);
}
