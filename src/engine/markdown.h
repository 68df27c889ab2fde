// The Markdown renderer of documents: front matter, titles, plain text for
// descriptions and the search index, line-oriented HTML rendering with
// headings, fenced code, pipe tables, flat lists, rules and paragraphs, and the
// table of contents read back from rendered HTML. Pure functions over text;
// safe from any number of threads at once.
#pragma once

#include <string>
#include <string_view>

namespace tq::engine {

struct FrontMatter {
  std::string Title;        // key title
  std::string Description;  // key description
  std::string Tags;         // key tags, one text, "[", "]" and spaces trimmed at both ends
  std::string Author;       // key author
  std::string Date;         // the last of the keys date, published, published_at
  std::string Body;         // the text after the block; the whole text without one
};

// Reads a leading "---" block of "key: value" lines. The text must begin with
// "---" and a line break; the block ends at the first line break followed by
// "---", which may be followed by one line break. Keys are lower-cased, values
// trimmed of white space and then of quotes; unknown keys are ignored and a
// later line wins. Without a block only Body is set.
FrontMatter ParseFrontMatter(std::string_view text);

// The front-matter title, else the first level-1 heading of Body, else `fallback`.
std::string ExtractTitle(std::string_view text, std::string_view fallback);

// Body without Markdown syntax: code blocks and images become a space, links
// their text, code spans, headings, bold and italic their content, "#" goes,
// and white space collapses to single spaces. Not HTML-escaped.
std::string StripMarkdown(std::string_view text);

// Body rendered to HTML. `base_path` is the URL folder of the document without
// a trailing slash ("/guide/setup"); relative link and image targets resolve
// against it. Every text of the document comes out HTML-escaped, and every URL
// written into an attribute is escaped and free of script schemes.
std::string RenderMarkdown(std::string_view text, std::string_view base_path);

// The id of a heading: trimmed, lower-cased, "a"-"z", "0"-"9", "-" and "_"
// kept, space and "/" as "-", other ASCII dropped, non-ASCII kept (an invalid
// byte as U+FFFD), "-" trimmed at both ends; "section" when nothing is left.
std::string slugifyHeading(std::string_view text);

// Table-of-contents items for the h2 and h3 elements with an id in rendered
// HTML: <li class="toc-item toc-level-{2|3}"><a class="toc-link"
// href="#{id}">{text}</a></li>, joined with nothing between; "" when none.
std::string BuildTOCHTML(std::string_view html);

}  // namespace tq::engine
