// The championship pages: the description's rich-text editor (its images are
// uploaded to the server and inserted by address), and events re-ordered by
// dragging their cards.
import jQuery from "jquery";
import "summernote/dist/summernote-bs4.js";
import Sortable from "sortablejs";

function uploadImage(editor, file) {
  const form = new FormData();
  form.append("image", file);
  fetch("/api/summernote/image-upload", { method: "POST", body: form, credentials: "same-origin" })
    .then((res) => (res.ok ? res.text() : Promise.reject(new Error(String(res.status)))))
    .then((url) => editor.summernote("insertImage", url))
    // A failed upload inserts nothing.
    .catch(() => {});
}

function initEditors(root) {
  for (const area of root.querySelectorAll("textarea.summernote")) {
    if (area.dataset.summernoteBound) {
      continue;
    }
    area.dataset.summernoteBound = "1";
    const editor = jQuery(area);
    editor.summernote({
      placeholder: "You can use this editor to add a description to your Championship.",
      tabsize: 2,
      height: 400,
      callbacks: {
        onImageUpload(files) {
          for (const file of files) {
            uploadImage(editor, file);
          }
        },
        // Keeps the posted field in step with what the editor shows.
        onChange(contents) {
          area.value = contents;
        },
      },
    });
  }
}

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
  initEditors(root);
  initEventOrder(root);
}
