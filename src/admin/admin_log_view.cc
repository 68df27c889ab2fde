/*
 * Lists the audit log's day files and loads one day's records for the console viewer, answering as
 * a page or as JSON. A day file is read line by line through ForEachLine and each line is decoded.
 * A bounded heap ordered by NewerFirst keeps the newest kAdminLogViewLimit records, which are then
 * sorted newest first, flagged by isSuspiciousAdminLog and given place labels. The only shared
 * state is the labeller: SetAdminLogPlaceLabeler swaps it under g_labeler_mu and Labeler hands out
 * a snapshot. renderAdminLog joins listing, loading and output.
 */
#include "admin/admin_log_view.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/core.h>

#include "admin/console.h"
#include "core/envelope.h"
#include "core/fsutil.h"
#include "core/strutil.h"
#include "render/i18n.h"
#include "render/templates.h"

namespace tq::admin {
namespace {

// Guards only the swap and the copy of g_labeler; the labeller itself is called outside this lock.
std::mutex g_labeler_mu;
// Null when no labeller is set; an empty function is never stored here.
std::shared_ptr<const PlaceLabelFunc> g_labeler;

// Returns a copy of the pointer, so the caller keeps the function alive even if it is replaced
// meanwhile.
std::shared_ptr<const PlaceLabelFunc> Labeler() {
  std::lock_guard<std::mutex> lock(g_labeler_mu);
  return g_labeler;
}

// A plain case-sensitive substring test; the callers lower-case the text first.
bool ContainsAny(std::string_view s, std::initializer_list<const char*> parts) {
  for (const char* p : parts) {
    if (s.find(p) != std::string_view::npos) return true;
  }
  return false;
}

// A record with its place in the file, for the newest-first order.
struct Ranked {
  int64_t ts;
  // Position among the decoded records of the file, used only to break ties between equal
  // timestamps.
  size_t seq;
  AdminLogRecord record;
};
struct NewerFirst {
  bool operator()(const Ranked& a, const Ranked& b) const {
    // A later timestamp is newer. On equal timestamps the later line counts as newer, so two
    // records with ts 100 at seq 3 and seq 7 put seq 7 first.
    return a.ts != b.ts ? a.ts > b.ts : a.seq > b.seq;
  }
};

// Calls `fn(line)` for each line of the open file; stops at the end, a read
// error or a line longer than kAdminLogMaxLine.
template <typename F>
void ForEachLine(int fd, F&& fn) {
  std::string line;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried rather than taken as the end of the file.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const char* p = buf;
    const char* end = buf + n;
    while (p < end) {
      const char* nl = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
      // Bytes up to the next newline, or to the end of the buffer when the line continues into the
      // next read.
      const size_t take = static_cast<size_t>((nl ? nl : end) - p);
      // The carried part plus the new bytes must stay within the limit. One longer line ends all
      // reading, so records after it are never seen, while those already passed to fn stay.
      if (line.size() + take > kAdminLogMaxLine) return;
      line.append(p, take);
      // No newline yet: keep the partial line and read more.
      if (nl == nullptr) break;
      fn(std::string_view(line));
      line.clear();
      p = nl + 1;
    }
  }
  // A last line without a trailing newline is still delivered.
  if (!line.empty()) fn(std::string_view(line));
}

// "512 B", "1.5 KiB", "2.0 MiB".
std::string SizeLabel(int64_t bytes) {
  // Example: 1023 stays in bytes, 1536 gives "1.5 KiB" and 1048576 gives "1.0 MiB".
  if (bytes < 1024) return std::to_string(bytes) + " B";
  const double kib = static_cast<double>(bytes) / 1024.0;
  if (kib < 1024.0) return fmt::format("{:.1f} KiB", kib);
  return fmt::format("{:.1f} MiB", kib / 1024.0);
}

// These keys are the ones the page template reads; size_label exists only here and not in ToJSON.
tpl::ValueMap ToTemplateMap(const adminLogFileInfo& f) {
  tpl::ValueMap m;
  m["name"] = f.name;
  m["size"] = f.size;
  m["size_label"] = SizeLabel(f.size);
  m["mod_time"] = f.mod_time;
  m["active"] = f.active;
  return m;
}

tpl::ValueMap ToTemplateMap(const AdminLogRecord& r) {
  tpl::ValueMap m;
  m["time"] = r.Time;
  m["ts"] = r.TS;
  m["username"] = r.Username;
  m["ip"] = r.IP;
  m["ip_geo"] = r.IPGeo;
  m["act"] = r.Act;
  m["method"] = r.Method;
  m["path"] = r.Path;
  m["user_agent"] = r.UserAgent;
  m["query"] = r.Query;
  m["is_suspicious"] = r.IsSuspicious;
  return m;
}

}  // namespace

