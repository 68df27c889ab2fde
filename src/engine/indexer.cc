/*
 * Turns document files into database rows and gathers the directory display settings. A file is
 * opened one path part at a time below the document root without following links, then checked to
 * be UTF-8 text. PrepareIndexedFile derives its URL path, title, front matter and search text.
 * StoreIndexedFile compares the MD5 hash with the row found by LookupDocuments to skip, update or
 * insert it. On SQLite each write is mirrored into documents_fts through syncFTS, and on MySQL
 * those calls do nothing. pruneOrphanDirectories deactivates documents of sections missing from a
 * given set and marks their directories missing.
 */
#include "engine/indexer.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>

#include "core/config.h"
#include "core/directory_settings.h"
#include "core/fsutil.h"
#include "core/fts_text.h"
#include "core/paths.h"
#include "core/strutil.h"
#include "core/utf8.h"
#include "engine/doc_types.h"
#include "engine/markdown.h"

namespace tq::engine {
namespace {

// Column limits of the MySQL schema, applied on both engines so that a
// document is stored the same way on either.
constexpr size_t kMaxTitleRunes = 512;
constexpr size_t kMaxTagsRunes = 1024;
constexpr size_t kMaxDescriptionRunes = 16000;

// The first `max` runes of `s` (invalid bytes count as one rune each).
std::string CutRunes(std::string_view s, size_t max) {
  size_t i = 0;
  // DecodeRune gives the byte length of the rune at i. For example, with s = "héllo" and max 2,
  // 'h' adds 1 byte and 'é' adds 2, so i ends at 3 and "hé" is returned without splitting a valid
  // multi-byte rune.
  for (size_t n = 0; i < s.size() && n < max; ++n) i += utf8::DecodeRune(s.substr(i)).size;
  return std::string(s.substr(0, i));
}

// ---- Safe file reading ----

struct Fd {
  // Owns one descriptor and closes it when it goes out of scope, so every early return in
  // ReadBelow and ReadDocumentBytes releases what it opened. Copying is deleted so that the
  // descriptor is closed exactly once.
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The status of a failed system call on a document file, by kind.
Status FileStatus(std::string_view op, std::string_view path, int err) {
  // ErrnoStatus supplies the message and only the code is regrouped. Lasting causes map to
  // kNotFound or kPermissionDenied, and everything else maps to kUnavailable, which
  // IsTransientIndexFailure treats as a failure that may pass. ELOOP, which openat with O_NOFOLLOW
  // gives for a symbolic link, counts as not found.
  Status base = ErrnoStatus(op, path, err);
  switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
    case EISDIR:
    case ENXIO:
    case ENAMETOOLONG:
    case ENODEV:
      return Status(Code::kNotFound, base.message());
    case EACCES:
    case EPERM:
      return Status(Code::kPermissionDenied, base.message());
    default:
      return Status(Code::kUnavailable, base.message());
  }
}

// Reads `parts` (folders, then the file) below the open folder `dir_fd`,
// refusing a symbolic link at every step and anything but a regular file at
// the end. `shown` names the file in errors.
Result<std::string> ReadBelow(int dir_fd, const std::vector<std::string>& parts,
                              const std::string& shown) {
  // cur holds only the innermost folder opened so far. Reassigning it closes the previous folder
  // after the next one has been opened relative to it. parts must not be empty because
  // parts.back() is used; ReadDocumentBytes always passes at least the slug.
  std::unique_ptr<Fd> cur;
  int at = dir_fd;
  // Every part but the last must be a folder: O_DIRECTORY refuses a file and O_NOFOLLOW refuses a
  // link in its place. For parts {"guide","a","b.md"}, two folders are opened before b.md.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    int next = ::openat(at, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return FileStatus("open", shown, errno);
    cur = std::make_unique<Fd>(next);
    at = next;
  }
  // Non-blocking, so that a FIFO put in the file's place cannot stall the job.
  Fd file(::openat(at, parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (file.fd < 0) return FileStatus("open", shown, errno);
  struct stat st {};
  // The type is checked on the descriptor already opened, not on the path, so the thing checked is
  // the thing read.
  if (::fstat(file.fd, &st) != 0) return FileStatus("stat", shown, errno);
  if (!S_ISREG(st.st_mode)) return Status(Code::kNotFound, "read " + shown + ": not a regular file");
  std::string data;
  // st_size only sizes the reservation; the read loop, running until read returns 0, decides how
  // many bytes are kept.
  if (st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(file.fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is retried rather than reported as a failure.
      if (errno == EINTR) continue;
      return FileStatus("read", shown, errno);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

// Reads the file of `rel_path` in section `slug` below the root that
// `abs_path` names.
Result<std::string> ReadDocumentBytes(std::string_view slug, std::string_view rel_path,
                                      const std::string& abs_path) {
  // For example, with slug "guide", rel_path "a/b.md" and abs_path "/srv/docs/guide/a/b.md", tail
  // is "/guide/a/b.md" and root becomes "/srv/docs". An abs_path equal to tail leaves root empty,
  // which is then replaced by "/".
  const std::string tail = "/" + std::string(slug) + "/" + std::string(rel_path);
  if (slug.empty() || rel_path.empty() || !EndsWith(abs_path, tail)) {
    return Status(Code::kNotFound, "read " + abs_path + ": not inside section " +
                                       std::string(slug));
  }
  std::string root = abs_path.substr(0, abs_path.size() - tail.size());
  if (root.empty()) root = "/";
  std::vector<std::string> parts{std::string(slug)};
  for (const std::string& p : Split(rel_path, '/')) {
    // Empty, "." and ".." segments are refused so that each part is one real step down. Paths such
    // as "a//b.md" or "../x" fail here with kNotFound.
    if (p.empty() || p == "." || p == "..") {
      return Status(Code::kNotFound, "read " + abs_path + ": invalid relative path");
    }
    parts.push_back(p);
  }
  // The root itself may be a link the operator set up; below it nothing is followed.
  Fd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root_fd.fd < 0) return FileStatus("open", root, errno);
  return ReadBelow(root_fd.fd, parts, abs_path);
}

bool IsMarkdownExt(std::string_view ext) { return ext == ".md" || ext == ".markdown"; }

// The extension of a relative path: from the last "." after the last "/",
// in lower case.
std::string RelPathExt(std::string_view rel_path) {
  size_t slash = rel_path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1);
  // The dot is searched only in the last segment: "docs.v2/README" gives "", "notes/A.MD" gives
  // ".md", and ".hidden" gives ".hidden".
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  return AsciiLower(base.substr(dot));
}

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

DocConfigDirectory FromNav(const NavDirectory& d) {
  return DocConfigDirectory{d.Alias, d.Icon, d.IconColor, d.Order, d.Visible};
}

}  // namespace

// ---- Directory display settings ----

Json ToJSON(const DocConfigDirectory& v) {
  // icon_color is the only key omitted when empty. visible is always written, as null when unset.
  Json j = Json::object();
  j["alias"] = v.Alias;
  j["icon"] = v.Icon;
  if (!v.IconColor.empty()) j["icon_color"] = v.IconColor;
  j["order"] = v.Order;
  j["visible"] = v.Visible.has_value() ? Json(*v.Visible) : Json(nullptr);
  return j;
}

Json ToJSON(const DocConfig& v) {
  Json j = Json::object();
  j["default_directory"] = v.DefaultDirectory;
  Json dirs = Json::object();
  for (const auto& [slug, d] : v.Directories) dirs[slug] = ToJSON(d);
  j["directories"] = std::move(dirs);
  return j;
}

// operator[] reuses an existing entry for a slug already gathered instead of starting a fresh
// record.
void FromJSON(JsonReader& r, DocConfig* out) {
  r.Str("default_directory", &out->DefaultDirectory);
  r.ObjectMap("directories", [out](const std::string& slug, JsonReader& d) {
    DocConfigDirectory& dir = out->Directories[slug];
    d.Str("alias", &dir.Alias);
    d.Str("icon", &dir.Icon);
    d.Str("icon_color", &dir.IconColor);
    d.Int("order", &dir.Order);
    d.OptBool("visible", &dir.Visible);
  });
}

DocConfig LoadDocConfig(std::string_view root) {
  DocConfig out;
  std::shared_ptr<const Config> cfg = GetConfig();
  if (cfg != nullptr) out.DefaultDirectory = cfg->Nav.DefaultDirectory;
  for (const auto& [slug, d] : LoadAllDirectoryConfigFiles()) out.Directories[slug] = FromNav(d);
  // The published nav.directories serve only as a fallback when the per-directory settings files
  // produced no entry at all.
  if (out.Directories.empty() && cfg != nullptr) {
    for (const auto& [slug, d] : cfg->Nav.Directories) out.Directories[slug] = FromNav(d);
  }
  if (!out.Directories.empty()) return out;
  Result<std::string> text = ReadFile(JoinPath(root, "doc_config.json"));
  // A missing, unreadable or unparsable file, or JSON that is not an object, returns what was
  // gathered so far and never an error.
  if (!text.ok()) return out;
  Result<Json> doc = ParseJSON(*text);
  if (!doc.ok() || !doc->is_object()) return out;
  JsonReader r(&*doc, "");
  FromJSON(r, &out);  // a type error leaves what was read before it
  return out;
}

Result<std::vector<std::string>> ListTopDirectories(std::string_view root) {
  const std::string dir(root);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    // A missing root means an empty docbase, not an error. Any other opendir failure is reported.
    if (errno == ENOENT) return std::vector<std::string>{};
    return ErrnoStatus("read docbase", dir, errno);
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(d, ::closedir);
  std::vector<std::string> out;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.empty() || name[0] == '.') continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems leave d_type unset, and fstatat with AT_SYMLINK_NOFOLLOW then decides. A
    // link to a folder (DT_LNK or a link found by fstatat) is never counted as a directory.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISDIR(st.st_mode);
    }
    if (!is_dir) continue;
    // A name with surrounding blanks, such as " guide", is dropped even if the slug check accepts
    // it.
    if (!isSafeDirectorySlug(name) || TrimSpace(name) != name) continue;
    out.push_back(std::move(name));
  }
  // readdir gives no particular order, so the list is sorted to make it stable between calls.
  std::sort(out.begin(), out.end());
  return out;
}

