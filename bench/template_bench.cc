// Template rendering throughput on a document page: a layout with head,
// header, navigation, a 200-entry sidebar, ~20 KB of trusted article HTML and
// a footer with loops and translated texts (the "T" function bound per render).
// Prints renders per second and the bytes the engine allocates per render.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "render/tpl/template.h"

// The counting allocator pairs malloc with free by design.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// Running totals of bytes requested and calls made through the global operator new. Only
// differences between two readings are used, so nothing resets them.
std::atomic<size_t> g_allocated{0};
std::atomic<size_t> g_allocations{0};

}  // namespace

// Replacement global operator new: counts the request, then allocates with malloc. A zero-byte
// request asks malloc for 1 byte, and failure throws std::bad_alloc, as operator new must.
void* operator new(std::size_t size) {
  g_allocated.fetch_add(size, std::memory_order_relaxed);
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Both delete forms call free, matching the malloc in operator new; the sized form ignores the
// size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using tq::tpl::Func;
using tq::tpl::FuncMap;
using tq::tpl::TemplateSet;
using tq::tpl::Value;
using tq::tpl::ValueList;
using tq::tpl::ValueMap;

// The layout places values in element text, attributes, URLs and a script element, loops over
// lists with and without index variables, and calls T, printf and len. Its "main" block is filled
// by the page template.
constexpr const char* kLayout = R"(<!DOCTYPE html>
<html lang="{{.Lang}}">
<head>
<meta charset="utf-8">
<title>{{.Title}} · {{.Site.Name}}</title>
<meta name="description" content="{{.Description}}">
<link rel="stylesheet" href="{{.Site.Base}}/static/site.css?v={{.Site.Version}}">
<script>window.tq = {{.Config}};</script>
</head>
<body class="{{if .Dark}}dark{{else}}light{{end}}">
<header class="top"><a class="brand" href="{{.Site.Base}}/">{{.Site.Name}}</a>
<nav>{{range .Nav}}<a href="{{.url}}"{{if .active}} class="active"{{end}}>{{.title}}</a>{{end}}</nav>
<form action="{{.Site.Base}}/search"><input name="q" placeholder="{{T "search.placeholder"}}"></form>
</header>
<aside class="sidebar"><ul>
{{- range $i, $e := .Sidebar}}
<li class="item{{if $e.active}} active{{end}}" data-index="{{$i}}"><a href="{{$e.url}}" title="{{$e.title}}">{{$e.title}}</a></li>
{{- end}}
</ul></aside>
<main>{{block "main" .}}{{end}}</main>
<footer>
{{- range .Footer}}
<section><h4>{{T .heading}}</h4><ul>{{range .links}}<li><a href="{{.url}}">{{.title}}</a></li>{{end}}</ul></section>
{{- end}}
<p>{{T "footer.copyright" .Site.Year .Site.Name}}</p>
<p>{{printf "%d pages" (len .Sidebar)}} · {{T "footer.powered"}}</p>
</footer>
</body>
</html>
)";

// The page defines "main" and then runs "layout" with the same data, so executing "page" renders
// the whole layout with the article inside it.
constexpr const char* kPage =
    R"({{define "main"}}<article><h1>{{.Title}}</h1><div class="meta">{{T "doc.updated"}} {{.Updated}}</div>
{{.Content}}</article>{{end}}{{template "layout" .}})";

// Lowercase keys, because the nav, sidebar and footer loops read .title, .url and .active.
Value Link(const std::string& title, const std::string& url, bool active) {
  return Value(ValueMap{{"title", Value(title)}, {"url", Value(url)}, {"active", Value(active)}});
}

