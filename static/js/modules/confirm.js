// Links, buttons and forms with data-confirm ask the browser to confirm first;
// the attribute holds the question.

function ask(event, el) {
  const question = el.getAttribute("data-confirm");
  if (question && !window.confirm(question)) {
    event.preventDefault();
    event.stopImmediatePropagation();
  }
}

let bound = false;

export function init() {
  if (bound) {
    return;
  }
  bound = true;
  // Delegated on the document, so rows added later are covered too.
  document.addEventListener(
    "click",
    (event) => {
      const el = event.target.closest("a[data-confirm], button[data-confirm], input[data-confirm]");
      if (el) {
        ask(event, el);
      }
    },
    true,
  );
  document.addEventListener(
    "submit",
    (event) => {
      if (event.target.matches("form[data-confirm]")) {
        ask(event, event.target);
      }
    },
    true,
  );
}