// ---- Documents ----

std::string MD5Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Fetched once: a fetch per file costs more than hashing a small one.
  static EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  // The local static is initialized once, even with concurrent callers. A failed fetch stays null,
  // and every call then returns "" instead of failing. len is 16 for MD5, giving 32 hex digits.
  if (md5 == nullptr || EVP_Digest(bytes.data(), bytes.size(), digest, &len, md5, nullptr) != 1) {
    return "";
  }
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

Result<std::string> ReadDocumentText(std::string_view slug, std::string_view rel_path,
                                     const std::string& abs_path) {
  Result<std::string> bytes = ReadDocumentBytes(slug, rel_path, abs_path);
  if (!bytes.ok()) return bytes.status();
  // A NUL byte is refused separately because it is valid UTF-8. kInvalidArgument marks the file as
  // no longer a document rather than as a failure that may pass.
  if (bytes->find('\0') != std::string::npos || !utf8::Valid(*bytes)) {
    return InvalidArgument("decode " + std::string(rel_path) + ": not UTF-8 text");
  }
  return bytes;
}

IndexedFile PrepareIndexedFile(std::string_view slug, std::string_view rel_path,
                               std::string_view text, std::string hash) {
  IndexedFile f;
  f.hash = std::move(hash);
  std::string_view rel = rel_path;
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  // Leading slashes are stripped first. In slug "guide", "/a.md" gives "guide/a.md", and "" or "."
  // give "guide" alone.
  f.url_path = (rel.empty() || rel == ".") ? std::string(slug)
                                           : std::string(slug) + "/" + std::string(rel);
  const std::string ext = RelPathExt(rel_path);
  // The title is cut for every file. Description and tags come only from Markdown front matter and
  // stay empty for other extensions.
  f.title = CutRunes(ExtractDocTitle(text, rel_path), kMaxTitleRunes);
  if (IsMarkdownExt(ext)) {
    FrontMatter fm = ParseFrontMatter(text);
    f.description = CutRunes(fm.Description, kMaxDescriptionRunes);
    f.tags = CutRunes(fm.Tags, kMaxTagsRunes);
  }
  f.search_text = IndexTextForSearch(text, ext);
  return f;
}

