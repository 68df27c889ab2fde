// The console's scripts: colour scheme, the narrow-screen menu, the language
// cookie, the sign-in form with its captcha, the password dialog, and the
// dashboard's reindex buttons, progress and daily schedule.
(function () {
  "use strict";
  var root = document.documentElement;

  function $(sel, el) { return (el || document).querySelector(sel); }
  function $all(sel, el) { return Array.prototype.slice.call((el || document).querySelectorAll(sel)); }

  // ---- Requests ----
  function request(method, url, body, headers) {
    var opts = { method: method, headers: headers || {}, credentials: "same-origin" };
    if (body !== undefined) {
      if (typeof body === "string") {
        opts.body = body;
      } else {
        opts.body = JSON.stringify(body);
        opts.headers["Content-Type"] = "application/json";
      }
    }
    return fetch(url, opts).then(function (res) {
      if (res.status === 401 && url.indexOf("/api/admin/") === 0) {
        window.location.href = "/admin/login";
        return new Promise(function () {});
      }
      return res.json().catch(function () { return { success: false, message: res.statusText }; });
    });
  }

  // ---- Notices ----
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

  // ---- Colour scheme ----
  function scheme() {
    var t = root.getAttribute("data-theme");
    if (t) return t;
    return window.matchMedia && window.matchMedia("(prefers-color-scheme: dark)").matches ? "dark" : "light";
  }
  function paintThemeIcons() {
    $all("[data-tqa-theme] .bx").forEach(function (i) {
      i.className = "bx " + (scheme() === "dark" ? "bx-sun" : "bx-moon");
    });
  }
  $all("[data-tqa-theme]").forEach(function (btn) {
    btn.addEventListener("click", function () {
      var next = scheme() === "dark" ? "light" : "dark";
      root.setAttribute("data-theme", next);
      try { localStorage.setItem("tq_theme", next); } catch (e) {}
      paintThemeIcons();
    });
  });
  paintThemeIcons();

  // ---- Narrow-screen menu: the toggle label works with Enter, Space and Escape ----
  var menuToggle = $("#tqa-menu-toggle");
  $all("[data-tqa-menu-button]").forEach(function (label) {
    label.addEventListener("keydown", function (e) {
      if (e.key === "Enter" || e.key === " ") {
        e.preventDefault();
        menuToggle.checked = !menuToggle.checked;
        if (menuToggle.checked) { var first = $(".tqa-menu__link"); if (first) first.focus(); }
      }
    });
  });
  document.addEventListener("keydown", function (e) {
    if (e.key === "Escape" && menuToggle && menuToggle.checked) menuToggle.checked = false;
  });

  // ---- Language switcher cookie ----
  $all("[data-tq-lang-cookie]").forEach(function (box) {
    var name = box.getAttribute("data-tq-lang-cookie");
    $all("[data-tq-lang]", box).forEach(function (a) {
      a.addEventListener("click", function () {
        var code = a.getAttribute("data-tq-lang");
        if (/^[a-z0-9-]+$/.test(code) && /^[a-z_]+$/.test(name)) {
          document.cookie = name + "=" + code + "; Path=/; Max-Age=31536000; SameSite=Lax";
        }
      });
    });
  });

  // ---- Sign-in ----
  var loginForm = $("[data-tqa-login-form]");
  if (loginForm) {
    var img = $("[data-tqa-captcha-img]", loginForm);
    var keyInput = $("[data-tqa-captcha-key]", loginForm);
    var loading = $("[data-tqa-captcha-loading]", loginForm);
    var answer = loginForm.elements.captcha;
    var errorBox = $("[data-tqa-login-error]");
    var submit = $("[data-tqa-submit]", loginForm);
    var submitText = submit.textContent;
    var loadCaptcha = function () {
      loading.hidden = false;
      answer.value = "";
      return request("GET", "/api/captcha").then(function (r) {
        if (r && r.success && r.data) {
          img.src = r.data.image;
          keyInput.value = r.data.key;
          loading.hidden = true;
        }
      }).catch(function () { showError(errorBox, loginForm.getAttribute("data-msg-network")); });
    };
    $all("[data-tqa-captcha-refresh]", loginForm).forEach(function (b) {
      b.addEventListener("click", function () { loadCaptcha(); answer.focus(); });
    });
    loginForm.addEventListener("submit", function (e) {
      e.preventDefault();
      var body = new URLSearchParams(new FormData(loginForm)).toString();
      submit.disabled = true;
      submit.textContent = loginForm.getAttribute("data-msg-busy");
      request("POST", "/admin/login", body, {
        "Content-Type": "application/x-www-form-urlencoded",
        "X-Requested-With": "XMLHttpRequest"
      }).then(function (r) {
        if (r && r.success) {
          window.location.href = r.redirect || "/admin";
          return;
        }
        showError(errorBox, (r && r.message) || loginForm.getAttribute("data-msg-network"));
        submit.disabled = false;
        submit.textContent = submitText;
        loadCaptcha().then(function () { answer.focus(); });
      }).catch(function () {
        showError(errorBox, loginForm.getAttribute("data-msg-network"));
        submit.disabled = false;
        submit.textContent = submitText;
        loadCaptcha();
      });
    });
    loadCaptcha();
  }

  // ---- Dialogs and the password change ----
  $all("[data-tqa-open]").forEach(function (btn) {
    btn.addEventListener("click", function () {
      var d = document.getElementById(btn.getAttribute("data-tqa-open"));
      if (!d) return;
      var menu = btn.closest("details");
      if (menu) menu.open = false;
      if (typeof d.showModal === "function") d.showModal(); else d.setAttribute("open", "");
      var first = $("input", d);
      if (first) first.focus();
    });
  });
  $all("dialog [data-tqa-close]").forEach(function (btn) {
    btn.addEventListener("click", function () { btn.closest("dialog").close(); });
  });
  var pwForm = $("[data-tqa-password-form]");
  if (pwForm) {
    var pwError = $("[data-tqa-form-error]", pwForm);
    pwForm.addEventListener("submit", function (e) {
      e.preventDefault();
      var f = pwForm.elements;
      if (f.new_password.value !== f.confirm_password.value) {
        showError(pwError, pwForm.getAttribute("data-msg-mismatch"));
        f.confirm_password.focus();
        return;
      }
      showError(pwError, "");
      request("POST", "/api/admin/password", {
        old_password: f.old_password.value,
        new_password: f.new_password.value
      }).then(function (r) {
        if (r && r.success) {
          pwForm.reset();
          pwForm.closest("dialog").close();
          toast(pwForm.getAttribute("data-msg-done"), "ok");
        } else {
          showError(pwError, (r && r.message) || pwForm.getAttribute("data-msg-network"));
        }
      }).catch(function () { showError(pwError, pwForm.getAttribute("data-msg-network")); });
    });
  }

  // ---- Reindex ----
  var panel = $("[data-tqa-progress]");
  var polling = false;
  function paintProgress(p) {
    if (!panel || !p) return;
    panel.hidden = false;
    var pct = Math.max(0, Math.min(100, Number(p.percent) || 0));
    $("[data-tqa-progress-fill]", panel).style.width = pct + "%";
    $("[data-tqa-progress-bar]", panel).setAttribute("aria-valuenow", String(Math.round(pct)));
    var status = $("[data-tqa-progress-status]", panel);
    status.textContent = p.status;
    status.className = "tqa-badge tqa-badge--" + p.status;
    var text = (p.directory ? p.directory + " · " : "") + p.processed + " / " + p.total;
    if (p.current_file) text += " · " + p.current_file;
    if (p.status === "done") text = panel.getAttribute("data-msg-done") + " " + p.message;
    if (p.status === "error") text = panel.getAttribute("data-msg-failed") + ": " + p.message;
    $("[data-tqa-progress-text]", panel).textContent = text;
  }
  function setReindexButtons(disabled) {
    $all("[data-tqa-reindex]").forEach(function (b) { b.disabled = disabled; });
  }
  function poll() {
    if (polling) return;
    polling = true;
    var tick = function () {
      request("GET", "/api/admin/reindex/progress").then(function (r) {
        var p = r && r.data;
        if (!p) { polling = false; return; }
        paintProgress(p);
        if (p.status === "done" || p.status === "error" || p.status === "idle") {
          polling = false;
          setReindexButtons(false);
          if (p.status === "done") setTimeout(function () { window.location.reload(); }, 1200);
          return;
        }
        setTimeout(tick, 700);
      }).catch(function () { polling = false; setReindexButtons(false); });
    };
    tick();
  }
  $all("[data-tqa-reindex]").forEach(function (btn) {
    btn.addEventListener("click", function () {
      var dir = btn.getAttribute("data-tqa-reindex");
      setReindexButtons(true);
      request("POST", "/api/admin/reindex", dir === "all" ? { all: true } : { directory: dir }).then(function (r) {
        if (r && r.success) {
          paintProgress(r.data);
          poll();
        } else {
          setReindexButtons(false);
          toast(r && r.message, "error");
          if (r && r.error_code === 409) poll();
        }
      }).catch(function () {
        setReindexButtons(false);
        toast(panel && panel.getAttribute("data-msg-network"), "error");
      });
    });
  });
  if (panel) {
    request("GET", "/api/admin/reindex/progress").then(function (r) {
      var p = r && r.data;
      if (p && (p.status === "scanning" || p.status === "running" || p.status === "finalizing")) {
        setReindexButtons(true);
        paintProgress(p);
        poll();
      }
    }).catch(function () {});
  }

  // ---- Daily schedule ----
  var schedule = $("[data-tqa-schedule-form]");
  if (schedule) {
    var schError = $("[data-tqa-form-error]", schedule);
    var fill = function (d) {
      schedule.elements.enabled.checked = !!d.enabled;
      if (d.time) schedule.elements.time.value = d.time;
      if (d.last_indexed !== undefined) $("[data-tqa-schedule-last]", schedule).textContent = d.last_indexed;
    };
    request("GET", "/api/admin/reindex/schedule").then(function (r) {
      if (r && r.success && r.data) fill(r.data);
    }).catch(function () {});
    schedule.addEventListener("submit", function (e) {
      e.preventDefault();
      showError(schError, "");
      request("POST", "/api/admin/reindex/schedule", {
        enabled: schedule.elements.enabled.checked,
        time: schedule.elements.time.value
      }).then(function (r) {
        if (r && r.success) {
          fill(r.data);
          toast(schedule.getAttribute("data-msg-saved"), "ok");
        } else {
          showError(schError, r && r.message);
        }
      }).catch(function () { showError(schError, schedule.getAttribute("data-msg-network")); });
    });
  }
})();
