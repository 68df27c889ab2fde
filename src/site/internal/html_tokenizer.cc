/*
 * Splits HTML into text, comment, start-tag and end-tag tokens in one forward pass. Run finds each
 * "<" and hands it to TagOpen. TagOpen dispatches to Comment, BogusComment or Tag, or keeps the
 * "<" as text. Text is buffered and flushed as one token before each emitted token, so adjacent
 * text pieces merge. After a start tag, RawContent consumes the body of raw-text, RCDATA and
 * plaintext elements without looking for tags.
 */
#include "site/internal/html_tokenizer.h"

#include <algorithm>

#include "core/strutil.h"
#include "engine/html_entities.h"

namespace tq::site::internal {

namespace {

bool IsASCIIAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The blanks that separate attributes in a tag.
bool IsTagSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsWithFold(std::string_view s, size_t pos, std::string_view word) {
  // Callers pass pos no greater than s.size(), so the subtraction cannot wrap.
  if (s.size() - pos < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (Lower(s[pos + i]) != word[i]) return false;
  }
  return true;
}

enum class ContentModel { kData, kRawText, kRCData, kPlainText };

// Raw text is kept verbatim, RCDATA has entities decoded, and plaintext takes the rest of the
// input.
ContentModel ModelAfter(std::string_view tag) {
  static constexpr std::string_view kRaw[] = {"script", "style",   "xmp",     "iframe",
                                              "noembed", "noframes", "noscript"};
  if (std::find(std::begin(kRaw), std::end(kRaw), tag) != std::end(kRaw)) return ContentModel::kRawText;
  if (tag == "textarea" || tag == "title") return ContentModel::kRCData;
  if (tag == "plaintext") return ContentModel::kPlainText;
  return ContentModel::kData;
}

std::string WithoutNul(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '\0') out.push_back(c);
  }
  return out;
}

class Tokenizer {
 public:
  explicit Tokenizer(std::string_view in) : in_(in) {}

  std::vector<HTMLToken> Run() {
    while (pos_ < in_.size()) {
      size_t lt = in_.find('<', pos_);
      if (lt == std::string_view::npos) {
        Text(in_.substr(pos_), true);
        break;
      }
      Text(in_.substr(pos_, lt - pos_), true);
      pos_ = lt;
      TagOpen();
    }
    FlushText();
    return std::move(out_);
  }

 private:
  void Text(std::string_view raw, bool decode) {
    if (raw.empty()) return;
    // NUL bytes are removed before entity decoding.
    text_ += decode ? engine::UnescapeHTML(WithoutNul(raw)) : WithoutNul(raw);
  }

  void FlushText() {
    if (text_.empty()) return;
    HTMLToken t;
    t.kind = HTMLToken::Kind::kText;
    t.data = std::move(text_);
    text_.clear();
    out_.push_back(std::move(t));
  }

  void Emit(HTMLToken t) {
    FlushText();
    out_.push_back(std::move(t));
  }

  // Everything up to the next ">" (or the end) is a comment.
  void BogusComment(size_t from) {
    size_t gt = in_.find('>', from);
    size_t end = gt == std::string_view::npos ? in_.size() : gt;
    Emit({HTMLToken::Kind::kComment, std::string(in_.substr(from, end - from)), {}, false});
    pos_ = gt == std::string_view::npos ? in_.size() : gt + 1;
  }

  void Comment() {
    size_t start = pos_ + 4;  // after "<!--"
    // "<!-->" and "<!--->" each close at once as an empty comment.
    if (in_.substr(start, 1) == ">" || in_.substr(start, 2) == "->") {
      pos_ = start + (in_[start] == '>' ? 1 : 2);
      Emit({HTMLToken::Kind::kComment, "", {}, false});
      return;
    }
    size_t end = start;
    size_t close = std::string_view::npos;
    while (end < in_.size()) {
      size_t dash = in_.find("--", end);
      if (dash == std::string_view::npos) break;
      if (in_.substr(dash + 2, 1) == ">") {
        close = dash;
        pos_ = dash + 3;
        break;
      }
      // "--!>" also closes a comment.
      if (in_.substr(dash + 2, 2) == "!>") {
        close = dash;
        pos_ = dash + 4;
        break;
      }
      // Advancing one character lets "--->" close: the second "--" starts at dash+1, and the extra
      // '-' stays in the comment text.
      end = dash + 1;
    }
    if (close == std::string_view::npos) {
      close = in_.size();
      pos_ = in_.size();
    }
    Emit({HTMLToken::Kind::kComment, std::string(in_.substr(start, close - start)), {}, false});
  }

