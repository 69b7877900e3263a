// The leaderboard's filter form is a GET, so filters make shareable links; the
// save button alone posts it. "Apply Filters" on a set not saved yet leaves its
// name and description out of the link.

export function init(root) {
  for (const form of root.querySelectorAll("form#leaderboard-filters")) {
    if (form.dataset.leaderboardBound) {
      continue;
    }
    form.dataset.leaderboardBound = "1";
    form.addEventListener("submit", (event) => {
      const save = event.submitter && event.submitter.id === "leaderboard-save";
      form.method = save ? "post" : "get";
      const saved = form.querySelector("#leaderboard-filter-id");
      for (const name of ["leaderboard-name", "leaderboard-description"]) {
        const field = form.elements.namedItem(name);
        if (field) {
          field.disabled = !save && !saved;
        }
      }
    });
    // A page restored by the back button must not keep them switched off.
    window.addEventListener("pageshow", () => {
      for (const field of form.querySelectorAll("[name^=leaderboard-]")) {
        field.disabled = false;
      }
    });
  }
}
