// Tables marked "table-sortable" sort their body rows by a column when its
// heading is clicked; a second click reverses the order. Columns whose heading
// has data-sort-type="number" compare as numbers.
function cellValue(row, index) {
  const cell = row.cells[index];
  return cell ? (cell.dataset.sortValue ?? cell.textContent.trim()) : "";
}

function sortBy(table, th, index) {
  const numeric = th.dataset.sortType === "number";
  const ascending = th.getAttribute("aria-sort") !== "ascending";
  const body = table.tBodies[0];
  const rows = Array.from(body.rows);
  const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });
  rows.sort((a, b) => {
    const x = cellValue(a, index);
    const y = cellValue(b, index);
    const order = numeric ? (parseFloat(x) || 0) - (parseFloat(y) || 0) : collator.compare(x, y);
    return ascending ? order : -order;
  });
  for (const other of th.parentElement.children) {
    other.removeAttribute("aria-sort");
  }
  th.setAttribute("aria-sort", ascending ? "ascending" : "descending");
  body.append(...rows);
}

export function init(root) {
  for (const table of root.querySelectorAll("table.table-sortable")) {
    if (table.dataset.sortBound || !table.tHead || !table.tBodies[0]) {
      continue;
    }
    table.dataset.sortBound = "1";
    const headings = Array.from(table.tHead.rows[0].cells);
    headings.forEach((th, index) => {
      th.style.cursor = "pointer";
      th.addEventListener("click", () => sortBy(table, th, index));
    });
  }
}
