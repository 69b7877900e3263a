// Rich-text editors over every textarea with the class "summernote" (the
// championship and leaderboard descriptions). Images dropped or picked in an
// editor are uploaded to the server and inserted by the address it answers.
import jQuery from "jquery";
import "summernote/dist/summernote-bs4.js";

const DEFAULT_PLACEHOLDER = "You can use this editor to add a description to your Championship.";

function uploadImage(editor, file) {
  const form = new FormData();
  form.append("image", file);
  fetch("/api/summernote/image-upload", { method: "POST", body: form, credentials: "same-origin" })
    .then((res) => (res.ok ? res.text() : Promise.reject(new Error(String(res.status)))))
    .then((url) => editor.summernote("insertImage", url))
    // A failed upload inserts nothing.
    .catch(() => {});
}

export function init(root) {
  for (const area of root.querySelectorAll("textarea.summernote")) {
    if (area.dataset.summernoteBound) {
      continue;
    }
    area.dataset.summernoteBound = "1";
    const editor = jQuery(area);
    editor.summernote({
      placeholder: area.getAttribute("placeholder") || DEFAULT_PLACEHOLDER,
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
