/*
 * Parses multipart/form-data bodies fed in pieces. Unconsumed bytes wait in buf_ while Run steps
 * through preamble, boundary line, header block and content. Each state erases only what it has
 * decided and otherwise waits for more bytes. StartPart turns a header block into the
 * MultipartPart given to on_part_begin, and content goes to on_part_data minus a tail that could
 * start the delimiter. Every failure passes through Fail, which latches it for all later calls,
 * and ParseMultipartForm collects whole parts in memory.
 */
#include "core/multipart.h"

#include "core/strutil.h"

namespace tq {
namespace {

bool IsBoundaryChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

// Header-name bytes are printable ASCII minus the listed separators; control bytes, space, DEL and
// non-ASCII bytes all fail the first test whether char is signed or not.
bool IsTokenChar(char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

// The parameters after a media type or disposition type ("; a=1; b=\"x y\""),
// names in lower case; false when a quoted value is not closed.
bool ParseParams(std::string_view s, std::vector<std::pair<std::string, std::string>>* out) {
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ';' || s[i] == ' ' || s[i] == '\t')) ++i;
    size_t eq = s.find('=', i);
    size_t semi = s.find(';', i);
    // Example: in "; flag; a=1" the ';' after flag comes before any '=', so i jumps to that ';'
    // and only a=1 is kept.
    if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
      // A parameter without a value is skipped.
      if (semi == std::string_view::npos) break;
      i = semi;
      continue;
    }
    std::string key = AsciiLower(TrimSpace(s.substr(i, eq - i)));
    i = eq + 1;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    std::string value;
    if (i < s.size() && s[i] == '"') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        char c = s[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\' && i < s.size()) c = s[i++];
        value.push_back(c);
      }
      if (!closed) return false;
    } else {
      size_t end = s.find(';', i);
      value = std::string(TrimSpace(s.substr(i, end == std::string_view::npos ? end : end - i)));
      i = end == std::string_view::npos ? s.size() : end;
    }
    out->emplace_back(std::move(key), std::move(value));
  }
  return true;
}

}  // namespace

// Only the first boundary parameter counts: if it is invalid the result is nothing even when a
// later one would pass, and an unclosed quote in any parameter also gives nothing.
std::optional<std::string> MultipartBoundary(std::string_view content_type) {
  size_t semi = content_type.find(';');
  if (!EqualFoldAscii(TrimSpace(content_type.substr(0, semi)), "multipart/form-data")) {
    return std::nullopt;
  }
  if (semi == std::string_view::npos) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> params;
  if (!ParseParams(content_type.substr(semi + 1), &params)) return std::nullopt;
  for (const auto& [key, value] : params) {
    if (key != "boundary") continue;
    if (value.empty() || value.size() > 70 || value.back() == ' ') return std::nullopt;
    for (char c : value) {
      if (!IsBoundaryChar(c)) return std::nullopt;
    }
    return value;
  }
  return std::nullopt;
}

// The CRLF before "--" belongs to the delimiter, so the CRLF ending a part's content is never
// delivered as data; boundary "xyz" gives the 7-byte "\r\n--xyz".
MultipartParser::MultipartParser(std::string boundary, MultipartLimits limits, Callbacks callbacks)
    : delimiter_("\r\n--" + boundary), limits_(limits), cb_(std::move(callbacks)) {
  // The first boundary may open the body without a line break before it.
  buf_ = "\r\n";
}

// Callback errors also come through here, so they keep their message but become InvalidArgument
// with the "multipart: " prefix; the buffer is freed and the stored status answers every later
// Feed and Finish.
Status MultipartParser::Fail(std::string message) {
  state_ = State::kFailed;
  buf_.clear();
  error_ = InvalidArgument("multipart: " + message);
  return error_;
}

// After the closing boundary further bytes are ignored, not buffered, so an epilogue of any length
// costs no memory.
Status MultipartParser::Feed(std::string_view bytes) {
  if (state_ == State::kFailed) return error_;
  if (state_ == State::kEpilogue) return Status::OK();
  buf_.append(bytes.data(), bytes.size());
  return Run();
}

