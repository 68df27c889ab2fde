// The software-upgrade page: the version check and its prompt, the update
// package download with its progress bar (polled while it runs), the package
// files with verify and delete, the schema migrations and the hub's notices.
// Every change is a POST of URL-encoded fields.
(function () {
  "use strict";
  var root = document.querySelector("[data-tqa-upgrade]");
  if (!root) return;
  function $(sel) { return root.querySelector(sel); }
  function msg(name) { return root.getAttribute("data-msg-" + name) || ""; }
  function stateText(s) { return root.getAttribute("data-state-" + s) || s; }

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

  // ---- Version check ----
  var note = $("[data-tqa-up-version-note]");
  var prompt = $("[data-tqa-up-prompt]");
  function showVersion(reply) {
    var data = reply && reply.data;
    if (!reply || reply.success === false || !data || typeof data !== "object") {
      note.textContent = (reply && reply.message) || msg("check-failed");
      return;
    }
    var latest = data.latest ? String(data.latest) : "";
    $("[data-tqa-up-latest]").textContent = latest || "—";
    var current = $("[data-tqa-up-current]").textContent.trim();
    var newer = latest && latest !== current && data.has_update !== false;
    note.textContent = newer ? "" : msg("up-to-date");
    prompt.hidden = !(newer && !data.suppress_prompt);
    $("[data-tqa-up-prompt-version]").textContent = latest;
    prompt.setAttribute("data-version", latest);
  }
  function checkVersion(fresh) {
    note.textContent = msg("checking");
    return fetch("/admin/version-check" + (fresh ? "?fresh=1" : ""), { credentials: "same-origin" })
      .then(function (r) { return r.json(); })
      .then(showVersion)
      .catch(function () { note.textContent = msg("check-failed"); });
  }
  $("[data-tqa-up-check]").addEventListener("click", function () { checkVersion(true); });
  Array.prototype.forEach.call(root.querySelectorAll("[data-tqa-up-dismiss]"), function (btn) {
    btn.addEventListener("click", function () {
      var type = btn.getAttribute("data-tqa-up-dismiss");
      call("POST", "/version-dismiss", { type: type, v: prompt.getAttribute("data-version") || "" })
        .then(function () { prompt.hidden = true; })
        .catch(function () { toast(msg("network"), "error"); });
    });
  });

  // ---- Download ----
  var fill = $("[data-tqa-up-fill]");
  var bar = $("[data-tqa-up-progress]");
  var errorBox = $("[data-tqa-up-error]");
  var timer = null;
  function showStatus(s) {
    if (!s) return;
    var state = s.state || "idle";
    var badge = $("[data-tqa-up-state]");
    badge.textContent = stateText(state);
    badge.className = "tqa-badge tqa-badge--" + state;
    var pct = Math.max(0, Math.min(100, s.percent || 0));
    fill.style.width = pct + "%";
    bar.setAttribute("aria-valuenow", String(pct));
    bar.setAttribute("data-state", state);
    var parts = [];
    if (s.filename) parts.push(s.filename);
    if (state !== "idle") parts.push(pct + "%", size(s.received) + (s.total > 0 ? " / " + size(s.total) : ""));
    if (s.speed_bps > 0) parts.push(size(s.speed_bps) + "/s");
    if (s.no_range_notice) parts.push(s.no_range_notice);
    $("[data-tqa-up-progress-text]").textContent = parts.join(" · ");
    errorBox.textContent = s.error || "";
    errorBox.hidden = !s.error || state === "running";
    $("[data-tqa-up-cancel]").hidden = state !== "running";
    $("[data-tqa-up-clear]").hidden = state === "running" || state === "idle";
    $("[data-tqa-up-start]").disabled = state === "running";
    if (state === "running") {
      if (!timer) timer = setInterval(pollStatus, 1000);
    } else if (timer) {
      clearInterval(timer);
      timer = null;
      loadFiles();
    }
  }
  function pollStatus() {
    return call("GET", "/ota-download-status").then(function (r) { if (r.data) showStatus(r.data.status); });
  }
  function start(overwrite) {
    call("POST", "/ota-download", overwrite ? { overwrite: "1" } : {}).then(function (r) {
      if (r.success) {
        toast(r.message, "ok");
        showStatus(r.data && r.data.status);
        return;
      }
      if (r.data && r.data.need_overwrite) {
        if (window.confirm(msg("overwrite") + "\n" + r.data.filename)) start(true);
        return;
      }
      errorBox.textContent = r.message || msg("network");
      errorBox.hidden = false;
    }).catch(function () { toast(msg("network"), "error"); });
  }
  $("[data-tqa-up-start]").addEventListener("click", function () { start(false); });
  $("[data-tqa-up-cancel]").addEventListener("click", function () {
    call("POST", "/ota-download-cancel").then(function (r) { toast(r.message, "ok"); showStatus(r.data && r.data.status); });
  });
  $("[data-tqa-up-clear]").addEventListener("click", function () {
    call("POST", "/ota-download-dismiss").then(function (r) { showStatus(r.data && r.data.status); });
  });

  // ---- Package files ----
  var tbody = $("[data-tqa-up-files]");
  function cell(row, text, cls) {
    var td = document.createElement("td");
    if (cls) td.className = cls;
    td.textContent = text;
    row.appendChild(td);
    return td;
  }
  function button(label, onClick, danger) {
    var b = document.createElement("button");
    b.type = "button";
    b.className = "tqa-button tqa-button--small" + (danger ? " tqa-button--danger" : "");
    b.textContent = label;
    b.addEventListener("click", onClick);
    return b;
  }
  function loadFiles() {
    return call("GET", "/ota-list").then(function (r) {
      tbody.textContent = "";
      var files = (r.data && r.data.files) || [];
      $("[data-tqa-up-root]").textContent = (r.data && r.data.root) || r.message || "";
      $("[data-tqa-up-files-empty]").hidden = files.length > 0;
      files.forEach(function (f) {
        var tr = document.createElement("tr");
        tr.setAttribute("data-tqa-up-file", f.filename);
        var name = cell(tr, f.filename);
        if (f.is_partial) {
          var badge = document.createElement("span");
          badge.className = "tqa-badge tqa-badge--pending";
          badge.textContent = msg("partial");
          name.appendChild(document.createTextNode(" "));
          name.appendChild(badge);
        }
        cell(tr, f.version || "—");
        cell(tr, size(f.size_bytes), "tqa-num");
        cell(tr, when(f.modified_at));
        var actions = cell(tr, "", "tqa-actions");
        actions.appendChild(button(msg("verify"), function () {
          var expected = window.prompt(msg("verify-prompt"), "");
          if (expected === null) return;
          call("POST", "/ota-verify", { filename: f.filename, sha256: expected.trim() }).then(function (v) {
            var digest = v.data && v.data.sha256 ? v.data.sha256 : "";
            toast((v.message ? v.message + " " : "") + digest, v.success ? "ok" : "error");
          });
        }));
        actions.appendChild(document.createTextNode(" "));
        actions.appendChild(button(msg("delete"), function () {
          if (!window.confirm(msg("delete-confirm") + "\n" + f.filename)) return;
          call("POST", "/ota-delete", { filename: f.filename }).then(function (d) {
            toast(d.message, d.success ? "ok" : "error");
            loadFiles();
          });
        }, true));
        tbody.appendChild(tr);
      });
    }).catch(function () { toast(msg("network"), "error"); });
  }
  $("[data-tqa-up-files-refresh]").addEventListener("click", loadFiles);

  // ---- Schema ----
  function showSchema(s) {
    if (!s) return;
    $("[data-tqa-up-schema-current]").textContent = String(s.schema_current);
    $("[data-tqa-up-schema-target]").textContent = String(s.schema_target);
    var pending = (s.pending || []).map(function (m) { return m.filename; });
    $("[data-tqa-up-schema-pending]").textContent = pending.length ? pending.join(", ") : msg("none");
    $("[data-tqa-up-migrate]").disabled = pending.length === 0;
  }
  function loadSchema() {
    return call("GET", "/schema-status").then(function (r) {
      if (r.success) showSchema(r.data.schema);
      else $("[data-tqa-up-schema-pending]").textContent = r.message || "";
    });
  }
  $("[data-tqa-up-migrate]").addEventListener("click", function () {
    call("POST", "/schema-migrate").then(function (r) {
      toast(r.message, r.success ? "ok" : "error");
      if (r.data && r.data.schema) showSchema(r.data.schema);
      else loadSchema();
    });
  });

  // ---- Notices (the hub's list, read leniently) ----
  function loadNotices() {
    var list = $("[data-tqa-up-notices]");
    return fetch("/admin/notices-proxy", { credentials: "same-origin" })
      .then(function (r) { return r.json(); })
      .then(function (r) {
        list.textContent = "";
        var items = r && r.data;
        if (items && !Array.isArray(items)) items = items.items || items.notices || items.list || [];
        if (!r || r.success === false || !Array.isArray(items)) throw new Error("notices");
        if (!items.length) {
          var li = document.createElement("li");
          li.className = "tqa-hint";
          li.textContent = msg("notices-empty");
          list.appendChild(li);
        }
        items.forEach(function (n) {
          var li = document.createElement("li");
          var title = String(n.title || n.name || "");
          var url = String(n.url || n.link || "");
          if (url && /^https?:\/\//i.test(url)) {
            var a = document.createElement("a");
            a.href = url;
            a.target = "_blank";
            a.rel = "noopener noreferrer";
            a.textContent = title || url;
            li.appendChild(a);
          } else {
            var strong = document.createElement("strong");
            strong.textContent = title;
            li.appendChild(strong);
          }
          var body = String(n.summary || n.content || "");
          if (body) {
            var p = document.createElement("p");
            p.textContent = body;
            li.appendChild(p);
          }
          list.appendChild(li);
        });
      })
      .catch(function () {
        list.textContent = "";
        var li = document.createElement("li");
        li.className = "tqa-hint";
        li.textContent = msg("notices-failed");
        list.appendChild(li);
      });
  }

  pollStatus();
  loadFiles();
  loadSchema();
  checkVersion(false);
  loadNotices();
})();