Result<IndexedFile> ReadIndexedFile(std::string_view slug, std::string_view rel_path,
                                    const std::string& abs_path) {
  Result<std::string> text = ReadDocumentText(slug, rel_path, abs_path);
  if (!text.ok()) return text.status();
  // ReadDocumentText returns the file's bytes unchanged, so the hash is that of the file as
  // stored.
  return PrepareIndexedFile(slug, rel_path, *text, MD5Hex(*text));
}

bool IsTransientIndexFailure(const Status& s) {
  // Only the three codes used for lasting problems count as final, and OK is no failure. Every
  // other code, including kUnavailable and any database error, counts as transient.
  return !s.ok() && s.code() != Code::kNotFound && s.code() != Code::kPermissionDenied &&
         s.code() != Code::kInvalidArgument;
}

// kSkipped falls through to the shared return, which also answers "skipped" for any value outside
// the enum.
const char* UpsertOutcomeName(UpsertOutcome o) {
  switch (o) {
    case UpsertOutcome::kAdded:
      return "added";
    case UpsertOutcome::kUpdated:
      return "updated";
    case UpsertOutcome::kSkipped:
      break;
  }
  return "skipped";
}

namespace {

// The query of LookupDocuments and its arguments.
std::pair<std::string, DBArgs> LookupQuery(const std::string& prefix, int64_t dir_id,
                                           const std::vector<std::string>& rel_paths) {
  // Each path gets one placeholder: three paths give "rel_path IN (?, ?, ?)" with args {dir_id,
  // p0, p1, p2}. Both callers return before this when the list is empty, since an empty IN list is
  // not valid SQL.
  std::string sql = "SELECT id, rel_path, content_hash, status FROM " + prefix +
                    "documents WHERE directory_id = ? AND rel_path IN (";
  DBArgs args{dir_id};
  args.reserve(rel_paths.size() + 1);
  for (size_t i = 0; i < rel_paths.size(); ++i) {
    sql += i == 0 ? "?" : ", ?";
    args.emplace_back(rel_paths[i]);
  }
  sql += ")";
  return {std::move(sql), std::move(args)};
}

// The rows of the query that belong to exactly one of `rel_paths`.
std::map<std::string, StoredDocument> LookedUp(const std::vector<DBRow>& rows,
                                               const std::vector<std::string>& rel_paths) {
  std::map<std::string, StoredDocument> out;
  // MySQL compares the path without regard to case; only the exact path is a file's row.
  std::set<std::string_view> wanted(rel_paths.begin(), rel_paths.end());
  for (const DBRow& r : rows) {
    std::string rel = ToString(r, "rel_path");
    // A row whose stored path differs from a requested one only by case is dropped here, so that
    // file is treated as having no row.
    if (wanted.count(rel) == 0) continue;
    // status 1 marks an active document, matching the value written by the inserts and updates
    // below.
    out[std::move(rel)] = StoredDocument{ToInt64(r, "id"), ToString(r, "content_hash"),
                                         ToInt64(r, "status") == 1};
  }
  return out;
}

}  // namespace