void SetAdminLogPlaceLabeler(PlaceLabelFunc labeler) {
  // The shared function is built before locking, so the lock covers only the pointer swap; an
  // empty function becomes null.
  auto next = labeler ? std::make_shared<const PlaceLabelFunc>(std::move(labeler)) : nullptr;
  std::lock_guard<std::mutex> lock(g_labeler_mu);
  g_labeler = std::move(next);
}

Json ToJSON(const adminLogFileInfo& f) {
  Json j = Json::object();
  j["name"] = f.name;
  j["size"] = f.size;
  j["mod_time"] = f.mod_time;
  j["active"] = f.active;
  return j;
}

bool IsAdminLogFileName(std::string_view name) {
  static constexpr std::string_view kPattern = "dddd-dd-dd.log";
  // Only the shape is checked, so any digits pass, even ones that form no real date.
  if (name.size() != kPattern.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char want = kPattern[i];
    // A 'd' in the pattern accepts any ASCII digit; every other character must match exactly,
    // which also rules out any slash.
    if (want == 'd' ? (name[i] < '0' || name[i] > '9') : name[i] != want) return false;
  }
  return true;
}

bool isSuspiciousAdminLog(const AdminLogRecord& r) {
  // Everything is compared in lower case, so the word lists below are written in lower case.
  const std::string act = AsciiLower(r.Act);
  const std::string path = AsciiLower(r.Path);
  const std::string query = AsciiLower(r.Query);
  const std::string agent = AsciiLower(r.UserAgent);
  if (Contains(act, "login_failed")) return true;
  // Matches are substrings, so an act that merely contains one of these words is flagged.
  if (ContainsAny(act, {"delete", "drop", "truncate", "exec", "execute", "eval", "system"})) return true;
  if (ContainsAny(path, {"../", "..\\"})) return true;
  // The SQL and script checks look at both the query and the path.
  for (const std::string* s : {&query, &path}) {
    if (ContainsAny(*s, {"union select", "select *", "drop table", "insert into", "delete from",
                         "update set", "exec(", "xp_cmdshell"})) {
      return true;
    }
    if (ContainsAny(*s, {"<script", "javascript:", "onerror=", "onload=", "eval("})) return true;
  }
  if (ContainsAny(agent, {"sqlmap", "nikto", "nmap", "masscan", "scanner"})) return true;
  return ContainsAny(path, {"/etc/passwd", "/etc/shadow", "/.env", "/config.json", "/.git",
                            "/wp-admin", "/phpmyadmin"});
}

