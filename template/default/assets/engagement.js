// Views and likes of the document page: one view is reported when the page
// opens, and the like button adds or takes back this browser's like. The
// counts shown come from the server's answers.
(function () {
  "use strict";
  var box = document.querySelector("[data-tq-engagement]");
  if (!box || !window.fetch) return;
  var path = box.getAttribute("data-tq-engagement");
  var button = box.querySelector("[data-tq-like]");
  var likes = box.querySelector("[data-tq-like-count]");
  var views = document.querySelector("[data-tq-view-count]");

  function call(method, action) {
    var opts = { method: method, credentials: "same-origin", headers: {} };
    var url = "/api/doc/engagement";
    if (method === "DELETE") {
      url += "?path=" + encodeURIComponent(path);
    } else {
      opts.headers["Content-Type"] = "application/json";
      opts.body = JSON.stringify({ path: path, action: action });
    }
    return fetch(url, opts).then(function (res) {
      return res.json().catch(function () { return { success: false }; });
    });
  }

  function paint(data) {
    if (!data) return;
    if (views && typeof data.view_count === "number") views.textContent = String(data.view_count);
    if (likes && typeof data.like_count === "number") likes.textContent = String(data.like_count);
    if (button && typeof data.is_liked === "boolean") {
      button.setAttribute("aria-pressed", data.is_liked ? "true" : "false");
      var icon = button.querySelector(".bx");
      if (icon) icon.className = "bx " + (data.is_liked ? "bxs-heart" : "bx-heart");
    }
  }

  call("POST", "view").then(function (r) { if (r && r.success) paint(r.data); }, function () {});

  if (!button) return;
  button.addEventListener("click", function () {
    if (button.getAttribute("aria-busy") === "true") return;
    var liked = button.getAttribute("aria-pressed") === "true";
    button.setAttribute("aria-busy", "true");
    var done = function (r) {
      button.removeAttribute("aria-busy");
      if (r && r.success) {
        button.removeAttribute("data-tq-like-error");
        paint(r.data);
      } else {
        button.setAttribute("data-tq-like-error", "1");
        button.title = button.getAttribute("data-tq-like-failed") || "";
      }
    };
    (liked ? call("DELETE") : call("POST", "like")).then(done, function () { done(null); });
  });
})();
