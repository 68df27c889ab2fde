// The top navigation editor: loads the links from /api/admin/nav, edits them
// (text, address, icon, order, visibility, new window, one level of
// children) and saves the whole list back.
(function () {
  "use strict";
  var box = document.querySelector("[data-tqa-nav]");
  if (!box) return;
  var list = box.querySelector("[data-tqa-nav-list]");
  var errorBox = box.querySelector("[data-tqa-nav-error]");
  var links = [];
  var seq = 0;

  function label(name) { return box.getAttribute("data-label-" + name) || name; }
  function toast(text, kind) {
    var t = document.createElement("div");
    var host = document.querySelector("[data-tqa-toasts]");
    if (!host || !text) return;
    t.className = "tqa-toast" + (kind ? " tqa-toast--" + kind : "");
    t.textContent = text;
    host.appendChild(t);
    setTimeout(function () { t.remove(); }, 4500);
  }
  function showError(text) { errorBox.textContent = text || ""; errorBox.hidden = !text; }
  function send(method, body) {
    var opts = { method: method, credentials: "same-origin", headers: {} };
    if (body !== undefined) { opts.body = JSON.stringify(body); opts.headers["Content-Type"] = "application/json"; }
    return fetch("/api/admin/nav", opts).then(function (res) {
      if (res.status === 401) { window.location.href = "/admin/login"; return new Promise(function () {}); }
      return res.json();
    });
  }

  function field(kind, name, value, text, extra) {
    var id = "tqa-nav-f" + (++seq);
    var wrap = document.createElement("label");
    var input = document.createElement("input");
    input.id = id;
    input.name = name;
    if (kind === "checkbox") {
      wrap.className = "tqa-check";
      input.type = "checkbox";
      input.checked = !!value;
      wrap.appendChild(input);
      wrap.appendChild(document.createTextNode(" " + text));
    } else {
      wrap.className = "tqa-field";
      var span = document.createElement("span");
      span.className = "tqa-field__label";
      span.textContent = text;
      input.className = "tqa-input";
      input.type = kind;
      input.value = value == null ? "" : value;
      if (extra) Object.keys(extra).forEach(function (k) { input.setAttribute(k, extra[k]); });
      wrap.appendChild(span);
      wrap.appendChild(input);
    }
    return wrap;
  }
  function button(icon, text, onClick, danger) {
    var b = document.createElement("button");
    b.type = "button";
    b.className = "tqa-button tqa-button--small" + (danger ? " tqa-button--danger" : "");
    b.title = text;
    b.setAttribute("aria-label", text);
    b.innerHTML = '<i class="bx ' + icon + '" aria-hidden="true"></i>';
    b.addEventListener("click", onClick);
    return b;
  }
  function move(arr, i, d) {
    var j = i + d;
    if (j < 0 || j >= arr.length) return;
    var t = arr[i]; arr[i] = arr[j]; arr[j] = t;
    render();
  }

  // Reads the inputs back into the list before it is redrawn or saved.
  function collect() {
    Array.prototype.forEach.call(list.children, function (li, i) {
      var l = links[i];
      if (!l) return;
      var row = li.querySelector(".tqa-nav-row");
      l.text = row.querySelector("[name=text]").value;
      l.url = row.querySelector("[name=url]").value;
      l.icon = row.querySelector("[name=icon]").value;
      l.order = parseInt(row.querySelector("[name=order]").value, 10) || 0;
      l.visible = row.querySelector("[name=visible]").checked;
      l.target = row.querySelector("[name=blank]").checked ? "_blank" : "_self";
      Array.prototype.forEach.call(li.querySelectorAll(".tqa-nav-children > li"), function (cli, k) {
        var c = l.children[k];
        c.text = cli.querySelector("[name=text]").value;
        c.url = cli.querySelector("[name=url]").value;
        c.order = parseInt(cli.querySelector("[name=order]").value, 10) || 0;
        c.visible = cli.querySelector("[name=visible]").checked;
        c.target = cli.querySelector("[name=blank]").checked ? "_blank" : "_self";
      });
    });
  }

  function render() {
    list.textContent = "";
    if (!links.length) {
      var empty = document.createElement("li");
      empty.className = "tqa-hint";
      empty.textContent = label("empty");
      list.appendChild(empty);
      return;
    }
    links.forEach(function (l, i) {
      l.children = l.children || [];
      var li = document.createElement("li");
      li.className = "tqa-nav-item";
      var row = document.createElement("div");
      row.className = "tqa-nav-row";
      row.appendChild(field("text", "text", l.text, label("text"), { maxlength: "120" }));
      row.appendChild(field("text", "url", l.url, label("url"), { placeholder: "/guide/intro.md", spellcheck: "false" }));
      row.appendChild(field("text", "icon", l.icon, label("icon"), { placeholder: "bx-home", spellcheck: "false" }));
      row.appendChild(field("number", "order", l.order, label("order")));
      var tools = document.createElement("div");
      tools.className = "tqa-nav-tools";
      tools.appendChild(field("checkbox", "visible", l.visible, label("visible")));
      tools.appendChild(field("checkbox", "blank", l.target === "_blank", label("blank")));
      tools.appendChild(button("bx-up-arrow-alt", label("up"), function () { collect(); move(links, i, -1); }));
      tools.appendChild(button("bx-down-arrow-alt", label("down"), function () { collect(); move(links, i, 1); }));
      tools.appendChild(button("bx-trash", label("remove"), function () { collect(); links.splice(i, 1); render(); }, true));
      row.appendChild(tools);
      li.appendChild(row);
      var kids = document.createElement("ul");
      kids.className = "tqa-nav-children";
      l.children.forEach(function (c, k) {
        var cli = document.createElement("li");
        var crow = document.createElement("div");
        crow.className = "tqa-nav-row tqa-nav-row--child";
        crow.appendChild(field("text", "text", c.text, label("text"), { maxlength: "120" }));
        crow.appendChild(field("text", "url", c.url, label("url"), { spellcheck: "false" }));
        crow.appendChild(field("number", "order", c.order, label("order")));
        var ctools = document.createElement("div");
        ctools.className = "tqa-nav-tools";
        ctools.appendChild(field("checkbox", "visible", c.visible, label("visible")));
        ctools.appendChild(field("checkbox", "blank", c.target === "_blank", label("blank")));
        ctools.appendChild(button("bx-trash", label("remove"), function () { collect(); l.children.splice(k, 1); render(); }, true));
        crow.appendChild(ctools);
        cli.appendChild(crow);
        kids.appendChild(cli);
      });
      li.appendChild(kids);
      var add = document.createElement("button");
      add.type = "button";
      add.className = "tqa-link-button";
      add.innerHTML = '<i class="bx bx-plus" aria-hidden="true"></i> ';
      add.appendChild(document.createTextNode(label("add-child")));
      add.addEventListener("click", function () {
        collect();
        l.children.push({ text: "", url: "", order: (l.children.length + 1) * 10, visible: true, target: "_self" });
        render();
      });
      li.appendChild(add);
      list.appendChild(li);
    });
  }

  box.querySelector("[data-tqa-nav-add]").addEventListener("click", function () {
    collect();
    links.push({ text: "", url: "", icon: "", order: (links.length + 1) * 10, visible: true, target: "_self", children: [] });
    render();
    var inputs = list.querySelectorAll(".tqa-nav-item:last-child [name=text]");
    if (inputs.length) inputs[0].focus();
  });
  box.querySelector("[data-tqa-nav-save]").addEventListener("click", function () {
    collect();
    showError("");
    send("POST", { top_nav: { links: links } }).then(function (r) {
      if (!r.success) { showError(r.message); return; }
      toast(box.getAttribute("data-msg-saved"), "ok");
      return load();
    }).catch(function () { showError(box.getAttribute("data-msg-network")); });
  });

  function load() {
    return send("GET").then(function (r) {
      if (!r.success) { showError(r.message); return; }
      links = (r.data.top_nav && r.data.top_nav.links) || [];
      render();
    });
  }
  load().catch(function () { showError(box.getAttribute("data-msg-network")); });
})();
