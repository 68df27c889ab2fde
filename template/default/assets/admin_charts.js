// The statistics page of the console: reads "/api/admin/stats" for the
// chosen period and draws its charts as inline SVG (daily bars with axes and
// a legend, horizontal bars for the file types) and the top document lists.
(function () {
  "use strict";
  var root = document.querySelector("[data-tqa-stats]");
  if (!root || !window.fetch) return;
  var SVG = "http://www.w3.org/2000/svg";

  function label(name) { return root.getAttribute("data-label-" + name) || name; }
  function $(sel, el) { return (el || document).querySelector(sel); }
  function $all(sel, el) { return Array.prototype.slice.call((el || document).querySelectorAll(sel)); }
  function num(n) { return Number(n || 0).toLocaleString(); }

  function el(name, attrs, text) {
    var e = document.createElementNS(SVG, name);
    for (var k in attrs) if (Object.prototype.hasOwnProperty.call(attrs, k)) e.setAttribute(k, attrs[k]);
    if (text !== undefined) e.textContent = text;
    return e;
  }

  // The smallest "round" number at or above `max` (1, 2, 5 times a power of ten).
  function niceMax(max) {
    if (max <= 4) return 4;
    var p = Math.pow(10, Math.floor(Math.log(max) / Math.LN10));
    var steps = [1, 2, 2.5, 5, 10];
    for (var i = 0; i < steps.length; i++) if (steps[i] * p >= max) return steps[i] * p;
    return 10 * p;
  }

  function legend(series) {
    var ul = document.createElement("ul");
    ul.className = "tqa-legend";
    series.forEach(function (s, i) {
      var li = document.createElement("li");
      var sw = document.createElement("span");
      sw.className = "tqa-legend__swatch tqa-series-" + i;
      sw.setAttribute("aria-hidden", "true");
      li.appendChild(sw);
      li.appendChild(document.createTextNode(s.name + " (" + num(s.total) + ")"));
      ul.appendChild(li);
    });
    return ul;
  }

  // Grouped daily bars of several series over the day labels.
  function drawBars(box, title, labels, series) {
    box.textContent = "";
    var W = 720, H = 240, left = 40, right = 8, top = 12, bottom = 30;
    var plotW = W - left - right, plotH = H - top - bottom;
    var max = 0;
    series.forEach(function (s) {
      s.total = 0;
      s.values.forEach(function (v) { s.total += v; if (v > max) max = v; });
    });
    var yMax = niceMax(max);
    var summary = title + ": " + series.map(function (s) { return s.name + " " + num(s.total); }).join(", ");
    var svg = el("svg", { viewBox: "0 0 " + W + " " + H, role: "img", "aria-label": summary,
                          "class": "tqa-chart__svg", preserveAspectRatio: "xMidYMid meet" });
    svg.appendChild(el("title", {}, summary));
    for (var g = 0; g <= 4; g++) {
      var y = top + plotH - (plotH * g) / 4;
      svg.appendChild(el("line", { x1: left, x2: W - right, y1: y, y2: y, "class": g === 0 ? "tqa-chart__axis" : "tqa-chart__grid" }));
      svg.appendChild(el("text", { x: left - 6, y: y + 4, "text-anchor": "end", "class": "tqa-chart__tick" }, num((yMax * g) / 4)));
    }
    var n = labels.length, group = plotW / Math.max(n, 1);
    var barW = Math.max(1.5, (group * 0.78) / series.length);
    var every = n > 10 ? Math.ceil(n / 8) : 1;
    labels.forEach(function (day, i) {
      var x0 = left + group * i + (group - barW * series.length) / 2;
      series.forEach(function (s, k) {
        var v = s.values[i] || 0;
        var h = (plotH * v) / yMax;
        var rect = el("rect", { x: x0 + barW * k, y: top + plotH - h, width: Math.max(barW - 1, 1), height: h,
                                rx: Math.min(2, barW / 3), "class": "tqa-series-" + k, "data-value": v });
        rect.appendChild(el("title", {}, day + " · " + s.name + ": " + num(v)));
        svg.appendChild(rect);
      });
      if (i % every === 0 || i === n - 1) {
        svg.appendChild(el("text", { x: left + group * i + group / 2, y: H - 10, "text-anchor": "middle",
                                     "class": "tqa-chart__tick" }, day.slice(5)));
      }
    });
    box.appendChild(svg);
    box.appendChild(legend(series));
  }

  // One horizontal bar per file type, with its count and share.
  function drawTypes(box, breakdown) {
    box.textContent = "";
    var keys = ["md", "media", "other", "skipped"];
    var total = 0;
    keys.forEach(function (k) { total += breakdown[k] || 0; });
    if (total === 0) {
      var p = document.createElement("p");
      p.className = "tqa-empty";
      p.textContent = label("no-data");
      box.appendChild(p);
      return;
    }
    var W = 360, row = 34, H = row * keys.length + 4, left = 92, right = 96;
    var summary = label("chart-types") + ": " + keys.map(function (k) { return label(k) + " " + num(breakdown[k]); }).join(", ");
    var svg = el("svg", { viewBox: "0 0 " + W + " " + H, role: "img", "aria-label": summary, "class": "tqa-chart__svg" });
    svg.appendChild(el("title", {}, summary));
    var max = 0;
    keys.forEach(function (k) { if ((breakdown[k] || 0) > max) max = breakdown[k]; });
    keys.forEach(function (k, i) {
      var v = breakdown[k] || 0, y = 4 + row * i;
      var w = ((W - left - right) * v) / max;
      svg.appendChild(el("text", { x: left - 8, y: y + row / 2 + 4, "text-anchor": "end", "class": "tqa-chart__label" }, label(k)));
      svg.appendChild(el("rect", { x: left, y: y + 6, width: W - left - right, height: row - 14, rx: 4, "class": "tqa-chart__track" }));
      var bar = el("rect", { x: left, y: y + 6, width: Math.max(w, v > 0 ? 2 : 0), height: row - 14, rx: 4,
                             "class": "tqa-type-" + k, "data-value": v });
      bar.appendChild(el("title", {}, label(k) + ": " + num(v)));
      svg.appendChild(bar);
      svg.appendChild(el("text", { x: W - right + 8, y: y + row / 2 + 4, "class": "tqa-chart__value" },
                         num(v) + " · " + Math.round((v * 100) / total) + "%"));
    });
    box.appendChild(svg);
  }

  function drawTop(list, rows, metric) {
    list.textContent = "";
    if (!rows || !rows.length) {
      var li = document.createElement("li");
      li.className = "tqa-empty";
      li.textContent = label("no-data");
      list.appendChild(li);
      return;
    }
    rows.forEach(function (r) {
      var li = document.createElement("li");
      var a = document.createElement("a");
      a.href = r.href;
      a.target = "_blank";
      a.rel = "noopener";
      a.textContent = r.title;
      li.appendChild(a);
      if (r.show_path) {
        var code = document.createElement("code");
        code.textContent = r.display_path;
        li.appendChild(document.createTextNode(" "));
        li.appendChild(code);
      }
      var count = document.createElement("span");
      count.className = "tqa-top__count";
      count.textContent = num(r[metric]);
      li.appendChild(count);
      list.appendChild(li);
    });
  }

  function render(data) {
    var s = data.series || {};
    drawBars($("[data-tqa-chart=engagement]", root), label("chart-engagement"), data.labels || [],
             [{ name: label("views"), values: s.views || [] }, { name: label("likes"), values: s.likes || [] }]);
    drawBars($("[data-tqa-chart=index]", root), label("chart-index"), data.labels || [],
             [{ name: label("indexed"), values: s.indexed || [] }, { name: label("updated"), values: s.updated || [] },
              { name: label("jobs"), values: s.jobs || [] }]);
    drawTypes($("[data-tqa-chart=types]", root), data.file_breakdown || {});
    $all("[data-tqa-total]", root).forEach(function (dd) {
      dd.textContent = num((data.summary || {})[dd.getAttribute("data-tqa-total")]);
    });
    $all("[data-tqa-top]", root).forEach(function (list) {
      drawTop(list, data[list.getAttribute("data-tqa-top")], list.getAttribute("data-metric"));
    });
    var life = data.lifetime || {};
    $all("[data-tqa-stat]").forEach(function (v) {
      var k = v.getAttribute("data-tqa-stat");
      if (life[k] !== undefined) v.textContent = typeof life[k] === "number" ? num(life[k]) : life[k];
    });
    root.setAttribute("data-tqa-period-shown", data.period || "");
  }

  function load(period) {
    $all("[data-tqa-period]", root).forEach(function (b) {
      b.setAttribute("aria-pressed", b.getAttribute("data-tqa-period") === period ? "true" : "false");
    });
    fetch("/api/admin/stats?period=" + encodeURIComponent(period), { credentials: "same-origin" })
      .then(function (res) {
        if (res.status === 401) { window.location.href = "/admin/login"; return null; }
        return res.json();
      })
      .then(function (r) {
        if (r && r.success) render(r.data);
        else if (r) $all("[data-tqa-chart]", root).forEach(function (b) { b.textContent = r.message || label("no-data"); });
      }, function () {
        $all("[data-tqa-chart]", root).forEach(function (b) { b.textContent = root.getAttribute("data-msg-network"); });
      });
  }

  $all("[data-tqa-period]", root).forEach(function (b) {
    b.addEventListener("click", function () { load(b.getAttribute("data-tqa-period")); });
  });
  load("7days");
})();
