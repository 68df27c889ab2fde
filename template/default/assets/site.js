// Public pages: the colour-scheme toggle, the language cookie of the switcher
// and the cookie notice. Everything works without this script but the toggle.
(function () {
  "use strict";
  var root = document.documentElement;
  var stored = null;
  try { stored = localStorage.getItem("tq_theme"); } catch (e) {}
  if (stored === "dark" || stored === "light") root.setAttribute("data-theme", stored);

  function currentScheme() {
    var t = root.getAttribute("data-theme");
    if (t) return t;
    return window.matchMedia && window.matchMedia("(prefers-color-scheme: dark)").matches ? "dark" : "light";
  }
  document.querySelectorAll("[data-tq-theme-toggle]").forEach(function (btn) {
    btn.addEventListener("click", function () {
      var next = currentScheme() === "dark" ? "light" : "dark";
      root.setAttribute("data-theme", next);
      try { localStorage.setItem("tq_theme", next); } catch (e) {}
    });
  });

  document.querySelectorAll("[data-tq-lang-cookie]").forEach(function (box) {
    var name = box.getAttribute("data-tq-lang-cookie");
    box.querySelectorAll("[data-tq-lang]").forEach(function (a) {
      a.addEventListener("click", function () {
        var code = a.getAttribute("data-tq-lang");
        if (/^[a-z0-9-]+$/.test(code) && /^[a-z_]+$/.test(name)) {
          document.cookie = name + "=" + code + "; Path=/; Max-Age=31536000; SameSite=Lax";
        }
      });
    });
  });

  var notice = document.querySelector("[data-tq-cookie]");
  if (notice) {
    var seen = document.cookie.split(";").some(function (c) { return c.trim().indexOf("tq_cookie_consent=") === 0; });
    if (!seen) notice.hidden = false;
    var answer = function (v) {
      document.cookie = "tq_cookie_consent=" + v + "; Path=/; Max-Age=31536000; SameSite=Lax";
      notice.hidden = true;
    };
    var ok = notice.querySelector("[data-tq-cookie-accept]");
    var no = notice.querySelector("[data-tq-cookie-decline]");
    if (ok) ok.addEventListener("click", function () { answer("accepted"); });
    if (no) no.addEventListener("click", function () { answer("declined"); });
  }
})();