// Six nav links with Guide active; 200 sidebar entries with entry 42 active, each title holding &
// and angle brackets; at least 20,000 bytes of article HTML wrapped with Value::HTML; and four
// footer sections of five links each. Title and Description also carry quotes, & and angle
// brackets.
Value PageData() {
  ValueList nav;
  for (const char* n : {"Guide", "Reference", "API", "Examples", "Blog", "Community"}) {
    nav.push_back(Link(n, std::string("/") + n, std::string(n) == "Guide"));
  }
  ValueList sidebar;
  for (int i = 0; i < 200; ++i) {
    sidebar.push_back(Link("Chapter " + std::to_string(i) + ": configuring & deploying <things>",
                           "/docs/guide/chapter-" + std::to_string(i) + "?lang=en", i == 42));
  }
  std::string content;
  while (content.size() < 20000) {
    content += "<h2 id=\"s\">A section</h2><p>This paragraph explains <strong>an idea</strong> with "
               "<code>inline code</code>, a <a href=\"/api/ref#x\">link</a> and more prose to fill "
               "the length of a real document page.</p>\n<pre><code>fmt.Println(\"hello\")</code></pre>\n";
  }
  ValueList footer;
  for (const char* heading : {"footer.docs", "footer.community", "footer.company", "footer.legal"}) {
    ValueList links;
    for (int k = 0; k < 5; ++k) {
      links.push_back(Link(std::string("Link ") + std::to_string(k), "/f/" + std::to_string(k), false));
    }
    footer.push_back(Value(ValueMap{{"heading", Value(heading)}, {"links", Value(std::move(links))}}));
  }
  ValueMap site{{"Name", Value("Tolvanic Docs")},
                {"Base", Value("https://docs.example")},
                {"Version", Value("1.4.2")},
                {"Year", Value(2026)}};
  ValueMap config{{"base", Value("https://docs.example")}, {"search", Value(true)}, {"lang", Value("en")}};
  return Value(ValueMap{
      {"Lang", Value("en")},
      {"Title", Value("Configuring \"things\" & more")},
      {"Description", Value("How to configure the server: options, files and <defaults>.")},
      {"Site", Value(std::move(site))},
      {"Config", Value(std::move(config))},
      {"Dark", Value(false)},
      {"Nav", Value(std::move(nav))},
      {"Sidebar", Value(std::move(sidebar))},
      {"Content", Value::HTML(std::move(content))},
      {"Footer", Value(std::move(footer))},
      {"Updated", Value("2026-03-01")},
  });
}

Func Translator(std::string lang) {
  return [lang](std::span<const Value> args) -> tq::Result<Value> {
    if (args.empty()) return tq::InvalidArgument("T needs a key");
    const std::string& key = args[0].AsString();
    if (key == "footer.copyright" && args.size() >= 3) {
      return Value("© " + args[1].ToText() + " " + args[2].ToText());
    }
    return Value(lang + ":" + key);
  };
}

}  // namespace

int main() {
  // T is given at parse time with the prefix "base" and again on each Execute with "en", so the
  // prefix in the output shows which binding a render used.
  FuncMap funcs{{"T", Translator("base")}};
  auto set = TemplateSet::Parse({{"layout", kLayout}, {"page", kPage}}, funcs);
  if (!set.ok()) {
    std::fprintf(stderr, "parse: %s\n", set.status().message().c_str());
    return 1;
  }
  const TemplateSet& ts = **set;
  Value data = PageData();
  FuncMap overrides{{"T", Translator("en")}};

  std::string out;
  // One checked render before timing reports any template error and records the page size printed
  // at the end.
  tq::Status st = ts.Execute("page", data, &overrides, &out);
  if (!st.ok()) {
    std::fprintf(stderr, "execute: %s\n", st.message().c_str());
    return 1;
  }
  const size_t page_bytes = out.size();

  // Throughput: the output buffer is reused, as a server reusing response buffers would.
  double best = 0;
  // Three rounds; each renders in batches of 50 and reads the clock only between batches, stopping
  // once 0.5 s have passed. The best rate of the three is kept, so a round slowed by other load
  // does not set the figure.
  for (int round = 0; round < 3; ++round) {
    int renders = 0;
    auto start = std::chrono::steady_clock::now();
    double secs = 0;
    while (secs < 0.5) {
      for (int k = 0; k < 50; ++k) {
        out.clear();
        if (!ts.Execute("page", data, &overrides, &out).ok()) std::abort();
      }
      renders += 50;
      secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    best = std::max(best, renders / secs);
  }

  // Counted over 200 renders into the reused `out`, after the timing loop has already grown it.
  // For example, 2,048,000 bytes over 200 renders gives 10.0 KB per render.
  constexpr int kCounted = 200;
  size_t bytes_before = g_allocated.load();
  size_t count_before = g_allocations.load();
  for (int k = 0; k < kCounted; ++k) {
    out.clear();
    if (!ts.Execute("page", data, &overrides, &out).ok()) std::abort();
  }
  double engine_kb = (g_allocated.load() - bytes_before) / 1024.0 / kCounted;
  double engine_allocs = static_cast<double>(g_allocations.load() - count_before) / kCounted;

  bytes_before = g_allocated.load();
  // The same count with a new string for each render, so the growth of the output buffer is
  // included; the gap between the two figures is that cost.
  for (int k = 0; k < kCounted; ++k) {
    std::string fresh;
    if (!ts.Execute("page", data, &overrides, &fresh).ok()) std::abort();
  }
  double fresh_kb = (g_allocated.load() - bytes_before) / 1024.0 / kCounted;

  std::printf("template page: %zu bytes of HTML, 200 sidebar entries\n", page_bytes);
  std::printf("template render: %.0f renders/s, %.1f KB allocated per render (%.0f allocations)\n", best,
              engine_kb, engine_allocs);
  std::printf("template render, fresh output string: %.1f KB allocated per render\n", fresh_kb);
  return 0;
}