std::vector<adminLogFileInfo> listAdminLogFiles(std::string_view active_name, const std::string& dir) {
  std::vector<adminLogFileInfo> files;
  (void)MakeDirs(dir, 0755);
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return files;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (!IsAdminLogFileName(name)) continue;
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW makes a link stat as a link, which S_ISREG then rejects.
    if (fstatat(dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    adminLogFileInfo f;
    f.name = name;
    f.size = static_cast<int64_t>(st.st_size);
    f.mod_time = LocalDateTime(st.st_mtim.tv_sec);
    f.active = name == active_name;
    files.push_back(std::move(f));
  }
  closedir(d);
  // The names are fixed-width digits, so descending name order puts the newest day first.
  std::sort(files.begin(), files.end(),
            [](const adminLogFileInfo& a, const adminLogFileInfo& b) { return a.name > b.name; });
  return files;
}

std::optional<AdminLogRecord> DecodeAdminLogRecord(std::string_view line) {
  Result<Json> j = ParseJSON(line);
  // A parse error and JSON that is not an object both drop the line.
  if (!j.ok() || !j->is_object()) return std::nullopt;
  AdminLogRecord r;
  JsonReader in(&*j, "");
  in.Str("time", &r.Time);
  in.Int("ts", &r.TS);
  in.Str("username", &r.Username);
  in.Str("ip", &r.IP);
  in.Str("ip_geo", &r.IPGeo);
  in.Str("act", &r.Act);
  in.Str("method", &r.Method);
  in.Str("path", &r.Path);
  in.Str("user_agent", &r.UserAgent);
  in.Str("query", &r.Query);
  in.Bool("is_suspicious", &r.IsSuspicious);
  // A reader failure on any field discards the whole line rather than keeping a partial record.
  if (!in.status().ok()) return std::nullopt;
  return r;
}

std::vector<AdminLogRecord> loadAdminLogFile(std::string_view name, std::string_view lang,
                                             const std::string& dir) {
  std::vector<AdminLogRecord> out;
  const std::string file(TrimSpace(name));
  // The pattern check rejects anything holding a slash, so `name` cannot point outside `dir`.
  if (!IsAdminLogFileName(file)) return out;
  const std::string path = dir + "/" + file;
  // O_NOFOLLOW refuses a link as the final component; the fstat below then insists on a regular
  // file.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return out;
  }
  // Keep only the newest records while reading: a heap of at most 500 with
  // the oldest on top.
  std::vector<Ranked> newest;
  size_t seq = 0;
  ForEachLine(fd, [&](std::string_view raw) {
    std::string_view line = TrimSpace(raw);
    if (line.empty()) return;
    std::optional<AdminLogRecord> r = DecodeAdminLogRecord(line);
    if (!r) return;
    const int64_t ts = r->TS;
    newest.push_back(Ranked{ts, seq++, std::move(*r)});
    // The heap's top is the oldest record, so once the count passes the limit the oldest is
    // popped. With 501 records of equal ts, the one at seq 0 is dropped.
    std::push_heap(newest.begin(), newest.end(), NewerFirst());
    if (newest.size() > kAdminLogViewLimit) {
      std::pop_heap(newest.begin(), newest.end(), NewerFirst());
      newest.pop_back();
    }
  });
  ::close(fd);

  // Sorting turns the heap into newest-first order.
  std::sort(newest.begin(), newest.end(), NewerFirst());
  out.reserve(newest.size());
  for (Ranked& r : newest) out.push_back(std::move(r.record));
  // One snapshot serves the whole load, so a labeller swapped meanwhile cannot mix labels on one
  // page.
  std::shared_ptr<const PlaceLabelFunc> labeler = Labeler();
  std::map<std::string, std::string> labels;  // one lookup per address
  for (AdminLogRecord& r : out) {
    // The stored flag is ignored and recomputed with the current rules.
    r.IsSuspicious = isSuspiciousAdminLog(r);
    if (r.IP.empty()) continue;
    auto it = labels.find(r.IP);
    if (it == labels.end()) {
      // Each distinct address costs one labeller call; without a labeller the cached label is
      // empty.
      it = labels.emplace(r.IP, labeler ? (*labeler)(r.IP, lang) : std::string()).first;
    }
    r.IPGeo = it->second;
  }
  return out;
}

void renderAdminLog(const Request& req, Response& res) {
  // The page language, as the page record takes it.
  const std::string lang = render::ResolveLanguage(&req);
  // No name equals "", so no file is marked here; the marks are set against `current` below.
  std::vector<adminLogFileInfo> files = listAdminLogFiles("");
  std::string current(TrimSpace(QueryFirst(req, "file")));
  // Without a file parameter the newest day is shown. An empty `current` makes loadAdminLogFile
  // return nothing.
  if (current.empty() && !files.empty()) current = files.front().name;
  for (adminLogFileInfo& f : files) f.active = f.name == current;
  std::vector<AdminLogRecord> logs = loadAdminLogFile(current, lang);
  const int suspicious = static_cast<int>(
      std::count_if(logs.begin(), logs.end(), [](const AdminLogRecord& r) { return r.IsSuspicious; }));

  // Any other format value gets the page.
  if (QueryFirst(req, "format") == "json") {
    Json data = Json::object();
    data["current_file"] = current;
    data["files"] = Json::array();
    for (const adminLogFileInfo& f : files) data["files"].push_back(ToJSON(f));
    data["logs"] = Json::array();
    for (const AdminLogRecord& r : logs) data["logs"].push_back(ToJSON(r));
    data["suspicious_count"] = suspicious;
    SuccessResponse ok;
    ok.Data = std::move(data);
    ok.Message = "ok";
    return writeJSON(res, 200, ok);
  }
  const ConsolePage* page = FindConsolePage("/admin-log");
  render::TemplateData d = ConsolePageData(req, page->title_key, page->active);
  tpl::ValueList file_list, log_list;
  for (const adminLogFileInfo& f : files) file_list.emplace_back(ToTemplateMap(f));
  for (const AdminLogRecord& r : logs) log_list.emplace_back(ToTemplateMap(r));
  d.Extra["log_files"] = std::move(file_list);
  d.Extra["current_file"] = current;
  d.Extra["logs"] = std::move(log_list);
  d.Extra["suspicious_count"] = suspicious;
  render::RenderTemplateR(res, req, page->tmpl, std::move(d));
}

}  // namespace tq::admin
