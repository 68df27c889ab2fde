// The IP-geolocation upgrade page: the installed files, the hub's offer per
// family, and the download-and-install job with its progress bar (polled
// while it runs). Changes are POSTs of URL-encoded fields.
(function () {
  "use strict";
  var root = document.querySelector("[data-tqa-ipgeo]");
  if (!root) return;
  function $(sel, el) { return (el || root).querySelector(sel); }
  function attr(name) { return root.getAttribute(name) || ""; }
  function family(kind) { return root.querySelector('[data-tqa-ipgeo-family="' + kind + '"]'); }

  function toast(text, kind) {
    var box = document.querySelector("[data-tqa-toasts]");
    if (!box || !text) return;
    var t = document.createElement("div");
    t.className = "tqa-toast" + (kind ? " tqa-toast--" + kind : "");
    t.textContent = text;
    box.appendChild(t);
    setTimeout(function () { t.remove(); }, 4500);
  }
  function call(method, path, fields) {
    var opts = { method: method, credentials: "same-origin", headers: {} };
    if (fields) {
      opts.body = new URLSearchParams(fields).toString();
      opts.headers["Content-Type"] = "application/x-www-form-urlencoded";
    }
    return fetch("/admin" + path, opts).then(function (res) {
      return res.json().catch(function () { return { success: false, message: res.statusText }; });
    });
  }
  function size(n) {
    n = Number(n) || 0;
    var units = ["B", "KiB", "MiB", "GiB"], i = 0;
    while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
    return (i === 0 ? n : n.toFixed(1)) + " " + units[i];
  }
  function when(unix) {
    if (!unix) return "—";
    var d = new Date(unix * 1000);
    function p(x) { return (x < 10 ? "0" : "") + x; }
    return d.getFullYear() + "-" + p(d.getMonth() + 1) + "-" + p(d.getDate()) + " " + p(d.getHours()) + ":" + p(d.getMinutes());
  }

  var timer = null;
  function showJob(s) {
    if (!s) return;
    var state = s.state || "idle";
    var badge = $("[data-tqa-ipgeo-state]");
    badge.textContent = attr("data-state-" + state) || state;
    badge.className = "tqa-badge tqa-badge--" + state;
    var pct = Math.max(0, Math.min(100, s.percent || 0));
    $("[data-tqa-ipgeo-fill]").style.width = pct + "%";
    var bar = $("[data-tqa-ipgeo-progress]");
    bar.setAttribute("aria-valuenow", String(pct));
    bar.setAttribute("data-state", state);
    var parts = [];
    if (s.kind) parts.push(s.kind.toUpperCase());
    if (s.filename) parts.push(s.filename);
    if (state !== "idle") parts.push(pct + "%", size(s.received) + (s.total > 0 ? " / " + size(s.total) : ""));
    if (s.speed_bps > 0) parts.push(size(s.speed_bps) + "/s");
    $("[data-tqa-ipgeo-progress-text]").textContent = parts.join(" · ");
    var err = $("[data-tqa-ipgeo-error]");
    err.textContent = s.error || "";
    err.hidden = !s.error;
    $("[data-tqa-ipgeo-clear]").hidden = state === "running" || state === "idle";
    Array.prototype.forEach.call(root.querySelectorAll("[data-tqa-ipgeo-install]"), function (b) {
      b.disabled = state === "running";
    });
    if (state === "running") {
      if (!timer) timer = setInterval(poll, 1000);
    } else if (timer) {
      clearInterval(timer);
      timer = null;
      loadStatus();
    }
  }
  function poll() {
    return call("GET", "/ipgeo-download-status").then(function (r) { if (r.data) showJob(r.data.download); });
  }
  function showFile(kind, info) {
    var card = family(kind);
    if (!card || !info) return;
    $("[data-tqa-ipgeo-file]", card).textContent = info.exists ? info.path : attr("data-msg-missing");
    $("[data-tqa-ipgeo-size]", card).textContent = info.exists ? size(info.size_bytes) : "—";
    $("[data-tqa-ipgeo-modified]", card).textContent = info.exists ? when(info.modified_at) : "—";
    $("[data-tqa-ipgeo-published]", card).textContent = info.meta_published_at ? String(info.meta_published_at) : "—";
  }
  function loadStatus() {
    return call("GET", "/ipgeo-status").then(function (r) {
      if (!r.data) return;
      showFile("v4", r.data.v4);
      showFile("v6", r.data.v6);
      showJob(r.data.download);
    }).catch(function () { toast(attr("data-msg-network"), "error"); });
  }
  function showOffer(kind, c) {
    var card = family(kind);
    if (!card || !c) return;
    var badge = $("[data-tqa-ipgeo-check-status]", card);
    var offer = $("[data-tqa-ipgeo-offer]", card);
    var install = $("[data-tqa-ipgeo-install]", card);
    badge.textContent = c.status ? attr("data-status-" + c.status) : "";
    badge.className = "tqa-badge" + (c.status ? " tqa-badge--" + (c.status === "latest" ? "done" : "pending") : "");
    if (c.error) offer.textContent = c.error;
    else if (!c.available) offer.textContent = attr("data-msg-unavailable");
    else offer.textContent = [c.hub.title, c.hub.release_date, c.hub.filename, size(c.hub.size_bytes)]
      .filter(function (x) { return x; }).join(" · ");
    install.hidden = !c.updatable;
  }
  $("[data-tqa-ipgeo-check]").addEventListener("click", function () {
    Array.prototype.forEach.call(root.querySelectorAll("[data-tqa-ipgeo-offer]"), function (o) {
      o.textContent = attr("data-msg-checking");
    });
    call("GET", "/ipgeo-check").then(function (r) {
      if (!r.data) return;
      showOffer("v4", r.data.v4);
      showOffer("v6", r.data.v6);
    }).catch(function () { toast(attr("data-msg-network"), "error"); });
  });
  Array.prototype.forEach.call(root.querySelectorAll("[data-tqa-ipgeo-family]"), function (card) {
    $("[data-tqa-ipgeo-install]", card).addEventListener("click", function () {
      call("POST", "/ipgeo-download", { kind: card.getAttribute("data-tqa-ipgeo-family") }).then(function (r) {
        toast(r.message, r.success ? "ok" : "error");
        if (r.data) showJob(r.data.download);
      });
    });
  });
  $("[data-tqa-ipgeo-clear]").addEventListener("click", function () {
    call("POST", "/ipgeo-download-dismiss").then(function (r) { if (r.data) showJob(r.data.download); });
  });

  loadStatus();
})();
