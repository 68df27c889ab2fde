/*
 * Counts views and likes of documents. HandleDocEngagementAPI takes a path and an action from the
 * query or the body, normalizes the path into a key and answers counts on GET. It records a view
 * or a like on POST and removes a like on DELETE; both need the key to name an existing document
 * file. A view counts at most once per window: a per-document cookie stops repeats, and the
 * in-memory DocViewWindow claims a hash of key, IP and user agent. A like is remembered only by a
 * cookie, and the tables are created once, on first use.
 */
#include "site/engagement.h"

#include <openssl/evp.h>

#include <algorithm>
#include <ctime>
#include <memory>

#include "core/config.h"
#include "core/database.h"
#include "core/envelope.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/schema.h"
#include "core/strutil.h"
#include "core/urlutil.h"
#include "engine/doc_resolve.h"
#include "site/internal/engagement_store.h"

namespace tq::site {
namespace {

// normalizeDocURLPath refuses keys longer than this many bytes.
constexpr size_t kMaxDocKeyBytes = 512;

// Hex of the first `bytes` bytes of the SHA-1 digest, so 8 gives 16 hex characters; if the digest
// cannot be computed the result is "".
std::string SHA1Hex(std::string_view text, size_t bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Fetched once: a fetch per digest costs more than hashing a short key.
  static EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  if (sha1 == nullptr || EVP_Digest(text.data(), text.size(), md, &len, sha1, nullptr) != 1) len = 0;
  return HexEncode(std::string_view(reinterpret_cast<const char*>(md), std::min<size_t>(bytes, len)));
}

int64_t NowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

std::string ViewCookieName(const std::string& key) { return "tq_view_" + docCookieToken(key); }
std::string LikeCookieName(const std::string& key) { return "tq_like_" + docCookieToken(key); }

// Every cookie is site-wide (Path=/), and a Max-Age of 0 with an empty value removes it.
void SetCookie(Response& res, const std::string& name, std::string_view value, int64_t max_age) {
  AddHeader(res, "Set-Cookie",
            name + "=" + std::string(value) + "; Path=/; Max-Age=" + std::to_string(max_age) +
                "; SameSite=Lax");
}

// True when the body, or the length the client announced, is beyond the cap.
bool BodyTooLarge(const Request& req) {
  // A body already read past the cap is too large, and the declared length is checked as well. A
  // length longer than 18 characters counts as too large, since 18 digits always fit in uint64_t,
  // while a value with any non-digit is ignored.
  if (req.body.size() > kMaxEngagementBody) return true;
  std::string_view declared = TrimSpace(HeaderValue(req, "Content-Length"));
  if (declared.empty() || declared.size() > 18) return !declared.empty();
  uint64_t n = 0;
  for (char c : declared) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n > kMaxEngagementBody;
}

struct EngagementInput {
  std::string path;
  std::string action;
};

// The query first; for other methods than GET the JSON object of the body
// (or its URL-encoded form fields) fills what the query left empty. A body
// that does not decode, or members of another type, fill nothing.
EngagementInput parseDocEngagementRequest(const Request& req) {
  EngagementInput in{QueryFirst(req, "path"), QueryFirst(req, "action")};
  if (req.method != "GET" && !req.body.empty()) {
    const std::string type = AsciiLower(HeaderValue(req, "Content-Type"));
    // JSON is recognized anywhere in the Content-Type, but forms only at its start. Only string
    // members fill fields from JSON, and only the first value of each form field is used.
    if (Contains(type, "application/json")) {
      Result<Json> doc = ParseJSON(req.body);
      if (doc.ok() && doc->is_object()) {
        auto fill = [&](const char* name, std::string* out) {
          auto it = doc->find(name);
          if (out->empty() && it != doc->end() && it->is_string()) *out = it->get<std::string>();
        };
        fill("path", &in.path);
        fill("action", &in.action);
      }
    } else if (StartsWith(TrimSpace(type), "application/x-www-form-urlencoded")) {
      QueryValues form = ParseQuery(req.body);
      auto fill = [&](const char* name, std::string* out) {
        auto it = form.find(name);
        if (out->empty() && it != form.end() && !it->second.empty()) *out = it->second.front();
      };
      fill("path", &in.path);
      fill("action", &in.action);
    }
  }
  // The action is trimmed and lower-cased, so " LIKE " becomes "like"; the path is left for
  // normalizeDocURLPath.
  in.action = AsciiLower(TrimSpace(in.action));
  return in;
}

// True when `key` ("/slug/rel") names a document file itself (no index or
// extension fallback) under the configured document root.
bool KeyNamesDocument(const std::string& key) {
  std::shared_ptr<const Config> cfg = GetConfig();
  if (cfg == nullptr) return false;
  // The key starts with "/", as normalizeDocURLPath gives it, and that byte is skipped. "/guide"
  // (no second segment), "//x" and "/.x/y" all fail.
  std::string_view rest = std::string_view(key).substr(1);
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0 || rest[0] == '.') return false;
  std::string_view slug = rest.substr(0, slash);
  std::string_view sub = rest.substr(slash + 1);
  if (sub.empty()) return false;
  engine::DocFile f = engine::ResolveDocFile(cfg->Document.Root, slug, sub);
  // The resolved path must equal the requested one exactly, so a key that reaches a file only
  // through a fallback gets no counts written.
  return f.found && f.rel_path == sub;
}

void WriteCounts(Response& res, Database& db, const std::string& key, bool liked,
                 std::optional<bool> skipped) {
  DocEngagement c = internal::getDocStats(db, key);
  Json data = {{"path", key}, {"view_count", c.Views}, {"like_count", c.Likes}, {"is_liked", liked}};
  // "skipped" appears only on view answers and is true when the view was not counted.
  if (skipped) data["skipped"] = *skipped;
  SuccessResponse ok;
  ok.Data = std::move(data);
  writeJSON(res, 200, ok);
}

void handleDocView(const Request& req, Response& res, Database& db, const std::string& key) {
  const int64_t now = NowSeconds();
  const bool liked = isDocLiked(req, key);
  const std::string cookie = ViewCookieName(key);
  // An existing view cookie ends the request at once, without touching the window or the database.
  if (std::optional<std::string> v = FindCookie(req, cookie); v && !v->empty()) {
    return WriteCounts(res, db, key, liked, true);
  }
  const std::string view_key =
      docViewDedupKey(key, getClientIP(req), HeaderValue(req, "User-Agent"));
  DocViewWindow& window = docViewWindowDeduper();
  // A duplicate within the window still sets the cookie, so the next request from this browser
  // stops at the cookie check.
  if (!window.claim(view_key, now)) {
    SetCookie(res, cookie, "1", kDocViewWindowSeconds);
    return WriteCounts(res, db, key, liked, true);
  }
  Status s = internal::ensureDocStatsRow(db, key, now);
  if (s.ok()) s = internal::addDocView(db, key, now);
  if (!s.ok()) {
    // The claim is released so that a retry within the window can still count; release undoes only
    // this claim's own time.
    window.release(view_key, now);
    return WriteAPIError(res, 500, s.message());
  }
  (void)internal::recordDocEngagementEvent(db, key, "view", now);
  SetCookie(res, cookie, "1", kDocViewWindowSeconds);
  WriteCounts(res, db, key, liked, false);
}

void handleDocLikeAdd(const Request& req, Response& res, Database& db, const std::string& key) {
  // When the like cookie is already set, the counts are returned and nothing is written, so one
  // browser adds only one like.
  if (isDocLiked(req, key)) return WriteCounts(res, db, key, true, std::nullopt);
  const int64_t now = NowSeconds();
  Status s = internal::ensureDocStatsRow(db, key, now);
  if (s.ok()) s = internal::addDocLike(db, key, now);
  if (!s.ok()) return WriteAPIError(res, 500, s.message());
  (void)internal::recordDocEngagementEvent(db, key, "like", now);
  SetCookie(res, LikeCookieName(key), "1", kLikeCookieMaxAge);
  WriteCounts(res, db, key, true, std::nullopt);
}

// Only an unlike that took a like away answers success and drops the
// cookie; a failed or empty update leaves the like cookie in place.
void handleDocLikeRemove(const Request& req, Response& res, Database& db, const std::string& key) {
  if (!isDocLiked(req, key)) return WriteCounts(res, db, key, false, std::nullopt);
  const int64_t now = NowSeconds();
  Result<int64_t> changed = internal::removeDocLike(db, key, now);
  if (!changed.ok()) return WriteAPIError(res, 500, changed.status().message());
  if (*changed < 1) return WriteAPIError(res, 409, "like not found");
  (void)internal::recordDocEngagementEvent(db, key, "unlike", now);
  SetCookie(res, LikeCookieName(key), "", 0);
  WriteCounts(res, db, key, false, std::nullopt);
}

}  // namespace

