// The audit log page: the day's entries shown a page at a time (the table
// holds them all, so the page still works without this script).
(function () {
  "use strict";
  var table = document.querySelector("[data-tqa-log-table]");
  var pager = document.querySelector("[data-tqa-log-pager]");
  if (!table || !pager) return;
  var rows = Array.prototype.slice.call(table.querySelectorAll("[data-tqa-log-row]"));
  var size = parseInt(table.getAttribute("data-page-size"), 10) || 50;
  var pages = Math.max(1, Math.ceil(rows.length / size));
  if (pages < 2) return;
  var prev = pager.querySelector("[data-tqa-log-prev]");
  var next = pager.querySelector("[data-tqa-log-next]");
  var label = pager.querySelector("[data-tqa-log-page]");
  var text = pager.getAttribute("data-msg-page") || "{page} / {pages}";
  var current = 0;
  function show(page) {
    current = Math.min(Math.max(page, 0), pages - 1);
    rows.forEach(function (row, i) {
      row.hidden = Math.floor(i / size) !== current;
    });
    label.textContent = text.replace("{page}", String(current + 1)).replace("{pages}", String(pages));
    var focused = document.activeElement;
    prev.disabled = current === 0;
    next.disabled = current === pages - 1;
    // Keep the keyboard focus in the pager when its button turns off.
    if (focused === prev && prev.disabled) next.focus();
    if (focused === next && next.disabled) prev.focus();
  }
  prev.addEventListener("click", function () { show(current - 1); table.scrollIntoView({ block: "nearest" }); });
  next.addEventListener("click", function () { show(current + 1); table.scrollIntoView({ block: "nearest" }); });
  pager.hidden = false;
  show(0);
})();
