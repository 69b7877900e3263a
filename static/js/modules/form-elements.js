// The browser side of the form elements: check boxes that always post a value,
// tabs, the two-handle range, the password show/hide button and optional text
// inputs. Repeatable lists are prepared here too, just before a form is posted.
import { prepareSubmit as prepareRepeatables } from "./repeatable.js";

let bound = false;

// Rows repeat the same names and the server takes one value per name and row,
// so every check box posts: "1" when ticked, else a hidden "0" in its place
// (the box itself is disabled so that it posts nothing).
function postCheckboxes(form) {
  for (const box of form.querySelectorAll('input[type="checkbox"][name]')) {
    if (box.disabled) {
      continue;
    }
    if (box.checked) {
      box.value = "1";
      continue;
    }
    const zero = document.createElement("input");
    zero.type = "hidden";
    zero.name = box.name;
    zero.value = "0";
    box.parentNode.insertBefore(zero, box);
    box.disabled = true;
  }
}

function own(block, el) {
  return el.closest(".tabs-dynamic") === block;
}

function showTab(link) {
  const block = link.closest(".tabs-dynamic");
  const key = link.getAttribute("aria-controls");
  for (const l of block.querySelectorAll(".nav-link[aria-controls]")) {
    if (own(block, l)) {
      const on = l === link;
      l.classList.toggle("active", on);
      l.setAttribute("aria-selected", on ? "true" : "false");
    }
  }
  for (const pane of block.querySelectorAll(".tab-pane[aria-labelledby]")) {
    if (own(block, pane)) {
      const on = pane.getAttribute("aria-labelledby") === key;
      pane.classList.toggle("active", on);
      pane.classList.toggle("show", on);
    }
  }
}

function rangeInputs(block) {
  return Array.from(block.querySelectorAll('.dual-range-input input[type="range"]')).slice(0, 2);
}

// Keeps the handles from crossing (the one moved stops at the other) and the
// two value labels current.
function syncRange(block, moved) {
  const [lo, hi] = rangeInputs(block);
  if (!lo || !hi) {
    return;
  }
  if (parseFloat(lo.value) > parseFloat(hi.value)) {
    if (moved === hi) {
      hi.value = lo.value;
    } else {
      lo.value = hi.value;
    }
  }
  const min = block.querySelector(".min-selected-val");
  const max = block.querySelector(".max-selected-val");
  if (min) {
    min.textContent = lo.value;
  }
  if (max) {
    max.textContent = hi.value;
  }
}

function togglePassword(button) {
  const group = button.closest(".input-group");
  const input = group?.querySelector("input");
  if (!input) {
    return;
  }
  const show = input.type === "password";
  input.type = show ? "text" : "password";
  const hidden = button.querySelector(".fa-eye-slash");
  const shown = button.querySelector(".fa-eye");
  if (hidden) {
    hidden.style.display = show ? "none" : "";
  }
  if (shown) {
    shown.style.display = show ? "" : "none";
  }
}

function syncOptional(group) {
  const box = group.querySelector('input[type="checkbox"]');
  const input = group.querySelector(".input-group-optional__input");
  if (box && input) {
    input.style.display = box.checked ? "" : "none";
  }
}

function bind() {
  document.addEventListener("submit", (event) => {
    // A submit cancelled by another handler (a refused confirmation) changes nothing.
    if (event.defaultPrevented || !(event.target instanceof HTMLFormElement)) {
      return;
    }
    prepareRepeatables(event.target);
    postCheckboxes(event.target);
    event.target.dataset.prepared = "1";
  });
  // A prepared form shown again from the back-forward cache has lost its template rows.
  window.addEventListener("pageshow", (event) => {
    if (event.persisted && document.querySelector("form[data-prepared]")) {
      window.location.reload();
    }
  });
  document.addEventListener("click", (event) => {
    const tab = event.target.closest(".tabs-dynamic .nav-link[aria-controls]");
    if (tab) {
      event.preventDefault();
      showTab(tab);
      return;
    }
    const password = event.target.closest(".show-hide-password");
    if (password) {
      event.preventDefault();
      togglePassword(password);
    }
  });
  document.addEventListener("input", (event) => {
    const block = event.target.closest?.(".dual-range");
    if (block) {
      syncRange(block, event.target);
    }
  });
  document.addEventListener("change", (event) => {
    const group = event.target.closest?.(".input-group-optional");
    if (group) {
      syncOptional(group);
    }
  });
}

export function init(root) {
  if (!bound) {
    bound = true;
    bind();
  }
  for (const block of root.querySelectorAll(".dual-range")) {
    syncRange(block, null);
  }
  for (const group of root.querySelectorAll(".input-group-optional")) {
    syncOptional(group);
  }
}