// Rejects control characters, an empty or root path, any ".." (even inside a name such as "a..b")
// and keys over kMaxDocKeyBytes; otherwise the normalized path is the counting key.
std::optional<std::string> normalizeDocURLPath(std::string_view path) {
  std::string_view trimmed = TrimSpace(path);
  for (char c : trimmed) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
  }
  std::string key = NormalizeURLPath(trimmed);
  if (key.empty() || key == "/" || Contains(key, "..") || key.size() > kMaxDocKeyBytes) {
    return std::nullopt;
  }
  return key;
}

std::string docCookieToken(std::string_view key) { return SHA1Hex(key, 8); }

std::string docViewDedupKey(std::string_view key, std::string_view ip, std::string_view user_agent) {
  std::string text;
  text.reserve(key.size() + ip.size() + user_agent.size() + 2);
  // The parts are joined with newlines before hashing, so "a" + "bc" and "ab" + "c" give different
  // keys; the user agent is trimmed, and 16 bytes give 32 hex characters.
  text.append(key).append("\n").append(ip).append("\n").append(TrimSpace(user_agent));
  return SHA1Hex(text, 16);
}

// ---- The view window ----

DocViewWindow::DocViewWindow(int64_t window_seconds, size_t capacity)
    : window_(window_seconds), capacity_(capacity < 1 ? 1 : capacity) {}