Result<std::map<std::string, StoredDocument>> LookupDocuments(
    DBSession& s, int64_t dir_id, const std::vector<std::string>& rel_paths) {
  // An empty list returns an empty map without running any query.
  if (rel_paths.empty()) return std::map<std::string, StoredDocument>{};
  auto [sql, args] = LookupQuery(s.Prefix(), dir_id, rel_paths);
  Result<std::vector<DBRow>> rows = s.All(sql, args);
  if (!rows.ok()) return rows.status();
  return LookedUp(*rows, rel_paths);
}

Result<std::map<std::string, StoredDocument>> LookupDocuments(
    Database& db, int64_t dir_id, const std::vector<std::string>& rel_paths) {
  if (rel_paths.empty()) return std::map<std::string, StoredDocument>{};
  auto [sql, args] = LookupQuery(db.Prefix(), dir_id, rel_paths);
  Result<std::vector<DBRow>> rows = db.GetAllPrepared(sql, args);
  if (!rows.ok()) return rows.status();
  return LookedUp(*rows, rel_paths);
}

namespace {

Status InsertFTSRow(DBSession& s, int64_t doc_id, std::string_view title,
                    std::string_view search_text, std::string_view url_path) {
  // Returns OK on MySQL so that callers need no engine check. The rowid is set to doc_id so that
  // deleteFTSRow can find the row by the document id alone.
  if (s.IsMySQL()) return Status::OK();
  return s.Exec("INSERT INTO " + s.Prefix() +
                   "documents_fts (rowid, document_id, title, content_text, url_path) "
                   "VALUES (?, ?, ?, ?, ?)",
               {doc_id, doc_id, FTSSegmentText(title), FTSSegmentText(search_text),
                FTSSegmentText(url_path)});
}

Result<UpsertResult> InsertDocument(DBSession& s, int64_t dir_id, std::string_view rel_path,
                                    const IndexedFile& file, int64_t mtime, int64_t size,
                                    UpsertResult out) {
  // One timestamp serves for both created_at and updated_at, so a new row has them equal. The
  // literal 1 inserts it as active.
  const int64_t now = Now();
  Result<int64_t> id = s.Insert(
      "INSERT INTO " + s.Prefix() +
          "documents (directory_id, rel_path, url_path, title, description, tags, content_text, "
          "content_hash, file_mtime, file_size, status, created_at, updated_at) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, ?, ?)",
      {dir_id, rel_path, file.url_path, file.title, file.description, file.tags,
       file.search_text, file.hash, mtime, size, now, now});
  if (!id.ok()) return id.status();
  // A new id has no full-text row to replace, unless one was left behind by
  // a copy of the tables from the other engine.
  if (!InsertFTSRow(s, *id, file.title, file.search_text, file.url_path).ok()) {
    // If the plain insert fails, syncFTS deletes any row with that rowid and inserts again,
    // ignoring both results. A full-text failure never fails the document insert.
    syncFTS(s, *id, file.title, file.search_text, file.url_path);
  }
  out.outcome = UpsertOutcome::kAdded;
  return out;
}

}  // namespace