  // At in_[pos_] == '<'.
  void TagOpen() {
    std::string_view rest = in_.substr(pos_ + 1);
    if (StartsWith(rest, "!--")) return Comment();
    if (!rest.empty() && (rest[0] == '!' || rest[0] == '?')) return BogusComment(pos_ + 2);
    if (!rest.empty() && rest[0] == '/') {
      if (rest.size() == 1) {
        // A "</" at the very end is kept as literal text.
        Text("</", false);
        pos_ = in_.size();
        return;
      }
      if (rest[1] == '>') {
        // "</>" produces no token at all.
        pos_ += 3;
        return;
      }
      if (!IsASCIIAlpha(rest[1])) return BogusComment(pos_ + 2);
      return Tag(pos_ + 2, HTMLToken::Kind::kEndTag);
    }
    if (!rest.empty() && IsASCIIAlpha(rest[0])) return Tag(pos_ + 1, HTMLToken::Kind::kStartTag);
    // A "<" that begins nothing recognised is literal text.
    Text("<", false);
    ++pos_;
  }

  // A tag whose name begins at `p`. A tag cut off by the end is dropped.
  void Tag(size_t p, HTMLToken::Kind kind) {
    HTMLToken t;
    t.kind = kind;
    const size_t n = in_.size();
    while (p < n && !IsTagSpace(in_[p]) && in_[p] != '/' && in_[p] != '>') {
      // Tag names are lowercased, and any NUL inside them is dropped.
      if (in_[p] != '\0') t.data.push_back(Lower(in_[p]));
      ++p;
    }
    while (true) {
      while (p < n && IsTagSpace(in_[p])) ++p;
      // A tag cut off by the end of input is dropped, and the rest of the input is consumed.
      if (p >= n) {
        pos_ = n;
        return;
      }
      if (in_[p] == '>') {
        ++p;
        break;
      }
      if (in_[p] == '/') {
        ++p;
        if (p < n && in_[p] == '>') {
          t.self_closing = true;
          ++p;
          break;
        }
        // A '/' not followed by '>' is skipped, like a blank.
        continue;
      }
      HTMLAttr a;
      // The first character of a name may be "=".
      a.name.push_back(Lower(in_[p++]));
      while (p < n && !IsTagSpace(in_[p]) && in_[p] != '/' && in_[p] != '>' && in_[p] != '=') {
        if (in_[p] != '\0') a.name.push_back(Lower(in_[p]));
        ++p;
      }
      while (p < n && IsTagSpace(in_[p])) ++p;
      if (p < n && in_[p] == '=') {
        ++p;
        while (p < n && IsTagSpace(in_[p])) ++p;
        if (p >= n) {
          pos_ = n;
          return;
        }
        std::string_view raw;
        if (in_[p] == '"' || in_[p] == '\'') {
          size_t close = in_.find(in_[p], p + 1);
          if (close == std::string_view::npos) {
            pos_ = n;
            return;
          }
          raw = in_.substr(p + 1, close - p - 1);
          p = close + 1;
        } else if (in_[p] != '>') {
          size_t start = p;
          while (p < n && !IsTagSpace(in_[p]) && in_[p] != '>') ++p;
          raw = in_.substr(start, p - start);
        }
        a.value = engine::UnescapeHTMLAttribute(WithoutNul(raw));
      }
      bool seen = std::any_of(t.attrs.begin(), t.attrs.end(),
                              [&a](const HTMLAttr& b) { return b.name == a.name; });
      // The first attribute of a given name wins. End tags keep no attributes at all.
      if (!seen && kind == HTMLToken::Kind::kStartTag) t.attrs.push_back(std::move(a));
    }
    pos_ = p;
    const std::string name = t.data;
    Emit(std::move(t));
    // Runs even for a self-closing start tag, so "<script/>" still swallows what follows.
    if (kind == HTMLToken::Kind::kStartTag) RawContent(name);
  }

  // The content of a raw-text or RCDATA element, up to its end tag.
  void RawContent(const std::string& name) {
    ContentModel model = ModelAfter(name);
    if (model == ContentModel::kData) return;
    if (model == ContentModel::kPlainText) {
      Text(in_.substr(pos_), false);
      pos_ = in_.size();
      return;
    }
    size_t p = pos_;
    size_t end = in_.size();
    while (true) {
      size_t lt = in_.find("</", p);
      if (lt == std::string_view::npos) break;
      size_t after = lt + 2 + name.size();
      // The end tag's name must be followed by a blank, '/', '>' or the end of input, so
      // "</scripts>" does not close a script.
      if (StartsWithFold(in_, lt + 2, name) &&
          (after >= in_.size() || IsTagSpace(in_[after]) || in_[after] == '/' || in_[after] == '>')) {
        end = lt;
        break;
      }
      p = lt + 2;
    }
    // Without a matching end tag, everything to the end of input is this element's text.
    Text(in_.substr(pos_, end - pos_), model == ContentModel::kRCData);
    FlushText();
    pos_ = end;
  }

  std::string_view in_;
  size_t pos_ = 0;
  std::string text_;
  std::vector<HTMLToken> out_;
};

}  // namespace

std::vector<HTMLToken> TokenizeHTML(std::string_view html) { return Tokenizer(html).Run(); }

}  // namespace tq::site::internal
