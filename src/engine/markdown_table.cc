// Pipe tables: which lines belong to a table, cells, alignments and the
// table's HTML inside its scrolling wrapper.
#include <algorithm>
#include <string>
#include <vector>

#include "core/strutil.h"
#include "engine/internal/markdown_internal.h"
#include "engine/internal/text.h"

namespace tq::engine::internal {

bool looksLikeTableRow(std::string_view line) {
  if (line.empty() || line.find('|') == std::string_view::npos) return false;
  if (line.find('\n') != std::string_view::npos) {
    return !Matches(HeadingRE(), line) && !Matches(BulletRE(), line) &&
           !Matches(NumberedRE(), line);
  }
  size_t level = 0;
  std::string_view text;
  return !ScanHeading(line, &level, &text) && !ScanBullet(line, &text) &&
         !ScanNumbered(line, &text);
}

namespace {

// ^:?-{3,}:?$
bool IsSeparatorCell(std::string_view c) {
  size_t i = 0;
  if (i < c.size() && c[i] == ':') ++i;
  size_t dashes = 0;
  while (i < c.size() && c[i] == '-') ++i, ++dashes;
  if (dashes < 3) return false;
  if (i < c.size() && c[i] == ':') ++i;
  return i == c.size();
}

}  // namespace

bool isTableSeparator(std::string_view line) {
  if (line.empty()) return false;
  // The cells of splitTableRow, each of which must be a separator cell.
  std::string_view s = TrimText(line);
  if (StartsWith(s, "|")) s.remove_prefix(1);
  if (EndsWith(s, "|")) s.remove_suffix(1);
  size_t start = 0;
  while (true) {
    size_t bar = s.find('|', start);
    std::string_view part = s.substr(start, bar == std::string_view::npos ? s.npos : bar - start);
    if (!IsSeparatorCell(TrimText(part))) return false;
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return true;
}

std::vector<std::string> splitTableRow(std::string_view line) {
  std::string_view s = TrimText(line);
  if (StartsWith(s, "|")) s.remove_prefix(1);
  if (EndsWith(s, "|")) s.remove_suffix(1);
  std::vector<std::string> cells;
  size_t start = 0;
  while (true) {
    size_t bar = s.find('|', start);
    std::string_view part = s.substr(start, bar == std::string_view::npos ? s.npos : bar - start);
    cells.emplace_back(TrimText(part));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return cells;
}

std::vector<std::string> parseTableAligns(std::string_view separator, size_t columns) {
  std::vector<std::string> cells = splitTableRow(separator);
  std::vector<std::string> aligns(columns);
  for (size_t i = 0; i < columns && i < cells.size(); ++i) {
    std::string_view c = TrimSpace(cells[i]);
    bool left = StartsWith(c, ":"), right = EndsWith(c, ":");
    if (left && right) aligns[i] = "center";
    else if (right) aligns[i] = "right";
    else if (left) aligns[i] = "left";
  }
  return aligns;
}

std::string renderMarkdownTable(const std::vector<std::string>& header,
                                const std::vector<std::string>& aligns,
                                const std::vector<std::vector<std::string>>& rows,
                                std::string_view base_path) {
  size_t cols = header.size();
  for (const auto& r : rows) cols = std::max(cols, r.size());
  if (cols == 0) return "";
  // Short rows are filled up to the column count, but never beyond
  // kMaxPaddedColumns cells, so that one very wide row cannot multiply the
  // output of every other row: the output stays linear in the input.
  constexpr size_t kMaxPaddedColumns = 64;
  auto width = [&](size_t own) { return std::max(own, std::min(cols, kMaxPaddedColumns)); };
  auto style = [&](std::string& out, size_t i) {
    if (i >= header.size() || i >= aligns.size() || aligns[i].empty()) return;
    out += " style=\"text-align:";
    AppendEscaped(out, aligns[i]);
    out += "\"";
  };
  std::string out = "<div class=\"table-responsive\"><table>\n<thead>\n<tr>";
  for (size_t i = 0, n = width(header.size()); i < n; ++i) {
    out += "<th";
    style(out, i);
    out += ">";
    if (i < header.size()) AppendInlineMD(out, header[i], base_path);
    out += "</th>";
  }
  out += "</tr>\n</thead>\n<tbody>\n";
  for (const auto& r : rows) {
    out += "<tr>";
    for (size_t i = 0, n = width(r.size()); i < n; ++i) {
      out += "<td";
      style(out, i);
      out += ">";
      if (i < r.size()) AppendInlineMD(out, r[i], base_path);
      out += "</td>";
    }
    out += "</tr>\n";
  }
  out += "</tbody>\n</table></div>\n";
  return out;
}

}  // namespace tq::engine::internal