Result<UpsertResult> StoreIndexedFile(DBSession& s, int64_t dir_id, std::string_view rel_path,
                                      const IndexedFile& file, int64_t mtime, int64_t size,
                                      const RowLookup& lookup) {
  const std::string& p = s.Prefix();
  // out starts as kSkipped and already carries this call's title and url_path, so every return
  // path reports them.
  UpsertResult out{UpsertOutcome::kSkipped, file.title, file.url_path};
  std::optional<StoredDocument> row = lookup.row;
  // Without a prior lookup the row is read now. A failed query leaves row empty, which leads to an
  // insert.
  if (!lookup.known) {
    Result<std::map<std::string, StoredDocument>> found =
        LookupDocuments(s, dir_id, {std::string(rel_path)});
    if (found.ok() && !found->empty()) row = found->begin()->second;
  }
  if (!row.has_value()) return InsertDocument(s, dir_id, rel_path, file, mtime, size, out);

  const int64_t now = Now();
  Result<int64_t> changed = static_cast<int64_t>(0);
  if (row->hash == file.hash) {
    // Unchanged bytes are not rewritten; a row deactivated while its
    // section folder was gone becomes active again.
    if (row->active) return out;
    // Same hash but inactive: only status and updated_at change, and the outcome stays kSkipped.
    changed = s.Update("UPDATE " + p + "documents SET status=1, updated_at=? WHERE id=?",
                       {now, row->id});
  } else {
    changed = s.Update(
        "UPDATE " + p +
            "documents SET url_path=?, title=?, description=?, tags=?, content_text=?, "
            "content_hash=?, file_mtime=?, file_size=?, status=1, updated_at=? WHERE id=?",
        {file.url_path, file.title, file.description, file.tags, file.search_text, file.hash,
         mtime, size, now, row->id});
    out.outcome = UpsertOutcome::kUpdated;
  }
  if (!changed.ok()) return changed.status();
  // Zero affected rows means the row vanished between lookup and write. It is inserted instead,
  // and the outcome becomes kAdded.
  if (*changed == 0) return InsertDocument(s, dir_id, rel_path, file, mtime, size, out);
  // The full-text row is rewritten after both kinds of update, including a bare reactivation,
  // because pruneOrphanDirectories deletes the full-text rows of the documents it deactivates.
  syncFTS(s, row->id, file.title, file.search_text, file.url_path);
  return out;
}

