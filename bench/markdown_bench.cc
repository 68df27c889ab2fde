// Markdown rendering throughput on a generated corpus of realistic documents
// (about 5 MB: headings, paragraphs with inline markup and links, lists,
// tables, code blocks), beside md4c and cmark-gfm rendering the same bytes.
#include <cmark-gfm.h>
#include <md4c-html.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "engine/markdown.h"

namespace {

// Builds one generated document; the number n appears in the title and in one link, so each
// document differs slightly. Each of the six sections holds an emphasised heading, a prose
// paragraph with code and two links, a nested bullet list, an ordered list, a four-row aligned
// table, a fenced code block, a quote and a thematic break.
std::string Document(int n) {
  std::string d = "# Guide " + std::to_string(n) + "\n\n";
  for (int s = 0; s < 6; ++s) {
    d += "## Section " + std::to_string(s) + " of the *handbook*\n\n";
    d += "This paragraph explains **an important idea** with `inline code`, a "
         "[link to the API](../api/reference.md#section-" + std::to_string(s) +
         ") and an [external page](https://example.org/docs?page=" + std::to_string(n) +
         "). It goes on for a while so that the paragraph has the length of real prose, "
         "with _emphasis_ here and there and a few more words.\n\n";
    d += "- First item with `code`\n- Second item with a [link](intro.md)\n"
         "- Third item\n  - Nested item\n\n";
    d += "1. Step one\n2. Step two\n3. Step three\n\n";
    d += "| Name | Type | Default |\n|:-----|:----:|--------:|\n";
    for (int r = 0; r < 4; ++r) {
      d += "| option_" + std::to_string(r) + " | string | `\"value\"` |\n";
    }
    d += "\n```go\nfunc main() {\n\tfmt.Println(\"hello\", " + std::to_string(s) +
         ")\n}\n```\n\n> A quote with a note.\n\n---\n\n";
  }
  return d;
}

// The best of kRounds timed passes over the corpus, so that a pass slowed by
// other work on the machine does not decide the figure.
constexpr int kRounds = 7;

// Times kRounds passes of `render` over every document and returns the highest rate. The rate
// counts input bytes (`total`), not output, so all three renderers are measured against the same
// figure: 5,000,000 bytes in 0.05 s gives 100 MB/s.
double MBPerSecond(const std::vector<std::string>& docs, size_t total,
                   const std::function<size_t(const std::string&)>& render) {
  double best = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Each render's output size is summed into `sink`, so the results are used; a total of zero
    // aborts, so a renderer that produced nothing cannot report a rate.
    size_t sink = 0;
    auto start = std::chrono::steady_clock::now();
    for (const auto& d : docs) sink += render(d);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (sink == 0) std::abort();
    best = std::max(best, total / secs / 1e6);
  }
  return best;
}

// md4c output callback: `user` is the std::string passed to md_html, and each chunk of HTML is
// appended to it.
void AppendOut(const MD_CHAR* text, MD_SIZE size, void* user) {
  static_cast<std::string*>(user)->append(text, size);
}

}  // namespace

int main() {
  std::vector<std::string> docs;
  size_t total = 0;
  // Documents are added until the corpus reaches 5 MB, so the last document may carry it a little
  // past that.
  for (int n = 0; total < 5 * 1000 * 1000; ++n) {
    docs.push_back(Document(n));
    total += docs.back().size();
  }
  double ours = MBPerSecond(docs, total, [](const std::string& d) {
    return tq::engine::RenderMarkdown(d, "guide").size();
  });
  double md4c = MBPerSecond(docs, total, [](const std::string& d) {
    std::string out;
    md_html(d.data(), static_cast<MD_SIZE>(d.size()), AppendOut, &out, MD_DIALECT_GITHUB, 0);
    return out.size();
  });
  double cmark = MBPerSecond(docs, total, [](const std::string& d) {
    // cmark_markdown_to_html returns a malloc'd NUL-terminated string; its length is taken before
    // it is released with free.
    char* html = cmark_markdown_to_html(d.data(), d.size(), CMARK_OPT_DEFAULT);
    size_t n = std::string(html).size();
    std::free(html);
    return n;
  });
  std::printf("Markdown rendering, %zu documents, %.1f MB (best of %d)\n", docs.size(), total / 1e6,
              kRounds);
  std::printf("ours       %8.1f MB/s\n", ours);
  // A ratio above 1 means ours renders more bytes per second than the other library.
  std::printf("md4c       %8.1f MB/s   ours/md4c  %.2f\n", md4c, ours / md4c);
  std::printf("cmark-gfm  %8.1f MB/s   ours/cmark %.2f\n", cmark, ours / cmark);
  return 0;
}
