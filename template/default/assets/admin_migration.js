// The database migration page: runs the remaining steps one after the other
// through the migrate API (after a connect, or when "Run this step" is
// pressed), moving the progress bar and the step list as each one ends, and
// stops at the first failure with its message. Without this script the same
// forms post to the page and it shows one step at a time.
(function () {
  "use strict";
  var box = document.querySelector("[data-tqm]");
  if (!box) return;

  function $(sel, el) { return (el || document).querySelector(sel); }
  function $all(sel, el) { return Array.prototype.slice.call((el || document).querySelectorAll(sel)); }
  var base = "/admin/database-migrate";

  function toast(text, kind) {
    var list = $("[data-tqa-toasts]");
    if (!list || !text) return;
    var t = document.createElement("div");
    t.className = "tqa-toast" + (kind ? " tqa-toast--" + kind : "");
    t.textContent = text;
    list.appendChild(t);
    setTimeout(function () { t.remove(); }, 4500);
  }
  if (/(?:^|[?&])switched=1(?:&|$)/.test(window.location.search)) {
    toast(box.getAttribute("data-msg-switched"), "ok");
  }

  function showError(text) {
    var e = $("[data-tqm-error]", box);
    if (!e) return;
    e.textContent = text || "";
    e.hidden = !text;
  }

  function paint(d) {
    var pct = Math.max(0, Math.min(100, Number(d.step_percent) || 0));
    $("[data-tqm-fill]", box).style.width = pct + "%";
    $("[data-tqm-bar]", box).setAttribute("aria-valuenow", String(pct));
    var text = $("[data-tqm-text]", box);
    if (text) text.textContent = pct + "% · " + (d.message || "");
    var badge = $("[data-tqm-step-badge]", box);
    if (badge && d.step_label) badge.textContent = d.step_index + " / " + d.step_total + " · " + d.step_label;
    (d.steps || []).forEach(function (s) {
      var li = $('[data-tqm-step="' + s.id + '"]', box);
      if (!li) return;
      li.classList.toggle("tqm-step--done", !!s.done);
      li.classList.toggle("tqm-step--active", !!s.active);
      li.classList.remove("tqm-step--running");
      if (s.done) {
        $(".tqm-step__mark", li).innerHTML = '<i class="bx bx-check"></i>';
      }
    });
  }

  function markRunning(step) {
    $all("[data-tqm-step]", box).forEach(function (li) {
      var on = li.getAttribute("data-tqm-step") === step;
      li.classList.toggle("tqm-step--running", on);
      li.classList.toggle("tqm-step--active", on);
      if (on) {
        li.classList.remove("tqm-step--failed");
        $("[data-tqm-state]", li).textContent = box.getAttribute("data-msg-running");
      }
    });
  }

  function markFailed(step) {
    var li = $('[data-tqm-step="' + step + '"]', box);
    if (!li) return;
    li.classList.remove("tqm-step--running");
    li.classList.add("tqm-step--failed");
    $("[data-tqm-state]", li).textContent = box.getAttribute("data-msg-failed");
  }

  function setBusy(busy) {
    $all("button", box).forEach(function (b) { b.disabled = busy; });
  }

  function runFrom(step) {
    showError("");
    setBusy(true);
    markRunning(step);
    var body = "action=run&step=" + encodeURIComponent(step);
    fetch("/api/admin/database/migrate", {
      method: "POST",
      credentials: "same-origin",
      headers: { "Content-Type": "application/x-www-form-urlencoded" },
      body: body
    }).then(function (res) {
      if (res.status === 401) {
        window.location.href = "/admin/login";
        return new Promise(function () {});
      }
      return res.json().catch(function () { return { success: false, message: res.statusText }; });
    }).then(function (r) {
      if (!r || !r.success) {
        markFailed(step);
        showError((r && r.message) || box.getAttribute("data-msg-network"));
        setBusy(false);
        return;
      }
      var d = r.data;
      paint(d);
      if (d.done) {
        window.location.href = base + "?step=finalize&done=1";
        return;
      }
      history.replaceState(null, "", base + "?step=" + encodeURIComponent(d.step));
      runFrom(d.step);
    }).catch(function () {
      markFailed(step);
      showError(box.getAttribute("data-msg-network"));
      setBusy(false);
    });
  }

  var form = $("[data-tqm-run-form]", box);
  if (form) {
    form.addEventListener("submit", function (e) {
      e.preventDefault();
      runFrom(form.elements.step.value);
    });
  }
  if (box.getAttribute("data-ajax-run") === "1") runFrom(box.getAttribute("data-step"));
})();
