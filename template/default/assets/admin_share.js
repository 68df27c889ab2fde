// The share bar settings: saves the bar switch and the platforms as JSON to
// /api/admin/share and shows how many platforms are on.
(function () {
  "use strict";
  var form = document.querySelector("[data-tqa-share-form]");
  if (!form) return;
  var errorBox = form.querySelector("[data-tqa-share-error]");
  var count = form.querySelector("[data-tqa-share-count]");
  function showError(text) { errorBox.textContent = text || ""; errorBox.hidden = !text; }
  function toast(text, kind) {
    var host = document.querySelector("[data-tqa-toasts]");
    if (!host || !text) return;
    var t = document.createElement("div");
    t.className = "tqa-toast" + (kind ? " tqa-toast--" + kind : "");
    t.textContent = text;
    host.appendChild(t);
    setTimeout(function () { t.remove(); }, 4500);
  }
  form.addEventListener("submit", function (e) {
    e.preventDefault();
    var platforms = {};
    Array.prototype.forEach.call(form.querySelectorAll("input[name=platform]"), function (el) {
      platforms[el.value] = el.checked;
    });
    var body = { share_bar_enabled: form.elements.share_bar_enabled.checked, platforms: platforms };
    showError("");
    fetch("/api/admin/share", {
      method: "POST", credentials: "same-origin",
      headers: { "Content-Type": "application/json" }, body: JSON.stringify(body)
    }).then(function (res) {
      if (res.status === 401) { window.location.href = "/admin/login"; return new Promise(function () {}); }
      return res.json();
    }).then(function (r) {
      if (!r.success) { showError(r.message); return; }
      count.textContent = count.getAttribute("data-template").replace("%d", String(r.data.enabled_count));
      toast(r.message, "ok");
    }).catch(function () { showError(form.getAttribute("data-msg-network")); });
  });
})();
