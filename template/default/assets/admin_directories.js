// The directories and directory statistics pages of the console: the edit
// dialog of a directory's display settings, the purge of a missing
// directory, and the rescan of the directory statistics.
(function () {
  "use strict";

  function $(sel, el) { return (el || document).querySelector(sel); }
  function $all(sel, el) { return Array.prototype.slice.call((el || document).querySelectorAll(sel)); }

  function send(method, url, body) {
    var opts = { method: method, credentials: "same-origin", headers: {} };
    if (body !== undefined) {
      opts.headers["Content-Type"] = "application/json";
      opts.body = JSON.stringify(body);
    }
    return fetch(url, opts).then(function (res) {
      if (res.status === 401) {
        window.location.href = "/admin/login";
        return new Promise(function () {});
      }
      return res.json().catch(function () { return { success: false, message: res.statusText }; });
    });
  }

  function toast(text, kind) {
    var box = $("[data-tqa-toasts]");
    if (!box || !text) return;
    var t = document.createElement("div");
    t.className = "tqa-toast" + (kind ? " tqa-toast--" + kind : "");
    t.textContent = text;
    box.appendChild(t);
    setTimeout(function () { t.remove(); }, 4500);
  }

  // ---- Directories ----
  var page = $("[data-tqa-directories]");
  var dialog = $("#tqa-dir-dialog");
  var form = $("[data-tqa-dir-form]");
  if (page && dialog && form) {
    var network = page.getAttribute("data-msg-network");
    var errorBox = $("[data-tqa-form-error]", form);
    $all("[data-tqa-dir-edit]").forEach(function (btn) {
      btn.addEventListener("click", function () {
        var slug = btn.getAttribute("data-tqa-dir-edit");
        form.elements.slug.value = slug;
        form.elements.alias.value = btn.getAttribute("data-alias") || slug;
        form.elements.icon.value = btn.getAttribute("data-icon") || "";
        form.elements.icon_color.value = btn.getAttribute("data-icon-color") || "";
        form.elements.order.value = btn.getAttribute("data-order") || "100";
        form.elements.visible.checked = btn.getAttribute("data-visible") === "1";
        $("[data-tqa-dir-slug]", form).textContent = slug;
        errorBox.hidden = true;
        if (typeof dialog.showModal === "function") dialog.showModal(); else dialog.setAttribute("open", "");
        form.elements.alias.focus();
      });
    });
    form.addEventListener("submit", function (e) {
      e.preventDefault();
      var body = {
        slug: form.elements.slug.value,
        alias: form.elements.alias.value,
        icon: form.elements.icon.value,
        icon_color: form.elements.icon_color.value,
        order: parseInt(form.elements.order.value, 10) || 0,
        visible: form.elements.visible.checked
      };
      send("POST", "/api/admin/directories", body).then(function (r) {
        if (r && r.success) {
          dialog.close();
          toast(r.message, "ok");
          setTimeout(function () { window.location.reload(); }, 400);
        } else {
          errorBox.textContent = (r && r.message) || network;
          errorBox.hidden = false;
        }
      }, function () {
        errorBox.textContent = network;
        errorBox.hidden = false;
      });
    });
    $all("[data-tqa-dir-purge]").forEach(function (btn) {
      btn.addEventListener("click", function () {
        var slug = btn.getAttribute("data-tqa-dir-purge");
        var question = (page.getAttribute("data-msg-confirm-purge") || "").replace("{slug}", slug);
        if (!window.confirm(question)) return;
        btn.disabled = true;
        send("POST", "/api/admin/directories", { action: "purge", slug: slug }).then(function (r) {
          if (r && r.success) {
            toast(r.message, "ok");
            setTimeout(function () { window.location.reload(); }, 400);
          } else {
            btn.disabled = false;
            toast((r && r.message) || network, "error");
          }
        }, function () {
          btn.disabled = false;
          toast(network, "error");
        });
      });
    });
  }

  // ---- Directory statistics ----
  var refresh = $("[data-tqa-dir-stats-refresh]");
  if (refresh) {
    refresh.addEventListener("click", function () {
      refresh.disabled = true;
      refresh.setAttribute("aria-busy", "true");
      send("POST", "/api/admin/dir-stats").then(function (r) {
        if (r && r.success) {
          toast(refresh.getAttribute("data-msg-done"), "ok");
          setTimeout(function () { window.location.reload(); }, 400);
        } else {
          refresh.disabled = false;
          refresh.removeAttribute("aria-busy");
          toast((r && r.message) || refresh.getAttribute("data-msg-network"), "error");
        }
      }, function () {
        refresh.disabled = false;
        refresh.removeAttribute("aria-busy");
        toast(refresh.getAttribute("data-msg-network"), "error");
      });
    });
  }
})();