Status MultipartParser::Finish() {
  if (state_ == State::kFailed) return error_;
  if (state_ != State::kEpilogue) return Fail("body ends before its closing boundary");
  return Status::OK();
}

// Blank header lines are skipped, while folded lines and lines with no name before ':' fail. Of
// repeated name or filename parameters the first wins; name="" still counts as named, and
// filename="" sets has_filename.
Status MultipartParser::StartPart(std::string_view head) {
  MultipartPart part;
  while (!head.empty()) {
    size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    if (line.empty()) continue;
    if (line[0] == ' ' || line[0] == '\t') return Fail("folded part header");
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return Fail("bad part header");
    for (char c : line.substr(0, colon)) {
      if (!IsTokenChar(c)) return Fail("bad part header");
    }
    part.headers.emplace(std::string(line.substr(0, colon)),
                         std::string(TrimSpace(line.substr(colon + 1))));
  }
  // A part sent with no headers at all arrives here with an empty map and fails at this check.
  auto cd = part.headers.find(std::string_view("Content-Disposition"));
  if (cd == part.headers.end()) return Fail("part without Content-Disposition");
  std::string_view disposition = cd->second;
  size_t semi = disposition.find(';');
  if (!EqualFoldAscii(TrimSpace(disposition.substr(0, semi)), "form-data")) {
    return Fail("part is not form-data");
  }
  std::vector<std::pair<std::string, std::string>> params;
  if (semi != std::string_view::npos && !ParseParams(disposition.substr(semi + 1), &params)) {
    return Fail("bad Content-Disposition");
  }
  bool named = false;
  for (auto& [key, value] : params) {
    if (key == "name" && !named) {
      part.name = std::move(value);
      named = true;
    } else if (key == "filename" && !part.has_filename) {
      part.filename = std::move(value);
      part.has_filename = true;
    }
  }
  if (!named) return Fail("part without a name");
  auto ct = part.headers.find(std::string_view("Content-Type"));
  if (ct != part.headers.end()) part.content_type = ct->second;
  if (cb_.on_part_begin) {
    Status s = cb_.on_part_begin(part);
    if (!s.ok()) return Fail(s.message());
  }
  return Status::OK();
}