// Drops queue entries from the front. Stale ones, whose key is gone or was claimed again later,
// always go; live ones go once they are older than the window, and the loop stops at the first
// live entry still inside it. With a 60-second window, a claim at 100 still holds at 159 and
// expires at 160.
void DocViewWindow::ExpireLocked(int64_t now) {
  while (!order_.empty()) {
    const auto& [at, key] = order_.front();
    auto it = seen_.find(key);
    const bool live = it != seen_.end() && it->second == at;
    if (live && now - at < window_) break;
    if (live) seen_.erase(it);
    order_.pop_front();
  }
}

// With a 60-second window: claim("k", 100) is true, claim("k", 130) is false, and claim("k", 160)
// is true again.
bool DocViewWindow::claim(const std::string& key, int64_t now) {
  std::lock_guard<std::mutex> lock(mu_);
  ExpireLocked(now);
  auto it = seen_.find(key);
  if (it != seen_.end() && now - it->second < window_) return false;
  // At capacity the oldest live claim goes (stale queue entries with it).
  while (seen_.size() >= capacity_ && !order_.empty()) {
    auto old = seen_.find(order_.front().second);
    if (old != seen_.end() && old->second == order_.front().first) seen_.erase(old);
    order_.pop_front();
  }
  seen_[key] = now;
  order_.emplace_back(now, key);
  // Releases leave entries behind in the queue; keep it within bounds too.
  while (order_.size() > 2 * capacity_) {
    auto old = seen_.find(order_.front().second);
    if (old != seen_.end() && old->second == order_.front().first) seen_.erase(old);
    order_.pop_front();
  }
  return true;
}

// Erases the key only if its stored time equals `time`, so a later claim by another request
// survives; the queue entry stays behind as stale.
void DocViewWindow::release(const std::string& key, int64_t time) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = seen_.find(key);
  if (it != seen_.end() && it->second == time) seen_.erase(it);
}

size_t DocViewWindow::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return seen_.size();
}

// One window for the whole process, with default settings, built on first use and never freed.
DocViewWindow& docViewWindowDeduper() {
  static DocViewWindow* window = new DocViewWindow();
  return *window;
}

// ---- Tables and reads ----

Status EnsureDocStatsSchema() {
  // The tables are tried once per process, and that try's result is returned on every later call.
  // If no database exists at the first call, nothing is created and the attempt is not repeated. A
  // failure to create the events table is ignored.
  static std::once_flag once;
  static Status* result = new Status();
  std::call_once(once, [] {
    std::shared_ptr<Database> db = GetDB();
    if (db == nullptr) return;
    *result = ensureDocStatsTable(db.get(), db->Prefix());
    if (result->ok()) (void)ensureDocEngagementEventsTable(db.get(), db->Prefix());
  });
  return *result;
}

// Counts for page rendering: empty when there is no database or the key is invalid, and the key is
// normalized exactly as the API normalizes it.
DocEngagement LoadDocEngagement(const std::string& key) {
  (void)EnsureDocStatsSchema();
  std::shared_ptr<Database> db = GetDB();
  if (db == nullptr) return {};
  std::optional<std::string> normal = normalizeDocURLPath(key);
  if (!normal) return {};
  return internal::getDocStats(*db, *normal);
}

bool isDocLiked(const Request& req, const std::string& key) {
  std::optional<std::string> v = FindCookie(req, LikeCookieName(key));
  // Only the value "1" counts as liked.
  return v && *v == "1";
}

void HandleDocEngagementAPI(const Request& req, Response& res) {
  // The checks run in order: schema, database, body size, then path, so a bad path gives 400
  // before the method is looked at.
  Status schema = EnsureDocStatsSchema();
  if (!schema.ok()) return WriteAPIError(res, 500, "schema: " + schema.message());
  std::shared_ptr<Database> db = GetDB();
  if (db == nullptr) return WriteAPIError(res, 503, "database not ready");
  if (BodyTooLarge(req)) return WriteAPIError(res, 413, "request body too large");

  EngagementInput in = parseDocEngagementRequest(req);
  std::optional<std::string> key = normalizeDocURLPath(in.path);
  if (!key) return WriteAPIError(res, 400, "invalid path");

  // GET reads the counts for any valid key, whether or not a document exists.
  if (req.method == "GET") return WriteCounts(res, *db, *key, isDocLiked(req, *key), std::nullopt);
  if (req.method == "POST") {
    if (in.action != "view" && in.action != "like") {
      return WriteAPIError(res, 400, "invalid action");
    }
    if (!KeyNamesDocument(*key)) return WriteAPIError(res, 404, "document not found");
    if (in.action == "view") return handleDocView(req, res, *db, *key);
    return handleDocLikeAdd(req, res, *db, *key);
  }
  if (req.method == "DELETE") {
    if (!KeyNamesDocument(*key)) return WriteAPIError(res, 404, "document not found");
    return handleDocLikeRemove(req, res, *db, *key);
  }
  WriteAPIError(res, 405, "method not allowed");
}

}  // namespace tq::site
