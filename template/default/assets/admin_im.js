// The IM settings form: posts the settings as JSON to /api/admin/im-notify.
// Credential fields start empty; left empty they keep the stored value. After
// a save the masks, badges and placeholders show what the server stored.
(function () {
  "use strict";
  var form = document.querySelector("[data-tqa-im-form]");
  if (!form) return;
  var errorBox = form.querySelector("[data-tqa-im-error]");

  function toast(text, kind) {
    var box = document.querySelector("[data-tqa-toasts]");
    if (!box || !text) return;
    var t = document.createElement("div");
    t.className = "tqa-toast" + (kind ? " tqa-toast--" + kind : "");
    t.textContent = text;
    box.appendChild(t);
    setTimeout(function () { t.remove(); }, 4500);
  }
  function showError(text) {
    errorBox.textContent = text || "";
    errorBox.hidden = !text;
  }
  function msg(name) { return form.getAttribute("data-msg-" + name) || ""; }

  function collect() {
    var body = {};
    Array.prototype.forEach.call(form.elements, function (el) {
      if (!el.name) return;
      var parts = el.name.split(".");
      var target = body;
      var key = parts[0];
      if (parts.length === 2) {
        target = body[parts[0]] = body[parts[0]] || {};
        key = parts[1];
      }
      if (el.type === "checkbox") target[key] = el.checked;
      else if (el.type === "number") target[key] = parseInt(el.value, 10) || 0;
      else target[key] = el.value;
    });
    return body;
  }

  function setBadge(el, on, onText, offText) {
    if (!el) return;
    el.textContent = on ? onText : offText;
    el.classList.toggle("tqa-badge--done", !!on);
  }

  // What each credential field shows once saved: its mask, or set / not set.
  function placeholderOf(section, key, view) {
    var masks = { webhook: ["has_webhook", "webhook_mask"], bot_token: ["has_bot_token", "bot_token_mask"],
                  chat_id: ["has_chat_id", "chat_id_mask"], secret: ["has_secret", null] };
    var m = masks[key];
    if (!m) return null;
    if (!view[m[0]]) return msg("unset");
    return m[1] ? view[m[1]] : msg("set");
  }

  function apply(view) {
    var community = form.querySelector("[data-tqa-im-community]");
    if (community) {
      setBadge(community, view.community_visible, community.getAttribute("data-on"), community.getAttribute("data-off"));
    }
    Array.prototype.forEach.call(form.querySelectorAll("[data-tqa-im-section]"), function (sec) {
      var name = sec.getAttribute("data-tqa-im-section");
      var v = view[name] || {};
      setBadge(sec.querySelector("[data-tqa-im-ready]"), v.ready, msg("ready"), msg("not-ready"));
      Array.prototype.forEach.call(sec.querySelectorAll("[data-tqa-im-secret]"), function (input) {
        var key = input.name.split(".")[1];
        var ph = placeholderOf(name, key, v);
        if (ph !== null) input.placeholder = ph;
        input.value = "";
      });
      Array.prototype.forEach.call(sec.querySelectorAll("input[name$='.clear_webhook'], input[name$='.clear_secret'], input[name$='.clear_bot_token'], input[name$='.clear_chat_id']"), function (box) {
        box.checked = false;
      });
      if (name === "telegram") {
        var proxy = sec.querySelector("input[name='telegram.proxy_url']");
        if (proxy) proxy.value = v.proxy_url || "";
      }
    });
  }

  form.addEventListener("submit", function (e) {
    e.preventDefault();
    showError("");
    var submit = form.querySelector("button[type=submit]");
    submit.disabled = true;
    fetch("/api/admin/im-notify", {
      method: "POST",
      credentials: "same-origin",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(collect())
    }).then(function (res) {
      if (res.status === 401) {
        window.location.href = "/admin/login";
        return new Promise(function () {});
      }
      return res.json().catch(function () { return { success: false, message: res.statusText }; });
    }).then(function (r) {
      submit.disabled = false;
      if (r && r.success) {
        apply(r.data || {});
        toast(msg("saved"), "ok");
      } else {
        showError((r && r.message) || msg("network"));
      }
    }).catch(function () {
      submit.disabled = false;
      showError(msg("network"));
    });
  });
})();