Status MultipartParser::Run() {
  for (;;) {
    switch (state_) {
      case State::kPreamble: {
        size_t at = buf_.find(delimiter_);
        if (at == std::string::npos) {
          // Only the last delimiter-size minus one bytes could still start a delimiter: with a
          // 7-byte delimiter and 100 buffered bytes, 94 are dropped and 6 kept. The content state
          // keeps the same tail.
          if (buf_.size() >= delimiter_.size()) buf_.erase(0, buf_.size() - (delimiter_.size() - 1));
          return Status::OK();
        }
        buf_.erase(0, at + delimiter_.size());
        state_ = State::kAfterBoundary;
        break;
      }
      case State::kAfterBoundary: {
        if (buf_.size() < 2) return Status::OK();
        if (buf_[0] == '-' && buf_[1] == '-') {
          // The closing boundary: whatever follows is an epilogue.
          buf_.clear();
          state_ = State::kEpilogue;
          return Status::OK();
        }
        // Blanks may pad the boundary line, up to a bound.
        const size_t window = 258;
        // With no CRLF in view, a trailing '\r' is left unchecked as it may begin one, and 258
        // buffered bytes without a CRLF fail. Any non-blank byte fails, so a match that is only
        // the start of a longer boundary string, e.g. "--xyzw" for boundary "xyz", ends the parse.
        std::string_view line = std::string_view(buf_).substr(0, window);
        size_t eol = line.find("\r\n");
        size_t scan = eol;
        if (eol == std::string::npos) scan = line.back() == '\r' ? line.size() - 1 : line.size();
        for (size_t i = 0; i < scan; ++i) {
          if (line[i] != ' ' && line[i] != '\t') return Fail("bad boundary line");
        }
        if (eol == std::string::npos) {
          if (buf_.size() >= window) return Fail("bad boundary line");
          return Status::OK();
        }
        buf_.erase(0, eol + 2);
        // Counted once the opening boundary line is complete: with max_parts 128 the 129th opening
        // boundary fails before its headers are read; the closing boundary is never counted.
        if (++parts_ > limits_.max_parts) return Fail("too many parts");
        state_ = State::kHeaders;
        break;
      }
      case State::kHeaders: {
        size_t head_len = 0;
        size_t consumed = 0;
        if (buf_.size() >= 2 && buf_[0] == '\r' && buf_[1] == '\n') {
          consumed = 2;  // a part without headers
        } else {
          // The block's end is looked for only where it may lie, so the
          // outcome never depends on how the body was cut.
          const size_t window = limits_.max_part_header_bytes + 2;
          // With the default 8192-byte limit the window is 8194 bytes, and 8194 buffered bytes
          // without "\r\n\r\n" fail even if more would follow.
          size_t end = std::string_view(buf_).substr(0, window).find("\r\n\r\n");
          if (end == std::string::npos) {
            if (buf_.size() >= window) return Fail("part header too large");
            return Status::OK();
          }
          head_len = end + 2;
          consumed = end + 4;
        }
        if (head_len > limits_.max_part_header_bytes) return Fail("part header too large");
        Status s = StartPart(std::string_view(buf_).substr(0, head_len));
        if (!s.ok()) return s;
        buf_.erase(0, consumed);
        part_bytes_ = 0;
        state_ = State::kContent;
        break;
      }
      case State::kContent: {
        size_t at = buf_.find(delimiter_);
        size_t emit = at;
        if (at == std::string::npos) {
          // Keep what could be the start of a delimiter.
          emit = buf_.size() >= delimiter_.size() ? buf_.size() - (delimiter_.size() - 1) : 0;
        }
        if (emit > 0) {
          // Limits are checked before the bytes are handed on, so the chunk that crosses one is
          // never delivered; the totals exclude the CRLF taken by the delimiter.
          part_bytes_ += emit;
          total_bytes_ += emit;
          if (part_bytes_ > limits_.max_part_bytes) return Fail("part too large");
          if (total_bytes_ > limits_.max_total_bytes) return Fail("body too large");
          if (cb_.on_part_data) {
            // The view points into buf_, which is erased after the call, so a callback must copy
            // what it keeps.
            Status s = cb_.on_part_data(std::string_view(buf_).substr(0, emit));
            if (!s.ok()) return Fail(s.message());
          }
        }
        if (at == std::string::npos) {
          buf_.erase(0, emit);
          return Status::OK();
        }
        if (cb_.on_part_end) {
          Status s = cb_.on_part_end();
          if (!s.ok()) return Fail(s.message());
        }
        buf_.erase(0, at + delimiter_.size());
        state_ = State::kAfterBoundary;
        break;
      }
      case State::kEpilogue:
        buf_.clear();
        return Status::OK();
      case State::kFailed:
        return error_;
    }
  }
}

// Feeds the whole body at once. on_part_data always appends to the part begun last, since data
// only follows a begin, and the content held in memory is bounded by max_total_bytes.
Result<std::vector<MultipartPart>> ParseMultipartForm(const Request& req,
                                                      const MultipartLimits& limits) {
  std::optional<std::string> boundary = MultipartBoundary(HeaderValue(req, "Content-Type"));
  if (!boundary) return InvalidArgument("multipart: not multipart/form-data with a boundary");
  std::vector<MultipartPart> parts;
  MultipartParser::Callbacks cb;
  cb.on_part_begin = [&parts](const MultipartPart& part) {
    parts.push_back(part);
    return Status::OK();
  };
  cb.on_part_data = [&parts](std::string_view bytes) {
    parts.back().content.append(bytes.data(), bytes.size());
    return Status::OK();
  };
  MultipartParser parser(std::move(*boundary), limits, std::move(cb));
  Status s = parser.Feed(req.body);
  if (s.ok()) s = parser.Finish();
  if (!s.ok()) return s;
  return parts;
}

}  // namespace tq
