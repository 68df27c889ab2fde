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

namespace {

// The text of a row between its outer bars: trimmed, one leading and one
// trailing "|" removed.
std::string_view RowInner(std::string_view line) {
  std::string_view s = TrimText(line);
  if (StartsWith(s, "|")) s.remove_prefix(1);
  if (EndsWith(s, "|")) s.remove_suffix(1);
  return s;
}

// Calls fn(cell) for each cell of splitTableRow(line), in order, with views
// into `line`.
template <class Fn>
void ForEachCell(std::string_view line, Fn fn) {
  std::string_view s = RowInner(line);
  size_t start = 0;
  while (true) {
    size_t bar = s.find('|', start);
    if (bar == std::string_view::npos) {
      fn(TrimText(s.substr(start)));
      return;
    }
    fn(TrimText(s.substr(start, bar - start)));
    start = bar + 1;
  }
}

// The number of cells splitTableRow(line) gives.
size_t CellCount(std::string_view line) {
  std::string_view s = RowInner(line);
  size_t n = 1;
  for (size_t bar = s.find('|'); bar != std::string_view::npos; bar = s.find('|', bar + 1)) ++n;
  return n;
}

// The alignment name of a separator cell: "center", "right", "left" or ""
// (none needs escaping).
const char* AlignOf(std::string_view cell) {
  std::string_view c = TrimSpace(cell);
  bool left = StartsWith(c, ":"), right = EndsWith(c, ":");
  if (left && right) return "center";
  if (right) return "right";
  if (left) return "left";
  return "";
}

// Calls fn(index, cell) for each cell of a row given as its cells or as its
// line.
template <class Fn>
void ForEachIndexed(const std::vector<std::string>& cells, Fn fn) {
  for (size_t i = 0; i < cells.size(); ++i) fn(i, std::string_view(cells[i]));
}
template <class Fn>
void ForEachIndexed(std::string_view line, Fn fn) {
  size_t i = 0;
  ForEachCell(line, [&](std::string_view cell) { fn(i++, cell); });
}

// The table's HTML appended to `out`. `header_cells` is the header's cell
// count, `aligns` the alignment name of each header column, HTML-escaped
// ("" for none), `cols` the
// largest cell count of header and rows. Short rows are filled up to the
// column count, but never beyond kMaxPaddedColumns cells, so that one very
// wide row cannot multiply the output of every other row: the output stays
// linear in the input.
template <class Row>
void AppendTable(std::string& out, size_t header_cells, const std::vector<std::string_view>& aligns,
                 size_t cols, const Row& header, const std::vector<Row>& rows,
                 std::string_view base_path) {
  if (cols == 0) return;
  constexpr size_t kMaxPaddedColumns = 64;
  const size_t pad = std::min(cols, kMaxPaddedColumns);
  auto open_cell = [&](std::string_view tag, size_t i) {
    out += tag;
    if (i < header_cells && i < aligns.size() && !aligns[i].empty()) {
      out += " style=\"text-align:";
      out += aligns[i];
      out += '"';
    }
    out += '>';
  };
  auto row = [&](const Row& cells, std::string_view open, std::string_view close) {
    size_t n = 0;
    ForEachIndexed(cells, [&](size_t i, std::string_view cell) {
      open_cell(open, i);
      AppendInlineMD(out, cell, base_path);
      out += close;
      n = i + 1;
    });
    for (size_t i = n; i < pad; ++i) {
      open_cell(open, i);
      out += close;
    }
  };
  out += "<div class=\"table-responsive\"><table>\n<thead>\n<tr>";
  row(header, std::string_view("<th"), std::string_view("</th>"));
  out += "</tr>\n</thead>\n<tbody>\n";
  for (const Row& r : rows) {
    out += "<tr>";
    row(r, std::string_view("<td"), std::string_view("</td>"));
    out += "</tr>\n";
  }
  out += "</tbody>\n</table></div>\n";
}

}  // namespace

std::vector<std::string> splitTableRow(std::string_view line) {
  std::vector<std::string> cells;
  ForEachCell(line, [&](std::string_view cell) { cells.emplace_back(cell); });
  return cells;
}

std::vector<std::string> parseTableAligns(std::string_view separator, size_t columns) {
  std::vector<std::string> aligns(columns);
  size_t i = 0;
  ForEachCell(separator, [&](std::string_view cell) {
    if (i < columns) aligns[i] = AlignOf(cell);
    ++i;
  });
  return aligns;
}

std::string renderMarkdownTable(const std::vector<std::string>& header,
                                const std::vector<std::string>& aligns,
                                const std::vector<std::vector<std::string>>& rows,
                                std::string_view base_path) {
  size_t cols = header.size();
  for (const auto& r : rows) cols = std::max(cols, r.size());
  std::vector<std::string> escaped(aligns.size());
  for (size_t i = 0; i < aligns.size(); ++i) AppendEscaped(escaped[i], aligns[i]);
  std::vector<std::string_view> names(escaped.begin(), escaped.end());
  std::string out;
  AppendTable(out, header.size(), names, cols, header, rows, base_path);
  return out;
}

void AppendTableLines(std::string& out, std::string_view header, std::string_view separator,
                      const std::vector<std::string_view>& rows, std::string_view base_path) {
  const size_t header_cells = CellCount(header);
  size_t cols = header_cells;
  for (std::string_view r : rows) cols = std::max(cols, CellCount(r));
  thread_local std::vector<std::string_view> aligns;
  aligns.assign(header_cells, std::string_view());
  size_t i = 0;
  ForEachCell(separator, [&](std::string_view cell) {
    if (i < header_cells) aligns[i] = AlignOf(cell);
    ++i;
  });
  AppendTable(out, header_cells, aligns, cols, header, rows, base_path);
  if (aligns.capacity() > 4096) std::vector<std::string_view>().swap(aligns);
}

}  // namespace tq::engine::internal
