// Document pages: sidebar folders and the phone drawer, the active entry kept
// in view, the table-of-contents highlight, copy buttons for code blocks, the
// page's Markdown and its link, and the native share sheet. The pages read
// fine without it; folders then stay as the server rendered them.
(function () {
  "use strict";

  function copyText(text, button) {
    var done = function () {
      if (!button) return;
      var label = button.getAttribute("data-tq-copied");
      if (!label) return;
      var span = button.querySelector("span");
      var target = span || button;
      var old = target.textContent;
      target.textContent = label;
      setTimeout(function () { target.textContent = old; }, 1600);
    };
    if (navigator.clipboard && navigator.clipboard.writeText) {
      navigator.clipboard.writeText(text).then(done, function () {});
    }
  }

  // Folders of the sidebar open and close in place.
  document.querySelectorAll(".nav-category-toggle").forEach(function (toggle) {
    toggle.setAttribute("role", "button");
    toggle.setAttribute("aria-expanded", toggle.parentNode.classList.contains("expanded") ? "true" : "false");
    toggle.addEventListener("click", function (ev) {
      ev.preventDefault();
      var item = toggle.parentNode;
      var open = !item.classList.contains("expanded");
      item.classList.toggle("expanded", open);
      toggle.setAttribute("aria-expanded", open ? "true" : "false");
      var sub = item.querySelector(":scope > .nav-sub-list");
      if (sub) sub.style.display = open ? "" : "none";
      var icon = toggle.querySelector(".nav-folder-icon");
      if (icon) {
        icon.classList.toggle("bx-folder-open", open);
        icon.classList.toggle("bx-folder", !open);
      }
    });
  });

  // The phone drawer.
  var sidebar = document.querySelector("[data-tq-sidebar]");
  var backdrop = document.querySelector(".tq-sidebar-backdrop");
  var opener = document.querySelector("[data-tq-sidebar-open]");
  function setDrawer(open) {
    if (!sidebar) return;
    sidebar.classList.toggle("is-open", open);
    document.body.classList.toggle("tq-drawer-open", open);
    if (backdrop) backdrop.hidden = !open;
    if (opener) opener.setAttribute("aria-expanded", open ? "true" : "false");
  }
  if (opener) opener.addEventListener("click", function () { setDrawer(true); });
  document.querySelectorAll("[data-tq-sidebar-close]").forEach(function (el) {
    el.addEventListener("click", function () { setDrawer(false); });
  });
  document.addEventListener("keydown", function (ev) {
    if (ev.key === "Escape") setDrawer(false);
  });

  // The current document stays in view inside the sidebar.
  var active = document.querySelector("#sidebarNavList .nav-link.active");
  var nav = document.querySelector(".tq-sidebar__nav");
  if (active && nav) {
    var top = active.offsetTop - nav.clientHeight / 3;
    if (top > 0) nav.scrollTop = top;
  }

  // The table of contents follows the reading position.
  var tocLinks = Array.prototype.slice.call(document.querySelectorAll("[data-tq-toc] .toc-link"));
  if (tocLinks.length && "IntersectionObserver" in window) {
    var byId = {};
    tocLinks.forEach(function (a) {
      var id = decodeURIComponent((a.getAttribute("href") || "").slice(1));
      if (id) byId[id] = a;
    });
    var heads = Object.keys(byId).map(function (id) { return document.getElementById(id); })
      .filter(function (el) { return el; });
    var current = null;
    var observer = new IntersectionObserver(function (entries) {
      entries.forEach(function (e) {
        if (!e.isIntersecting) return;
        var link = byId[e.target.id];
        if (!link || link === current) return;
        if (current) current.classList.remove("is-current");
        link.classList.add("is-current");
        current = link;
      });
    }, { rootMargin: "0px 0px -70% 0px" });
    heads.forEach(function (h) { observer.observe(h); });
  }

  // Copy buttons on code blocks.
  var content = document.querySelector(".tq-content[data-tq-code-copy]");
  if (content) {
    var label = content.getAttribute("data-tq-code-copy");
    var copied = content.getAttribute("data-tq-code-copied");
    content.querySelectorAll("pre").forEach(function (pre) {
      var code = pre.querySelector("code") || pre;
      // A block that scrolls sideways must be reachable by keyboard.
      if (!pre.hasAttribute("tabindex")) pre.setAttribute("tabindex", "0");
      var btn = document.createElement("button");
      btn.type = "button";
      btn.className = "tq-code-copy";
      btn.setAttribute("data-tq-copied", copied || "");
      btn.innerHTML = "<i class=\"bx bx-copy\" aria-hidden=\"true\"></i><span></span>";
      btn.querySelector("span").textContent = label || "Copy";
      btn.addEventListener("click", function () { copyText(code.textContent, btn); });
      var wrap = document.createElement("div");
      wrap.className = "tq-code";
      pre.parentNode.insertBefore(wrap, pre);
      wrap.appendChild(pre);
      wrap.appendChild(btn);
    });
  }

  // The page's Markdown and link.
  document.querySelectorAll("[data-tq-copy-md]").forEach(function (btn) {
    btn.addEventListener("click", function () {
      fetch(btn.getAttribute("data-tq-copy-md"), { headers: { Accept: "text/markdown" } })
        .then(function (r) { return r.ok ? r.text() : Promise.reject(r.status); })
        .then(function (text) { copyText(text, btn); }, function () {});
    });
  });
  document.querySelectorAll("[data-tq-copy-link]").forEach(function (btn) {
    btn.addEventListener("click", function () { copyText(btn.getAttribute("data-tq-copy-link"), btn); });
  });
  document.querySelectorAll("[data-tq-native-share]").forEach(function (btn) {
    if (!navigator.share) return;
    btn.hidden = false;
    btn.addEventListener("click", function () {
      navigator.share({ title: btn.getAttribute("data-tq-share-title") || document.title,
                        url: btn.getAttribute("data-tq-native-share") }).catch(function () {});
    });
  });
})();