Result<UpsertResult> upsertDocument(DBSession& s, int64_t dir_id, std::string_view slug,
                                    std::string_view rel_path, const std::string& abs_path,
                                    int64_t mtime, int64_t size) {
  Result<IndexedFile> file = ReadIndexedFile(slug, rel_path, abs_path);
  if (!file.ok()) return file.status();
  // No RowLookup is passed, so StoreIndexedFile looks the row up itself.
  return StoreIndexedFile(s, dir_id, rel_path, *file, mtime, size);
}

void syncFTS(DBSession& s, int64_t doc_id, std::string_view title, std::string_view search_text,
             std::string_view url_path) {
  // The delete comes first because the full-text rowid equals doc_id, and an insert over a
  // remaining row would fail. Both results are discarded.
  if (s.IsMySQL()) return;
  (void)deleteFTSRow(s, doc_id);
  (void)InsertFTSRow(s, doc_id, title, search_text, url_path);
}

Status deleteFTSRow(DBSession& s, int64_t doc_id) {
  if (s.IsMySQL()) return Status::OK();
  return s.Exec("DELETE FROM " + s.Prefix() + "documents_fts WHERE rowid = ?", {doc_id});
}

PruneResult pruneOrphanDirectories(Database* db, const std::set<std::string>& present) {
  PruneResult out;
  // Without a handle the result is a count of 0 with an OK status.
  if (db == nullptr) return out;
  Result<DBSession> session = DBSession::Open(*db);
  if (!session.ok()) {
    out.status = session.status();
    return out;
  }
  DBSession& s = *session;
  const std::string& p = s.Prefix();
  Result<std::vector<DBRow>> dirs =
      s.All("SELECT id, slug, visible, index_status FROM " + p + "directories");
  if (!dirs.ok()) {
    out.status = dirs.status();
    return out;
  }
  for (const DBRow& d : *dirs) {
    const std::string slug = TrimSpaceCopy(ToString(d, "slug"));
    // Stored slugs are trimmed before comparison, so a stored " guide" matches a present "guide".
    // Blank slugs are never retired.
    if (slug.empty() || present.count(slug) > 0) continue;
    const int64_t dir_id = ToInt64(d, "id");
    Result<std::vector<DBRow>> docs = s.All(
        "SELECT id FROM " + p + "documents WHERE directory_id = ? AND status = 1", {dir_id});
    int64_t active = 0;
    // A failed document query is treated like having no active documents, and the directory is
    // still retired.
    if (docs.ok() && !docs->empty()) {
      active = static_cast<int64_t>(docs->size());
      // The deactivations share one transaction when Begin succeeds and run without one otherwise.
      // Each UPDATE and full-text delete is counted even if it failed.
      const bool tx = s.Begin().ok();
      for (const DBRow& doc : *docs) {
        const int64_t id = ToInt64(doc, "id");
        (void)s.Exec("UPDATE " + p + "documents SET status=0, updated_at=? WHERE id=?",
                     {Now(), id});
        (void)deleteFTSRow(s, id);
        ++out.count;
      }
      if (tx) (void)s.Commit();
    }
    const bool already_missing = ToInt64(d, "visible") == 0 &&
                                 EqualFoldAscii(ToString(d, "index_status"), "missing");
    // Nothing is rewritten for a directory that is already hidden and missing with no active
    // documents, so repeated runs leave it alone.
    if (active == 0 && already_missing) continue;
    Status st = s.Exec("UPDATE " + p +
                           "directories SET visible=0, doc_count=0, index_status=?, "
                           "updated_at=? WHERE id=?",
                       {"missing", Now(), dir_id});
    // A failed retirement ends the pass with the count reached so far, and later directories are
    // not visited.
    if (!st.ok()) {
      out.status = st;
      return out;
    }
    // A directory adds to the count only when it had no active documents. A directory whose three
    // documents were deactivated adds 3, not 4.
    if (active == 0) ++out.count;
  }
  return out;
}

}  // namespace tq::engine
