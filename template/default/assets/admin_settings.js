// The site settings page: saves the whole form as JSON to /api/admin/settings,
// uploads the logo image and the site icon, resets the icon, and unlinks the
// OAuth2 identity.
(function () {
  "use strict";

  function $(sel, el) { return (el || document).querySelector(sel); }
  function toast(text, kind) {
    var box = $("[data-tqa-toasts]");
    if (!box || !text) return;
    var t = document.createElement("div");
    t.className = "tqa-toast" + (kind ? " tqa-toast--" + kind : "");
    t.textContent = text;
    box.appendChild(t);
    setTimeout(function () { t.remove(); }, 4500);
  }
  function showError(el, text) {
    if (!el) return;
    el.textContent = text || "";
    el.hidden = !text;
  }
  function send(method, url, body) {
    var opts = { method: method, credentials: "same-origin", headers: {} };
    if (body instanceof FormData) {
      opts.body = body;
    } else if (body !== undefined) {
      opts.body = JSON.stringify(body);
      opts.headers["Content-Type"] = "application/json";
    }
    return fetch(url, opts).then(function (res) {
      if (res.status === 401) {
        window.location.href = "/admin/login";
        return new Promise(function () {});
      }
      return res.json().catch(function () { return { success: false, message: res.statusText }; });
    });
  }

  var form = $("[data-tqa-settings-form]");
  if (form) {
    var errorBox = $("[data-tqa-settings-error]", form);
    var textBox = $("[data-tqa-logo-text]", form);
    var imageBox = $("[data-tqa-logo-image]", form);
    var logoURL = $("[data-tqa-logo-url]", form);
    var preview = $("[data-tqa-logo-preview]", form);
    var logoType = function () {
      var r = form.querySelector("input[name=logo_type]:checked");
      return r ? r.value : "text";
    };
    Array.prototype.forEach.call(form.querySelectorAll("input[name=logo_type]"), function (r) {
      r.addEventListener("change", function () {
        textBox.hidden = logoType() === "image";
        imageBox.hidden = logoType() !== "image";
      });
    });

    $("[data-tqa-logo-file]", form).addEventListener("change", function (e) {
      var file = e.target.files && e.target.files[0];
      if (!file) return;
      var data = new FormData();
      data.append("logo", file);
      showError(errorBox, "");
      send("POST", "/api/admin/logo-upload", data).then(function (r) {
        if (!r.success) { showError(errorBox, r.message); return; }
        logoURL.value = r.data.url;
        preview.src = r.data.url + "?t=" + Date.now();
        preview.hidden = false;
        toast(form.getAttribute("data-msg-logo"), "ok");
      }).catch(function () { showError(errorBox, form.getAttribute("data-msg-network")); });
    });

    form.addEventListener("submit", function (e) {
      e.preventDefault();
      var el = form.elements;
      var num = function (name) { return parseInt(el[name].value, 10) || 0; };
      var body = {
        name: el.name.value,
        logo_type: logoType(),
        logo: logoType() === "image" ? logoURL.value : el.logo_text.value,
        logo_icon: el.logo_icon.value,
        logo_icon_color: el.logo_icon_color.value,
        logo_icon_shape: el.logo_icon_shape.value,
        logo_icon_size: num("logo_icon_size"),
        logo_font_size: num("logo_font_size"),
        logo_text_color: el.logo_text_color.value,
        keywords: el.keywords.value,
        description: el.description.value,
        custom_meta_html: el.custom_meta_html.value,
        custom_footer_html: el.custom_footer_html.value,
        debug: el.debug.checked,
        footer_show_dev_version: el.footer_show_dev_version.checked,
        lang_default: el.lang_default.value,
        lang_enable_switch: el.lang_enable_switch.checked,
        default_directory: el.default_directory.value,
        max_depth: num("max_depth"),
        max_file_size_mb: num("max_file_size_mb"),
        allowed_extensions_text: el.allowed_extensions_text.value,
        blocked_extensions_text: el.blocked_extensions_text.value,
        allowed_media_extensions_text: el.allowed_media_extensions_text.value
      };
      showError(errorBox, "");
      send("POST", "/api/admin/settings", body).then(function (r) {
        if (!r.success) { showError(errorBox, r.message); return; }
        toast(form.getAttribute("data-msg-saved"), "ok");
      }).catch(function () { showError(errorBox, form.getAttribute("data-msg-network")); });
    });
  }

  var fav = $("[data-tqa-favicon]");
  if (fav) {
    var favError = $("[data-tqa-settings-error]");
    var favPreview = $("[data-tqa-favicon-preview]", fav);
    var badge = $("[data-tqa-favicon-badge]", fav);
    var applyState = function (r) {
      if (!r.success) { showError(favError, r.message); toast(r.message, "error"); return; }
      favPreview.src = r.data.href;
      badge.textContent = badge.getAttribute(r.data.custom ? "data-on" : "data-off");
      badge.classList.toggle("tqa-badge--done", !!r.data.custom);
      var link = document.querySelector("link[rel=icon]");
      if (link) { link.href = r.data.href; link.type = r.data.type; }
      showError(favError, "");
      toast(r.message, "ok");
    };
    var network = function () { showError(favError, fav.getAttribute("data-msg-network")); };
    $("[data-tqa-favicon-file]", fav).addEventListener("change", function (e) {
      var file = e.target.files && e.target.files[0];
      if (!file) return;
      var data = new FormData();
      data.append("favicon", file);
      send("POST", "/api/admin/favicon", data).then(applyState).catch(network);
      e.target.value = "";
    });
    $("[data-tqa-favicon-clear]", fav).addEventListener("click", function () {
      send("POST", "/api/admin/favicon/clear").then(applyState).catch(network);
    });
  }

  var oauth = $("[data-tqa-oauth]");
  var unlink = oauth && $("[data-tqa-oauth-unlink]", oauth);
  if (unlink) {
    unlink.addEventListener("click", function () {
      if (!window.confirm(oauth.getAttribute("data-msg-confirm"))) return;
      send("POST", "/api/admin/oauth/unlink").then(function (r) {
        if (!r.success) { showError($("[data-tqa-oauth-error]", oauth), r.message); return; }
        window.location.href = "/admin/settings#admin-oauth-bind";
        window.location.reload();
      }).catch(function () { showError($("[data-tqa-oauth-error]", oauth), oauth.getAttribute("data-msg-network")); });
    });
  }
})();
