// Repeatable lists of rows: each ".repeatables" block holds a hidden template
// row, the rows in ".repeatable-wrapper", the row count the server reads and an
// add button. Rows are added by cloning the template, removed by their delete
// link; before the form is posted the template rows are dropped and every list
// records where its rows start among the rows posted under the same key.

const FIELDS = "input, select, textarea";

let bound = false;
let lastId = 0;

function child(block, cls) {
  return Array.from(block.children).find((c) => c.classList.contains(cls));
}

function rowsOf(block) {
  const wrapper = child(block, "repeatable-wrapper");
  return wrapper ? Array.from(wrapper.children).filter((c) => c.classList.contains("repeatable")) : [];
}

function limitOf(block) {
  const limit = parseInt(block.dataset.repeatableLimit, 10);
  return limit > 0 ? limit : 0;
}

function buttonOf(block) {
  return Array.from(block.querySelectorAll(".add-repeatable")).find((b) => b.closest(".repeatables") === block);
}

function update(block) {
  const rows = rowsOf(block).length;
  const count = child(block, "repeatable-count");
  if (count) {
    count.value = String(rows);
  }
  const button = buttonOf(block);
  const limit = limitOf(block);
  if (button && limit) {
    button.disabled = rows >= limit;
  }
}

function freshId() {
  let id;
  do {
    lastId += 1;
    id = `repeatable-field-${lastId}`;
  } while (document.getElementById(id));
  return id;
}

// Rows are rendered without ids (they repeat); each row's controls get ids of
// their own and each label points at the control of its form row.
function giveIds(row) {
  for (const label of row.querySelectorAll("label")) {
    const group = label.parentElement;
    const control = group && Array.from(group.querySelectorAll(FIELDS)).find((c) => c.type !== "hidden");
    if (!control) {
      continue;
    }
    if (!control.id) {
      control.id = freshId();
    }
    label.htmlFor = control.id;
  }
}

// Template controls are disabled, so that the browser neither checks nor posts them.
function disableTemplate(block) {
  const template = child(block, "repeatable-template");
  if (!template) {
    return;
  }
  for (const c of template.querySelectorAll(FIELDS)) {
    if (!c.disabled) {
      c.disabled = true;
      c.dataset.repeatableDisabled = "1";
    }
  }
}

function enable(row) {
  for (const c of row.querySelectorAll("[data-repeatable-disabled]")) {
    c.disabled = false;
    delete c.dataset.repeatableDisabled;
  }
}

function copyValues(from, to) {
  const src = Array.from(from.querySelectorAll(FIELDS));
  const dst = Array.from(to.querySelectorAll(FIELDS));
  dst.forEach((d, i) => {
    const s = src[i];
    if (!s || s.tagName !== d.tagName || s.type !== d.type) {
      return;
    }
    if (d.type === "checkbox" || d.type === "radio") {
      d.checked = s.checked;
    } else if (d.tagName === "SELECT") {
      Array.from(d.options).forEach((o, j) => {
        o.selected = Boolean(s.options[j]?.selected);
      });
    } else {
      d.value = s.value;
    }
  });
}

function addRows(block, button) {
  const template = child(block, "repeatable-template");
  const wrapper = child(block, "repeatable-wrapper");
  if (!template || !wrapper) {
    return;
  }
  const num = Array.from(block.querySelectorAll(".num-repeatables")).find((n) => n.closest(".repeatables") === block);
  let n = num ? parseInt(num.value, 10) : 1;
  if (!Number.isFinite(n) || n < 0) {
    n = 0;
  }
  const limit = limitOf(block);
  for (let i = 0; i < n; i++) {
    const rows = rowsOf(block);
    if (limit && rows.length >= limit) {
      break;
    }
    const row = template.cloneNode(true);
    row.classList.remove("repeatable-template");
    enable(row);
    if (button.classList.contains("copy-details") && rows.length) {
      copyValues(rows[rows.length - 1], row);
    }
    wrapper.appendChild(row);
    giveIds(row);
    window.gridwarden?.init(row);
  }
  update(block);
}

function toggleCollapse(toggle) {
  const row = toggle.closest(".repeatable");
  const body = row && Array.from(row.children).find((c) => c.classList.contains("repeatable-collapse"));
  if (!body) {
    return;
  }
  const open = body.classList.toggle("show");
  const [expand, shrink] = toggle.querySelectorAll("i");
  if (expand && shrink) {
    expand.style.display = open ? "none" : "";
    shrink.style.display = open ? "" : "none";
  }
}

// Called for a form that is about to be posted.
export function prepareSubmit(form) {
  for (const template of form.querySelectorAll(".repeatable-template")) {
    template.remove();
  }
  const seen = new Map();
  for (const block of form.querySelectorAll(".repeatables[data-repeatable-key]")) {
    const key = block.dataset.repeatableKey;
    const offset = seen.get(key) || 0;
    const input = child(block, "repeatable-offset");
    if (input) {
      input.value = String(offset);
    }
    update(block);
    seen.set(key, offset + rowsOf(block).length);
  }
}

function bind() {
  document.addEventListener("click", (event) => {
    const add = event.target.closest(".add-repeatable");
    if (add) {
      event.preventDefault();
      const block = add.closest(".repeatables");
      if (block) {
        addRows(block, add);
      }
      return;
    }
    const del = event.target.closest(".delete-repeatable");
    if (del) {
      event.preventDefault();
      const row = del.closest(".repeatable");
      const block = row?.closest(".repeatables");
      if (row && block && !row.classList.contains("repeatable-template")) {
        row.remove();
        update(block);
      }
      return;
    }
    const toggle = event.target.closest(".repeatable-collapse-toggle");
    if (toggle) {
      event.preventDefault();
      toggleCollapse(toggle);
    }
  });
}

export function init(root) {
  if (!bound) {
    bound = true;
    bind();
  }
  for (const block of root.querySelectorAll(".repeatables")) {
    disableTemplate(block);
    for (const row of rowsOf(block)) {
      giveIds(row);
    }
    update(block);
  }
}
