#include "site/nav.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "core/config.h"
#include "core/database.h"
#include "core/directory_settings.h"
#include "core/fsutil.h"
#include "core/file_guard.h"
#include "core/paths.h"
#include "core/strutil.h"
#include "core/urlutil.h"
#include "engine/doc_resolve.h"
#include "engine/doc_types.h"
#include "site/internal/file_state.h"
#include "site/internal/tree_watch.h"

namespace tq::site {

using internal::FileSig;

namespace {

constexpr size_t kTitleReadLimit = 8192;
constexpr const char* kListOpen = "<ul class=\"nav-list\" id=\"sidebarNavList\">";

// ---- Titles of Markdown files, by path, while their status is unchanged ----

struct TitleEntry {
  FileSig sig;
  std::string title;
};

class TitleCache {
 public:
  // The title of the file whose status is `sig`, read now unless a title read
  // from the same settled status is at hand.
  std::string Get(const std::string& path, const FileSig& sig, const std::string& fallback) {
    {
      std::shared_lock lock(mu_);
      auto it = entries_.find(path);
      if (it != entries_.end() && it->second.sig == sig) return it->second.title;
    }
    int64_t observed = internal::NowNs();
    std::string title = navMarkdownTitle(path, fallback);
    if (internal::SigSettled(sig, observed)) {
      std::unique_lock lock(mu_);
      if (entries_.size() > kMaxEntries) entries_.clear();
      entries_[path] = TitleEntry{sig, title};
    }
    return title;
  }

 private:
  static constexpr size_t kMaxEntries = 200000;
  std::shared_mutex mu_;
  std::unordered_map<std::string, TitleEntry> entries_;  // guarded by mu_
};

TitleCache& Titles() {
  static TitleCache* cache = new TitleCache();
  return *cache;
}

// ---- The section tree ----

struct Node {
  bool is_dir = false;
  std::string url;
  std::string key;  // url without one Markdown suffix: what navURLMatch compares
  std::string name;
  // Pre-escaped markup: for a document everything after the active marker,
  // for a folder everything between the folder icon and the sub-list.
  std::string tail;
  std::vector<Node> children;
};

// The statuses a tree was derived from, by folder: the folder itself and the
// entries of it whose status matters (Markdown files, links). `present`
// false records a path that could not be queried.
struct FileCheck {
  std::string name;
  bool present = false;
  FileSig sig;
};

struct FolderCheck {
  std::string dir;
  bool present = false;
  FileSig sig;
  std::vector<FileCheck> files;
};

// Shares one pass over the statuses among the requests that wait for it: a
// request is answered from a pass that started after the request did.
struct Validation {
  std::mutex mu;
  std::condition_variable cv;
  bool running = false;     // guarded by mu
  int64_t ok_start = -1;    // start of the last pass that found no change; guarded by mu
  int64_t fail_start = -1;  // start of the last pass that found a change; guarded by mu
};

// The sidebar of a snapshot for one active path.
struct RenderedNav {
  std::shared_ptr<const std::string> html;
  std::optional<NavDoc> prev;
  std::optional<NavDoc> next;
};

struct Snapshot {
  std::shared_ptr<const Config> cfg;
  bool settled = true;  // every status was settled when it was taken
  bool file_links = false;  // links to files, whose targets no folder notice covers
  // Every folder of `checks` is watched and was found unchanged after the
  // watches were set, at watch generation `generation`: while it stays and
  // the section's path (checks[0]) leads to the same folder, so does the tree.
  bool watched = false;
  uint64_t generation = 0;
  std::vector<FolderCheck> checks;
  std::vector<Node> children;
  std::string home_url;
  std::string home_title;
  std::string home_tail;        // after the active marker
  std::vector<NavDoc> reading;  // the home item, then every document in order
  std::vector<std::string> reading_keys;
  mutable Validation validation;
  // Sidebars rendered from this snapshot, by active path: what the snapshot
  // and the path determine, so that they hold exactly as long as the
  // snapshot does. Guarded by rendered_mu.
  mutable std::shared_mutex rendered_mu;
  mutable std::unordered_map<std::string, std::shared_ptr<const RenderedNav>> rendered;
  mutable size_t rendered_bytes = 0;  // the HTML held in `rendered`
};

// Bounds of a snapshot's rendered sidebars; past either, the old ones are dropped.
constexpr size_t kMaxRenderedPerSnapshot = 1024;
constexpr size_t kMaxRenderedBytesPerSnapshot = 4 << 20;

std::string_view DropMarkdownSuffix(std::string_view s) {
  auto ends = [&s](std::string_view suffix) {
    return s.size() >= suffix.size() && EqualFoldAscii(s.substr(s.size() - suffix.size()), suffix);
  };
  if (ends(".md")) return s.substr(0, s.size() - 3);
  if (ends(".markdown")) return s.substr(0, s.size() - 9);
  return s;
}

int64_t MonotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string DocTail(const std::string& url, const std::string& name, const std::string& icon) {
  std::string esc_name = HTMLEscape(name);
  std::string t = "\" href=\"";
  t += HTMLEscape(PathEscape(url));
  t += "\" title=\"";
  t += esc_name;
  t += "\"><i class='bx ";
  t += icon.empty() ? "bx-file" : HTMLEscape(icon);
  t += "'></i><span class=\"nav-text\">";
  t += esc_name;
  t += "</span></a></li>";
  return t;
}

std::string FolderTail(const std::string& name) {
  std::string t = " text-warning nav-folder-icon'></i><span class=\"nav-text\">";
  t += HTMLEscape(name);
  t += "</span><i class='bx bx-chevron-right arrow'></i></a>";
  return t;
}

bool IsMarkdownExt(std::string_view ext) { return ext == ".md" || ext == ".markdown"; }

// The extension from the last "." of a name, lower-cased ("" without one).
std::string NameExt(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : AsciiLower(name.substr(dot));
}

struct Entry {
  std::string name;
  std::string lower;
  bool is_dir = false;
  FileSig sig;
  bool is_link = false;
};

class TreeBuilder {
 public:
  TreeBuilder(Snapshot* snap, std::string real_root, int64_t observed)
      : snap_(snap), real_root_(std::move(real_root)), observed_(observed) {}

  // Starts the checks of a folder; returns its index.
  size_t Folder(const std::string& dir, const FileSig* sig) {
    FolderCheck f;
    f.dir = dir;
    f.present = sig != nullptr;
    if (sig != nullptr) {
      f.sig = *sig;
      Settle(*sig);
    }
    snap_->checks.push_back(std::move(f));
    return snap_->checks.size() - 1;
  }

  void Record(size_t folder, const std::string& name, const FileSig* sig) {
    FileCheck c;
    c.name = name;
    c.present = sig != nullptr;
    if (sig != nullptr) {
      c.sig = *sig;
      Settle(*sig);
    }
    snap_->checks[folder].files.push_back(std::move(c));
  }

  // Lists `dir`: folders first, then by lower-cased name; `*folder` is the
  // index of its checks. False when the folder cannot be read.
  bool List(const std::string& dir, std::vector<Entry>* out, size_t* folder) {
    FileSig dsig;
    if (!internal::StatSig(dir, &dsig)) {
      *folder = Folder(dir, nullptr);
      return false;
    }
    *folder = Folder(dir, &dsig);
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return false;
    while (struct dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;  // ".", ".." and hidden names
      Entry en;
      en.name = e->d_name;
      std::string full = dir + "/" + en.name;
      struct stat st;
      if (::stat(full.c_str(), &st) != 0) continue;
      en.sig = internal::SigOf(st);
      en.is_dir = S_ISDIR(st.st_mode);
      en.is_link = e->d_type == DT_LNK || e->d_type == DT_UNKNOWN;
      if (en.is_link) {
        if (!internal::ResolvesUnder(real_root_, full)) continue;
        Record(*folder, en.name, &en.sig);
        if (!en.is_dir) snap_->file_links = true;
      }
      if (!en.is_dir && !S_ISREG(st.st_mode)) continue;
      en.lower = AsciiLower(en.name);
      out->push_back(std::move(en));
    }
    closedir(d);
    std::sort(out->begin(), out->end(), [](const Entry& a, const Entry& b) {
      if (a.is_dir != b.is_dir) return a.is_dir;
      if (a.lower != b.lower) return a.lower < b.lower;
      return a.name < b.name;
    });
    return true;
  }

  // Fills `children` with the entries of the folder `rel` (empty: the
  // section directory) at `depth`.
  void Walk(const std::string& section_dir, const std::string& slug, const std::string& rel,
            std::vector<Node>* children, int depth, int limit) {
    if (limit <= 0) limit = 4;
    if (depth >= limit) return;
    std::string dir = rel.empty() ? section_dir : section_dir + "/" + rel;
    std::vector<Entry> entries;
    size_t folder = 0;
    if (!List(dir, &entries, &folder)) return;
    for (const Entry& e : entries) {
      std::string child_rel = rel.empty() ? e.name : rel + "/" + e.name;
      std::string url = "/" + slug + "/" + child_rel;
      if (e.is_dir) {
        Node n;
        n.is_dir = true;
        n.url = url;
        n.key = url;
        n.name = e.name;
        Walk(section_dir, slug, child_rel, &n.children, depth + 1, limit);
        if (n.children.empty()) continue;
        n.tail = FolderTail(n.name);
        children->push_back(std::move(n));
        continue;
      }
      std::string ext = NameExt(e.name);
      if (!engine::IsAllowedDocExt(ext)) continue;
      bool md = IsMarkdownExt(ext);
      if (depth == 0 && md) {
        std::string_view stem = e.name;
        if (EndsWith(stem, ext)) stem.remove_suffix(ext.size());
        if (EqualFoldAscii(stem, "index") || EqualFoldAscii(stem, "readme")) continue;
      }
      Node n;
      n.url = url;
      n.key = std::string(DropMarkdownSuffix(url));
      std::string icon;
      if (md) {
        std::string path = dir + "/" + e.name;
        if (!e.is_link) Record(folder, e.name, &e.sig);
        n.name = Titles().Get(path, e.sig, e.name);
        icon = "bx-file";
      } else {
        n.name = e.name;
        icon = "bx-code-alt";
      }
      n.tail = DocTail(n.url, n.name, icon);
      children->push_back(std::move(n));
    }
  }

 private:
  void Settle(const FileSig& sig) {
    if (!internal::SigSettled(sig, observed_)) snap_->settled = false;
  }

  Snapshot* snap_;
  const std::string real_root_;
  const int64_t observed_;
};

void Flatten(const std::vector<Node>& nodes, std::vector<NavDoc>* out) {
  for (const Node& n : nodes) {
    if (n.is_dir) {
      Flatten(n.children, out);
    } else {
      out->push_back(NavDoc{n.url, n.name});
    }
  }
}

bool Unchanged(const Snapshot& s);

// Watches every folder the tree was read from. A change made before a watch
// was set shows in the status pass that follows the watches; every later one
// in the watch generation.
void WatchSnapshot(Snapshot* snap) {
  internal::TreeWatch& watch = internal::TreeWatch::Get();
  if (!watch.Usable() || snap->file_links || !snap->settled) return;
  for (const FolderCheck& f : snap->checks) {
    if (!f.present || !watch.Watch(f.dir)) return;
  }
  snap->generation = watch.Generation();
  snap->watched = Unchanged(*snap);
}

std::shared_ptr<const Snapshot> BuildSnapshot(std::shared_ptr<const Config> cfg,
                                              const std::string& real_root,
                                              const std::string& section_dir,
                                              const std::string& slug) {
  auto snap = std::make_shared<Snapshot>();
  snap->cfg = cfg;
  TreeBuilder b(snap.get(), real_root, internal::NowNs());
  b.Walk(section_dir, slug, "", &snap->children, 0, static_cast<int>(cfg->Document.MaxDepth));

  // The home item links to the document that stands for the section (its
  // index, else its README), else to the section's listing. Every candidate
  // is recorded, so that one appearing or going away renews the tree.
  if (snap->checks.empty()) b.Folder(section_dir, nullptr);
  for (const char* name : {"index.md", "index.markdown", "README.md", "README.txt", "index.txt"}) {
    FileSig sig;
    const bool present = internal::StatSig(section_dir + "/" + name, &sig);
    b.Record(0, name, present ? &sig : nullptr);
  }
  engine::DocFile home = engine::ResolveFolderDocument(cfg->Document.Root, slug, "");
  if (home.found) {
    FileSig hsig;
    snap->home_title = home.rel_path;
    if (internal::StatSig(home.abs_path, &hsig) && S_ISREG(hsig.mode)) {
      snap->home_title = Titles().Get(home.abs_path, hsig, home.rel_path);
    }
    snap->home_url = "/" + slug + "/" + home.rel_path;
  } else {
    snap->home_title = slug;
    snap->home_url = "/" + slug + "/";
  }
  std::string esc = HTMLEscape(snap->home_title);
  snap->home_tail = "\" href=\"" + HTMLEscape(PathEscape(snap->home_url)) + "\" title=\"" + esc +
                    "\"><i class='bx bx-home-alt'></i><span class=\"nav-text\">" + esc +
                    "</span></a></li>";
  snap->reading.push_back(NavDoc{snap->home_url, snap->home_title});
  Flatten(snap->children, &snap->reading);
  for (const NavDoc& d : snap->reading) snap->reading_keys.emplace_back(DropMarkdownSuffix(d.URL));
  WatchSnapshot(snap.get());
  return snap;
}

// One pass over the statuses of a snapshot: true when none changed.
bool Unchanged(const Snapshot& s) {
  for (const FolderCheck& f : s.checks) {
    int fd = ::open(f.dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      if (f.present) return false;
      continue;
    }
    struct stat st;
    bool same = f.present && ::fstat(fd, &st) == 0 && internal::SigOf(st) == f.sig;
    for (size_t i = 0; same && i < f.files.size(); ++i) {
      const FileCheck& c = f.files[i];
      bool present = ::fstatat(fd, c.name.c_str(), &st, 0) == 0;
      same = present == c.present && (!present || internal::SigOf(st) == c.sig);
    }
    ::close(fd);
    if (!same) return false;
  }
  return true;
}

// True when no status changed: by the watch generation for a watched tree,
// else by a pass that started at or after `since` (monotonic nanoseconds);
// concurrent callers share passes.
bool StillValid(const Snapshot& s, const std::shared_ptr<const Config>& cfg, int64_t since) {
  if (!s.settled || s.cfg != cfg) return false;
  if (s.watched) {
    // The section's own path is re-resolved: a link above it (the section
    // or the root swapped for another folder) changes no watched folder.
    FileSig section;
    return internal::TreeWatch::Get().Generation() == s.generation &&
           internal::StatSig(s.checks.front().dir, &section) && section == s.checks.front().sig;
  }
  Validation& v = s.validation;
  std::unique_lock lock(v.mu);
  for (;;) {
    if (v.ok_start >= since) return true;
    if (v.fail_start >= since) return false;
    if (v.running) {
      v.cv.wait(lock);
      continue;
    }
    v.running = true;
    const int64_t start = MonotonicNs();
    lock.unlock();
    bool ok = Unchanged(s);
    lock.lock();
    v.running = false;
    (ok ? v.ok_start : v.fail_start) = start;
    v.cv.notify_all();
  }
}

class SnapshotCache {
 public:
  // `real_root` gives the root's real path; asked only when a snapshot is built.
  std::shared_ptr<const Snapshot> Get(const std::shared_ptr<const Config>& cfg,
                                      const std::function<std::string()>& real_root,
                                      const std::string& section_dir, const std::string& slug,
                                      int64_t since) {
    const std::string key = section_dir + '\0' + slug;
    std::shared_ptr<const Snapshot> cur;
    {
      std::shared_lock lock(mu_);
      auto it = entries_.find(key);
      if (it != entries_.end()) cur = it->second;
    }
    if (cur != nullptr && StillValid(*cur, cfg, since)) return cur;
    std::shared_ptr<const Snapshot> fresh = BuildSnapshot(cfg, real_root(), section_dir, slug);
    std::unique_lock lock(mu_);
    if (fresh->settled) {
      if (entries_.size() > kMaxSections) entries_.clear();
      entries_[key] = fresh;
    } else {
      entries_.erase(key);
    }
    return fresh;
  }

 private:
  static constexpr size_t kMaxSections = 4096;
  std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const Snapshot>> entries_;  // guarded by mu_
};

SnapshotCache& Snapshots() {
  static SnapshotCache* cache = new SnapshotCache();
  return *cache;
}

void RenderNodes(std::string* out, const std::vector<Node>& nodes, std::string_view current,
                 std::string_view current_key) {
  for (const Node& n : nodes) {
    if (n.is_dir) {
      bool expanded = current == n.url ||
                      (current.size() > n.url.size() && StartsWith(current, n.url) &&
                       current[n.url.size()] == '/');
      out->append(expanded ? "<li class=\"nav-item category expanded\">"
                           : "<li class=\"nav-item category\">");
      out->append("<a href=\"javascript:;\" class=\"nav-link nav-category-toggle\"><i class='bx ");
      out->append(expanded ? "bx-folder-open" : "bx-folder");
      out->append(n.tail);
      if (!n.children.empty()) {
        out->append(expanded ? "<ul class=\"nav-sub-list\">"
                             : "<ul class=\"nav-sub-list\" style=\"display:none\">");
        RenderNodes(out, n.children, current, current_key);
        out->append("</ul>");
      }
      out->append("</li>");
      continue;
    }
    out->append("<li class=\"nav-item doc\"><a class=\"nav-link");
    if (n.url == current || n.key == current_key) out->append(" active");
    out->append(n.tail);
  }
}

std::string_view TrimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

bool navURLMatch(std::string_view a, std::string_view b) {
  if (a == b) return true;
  return DropMarkdownSuffix(a) == DropMarkdownSuffix(b);
}

std::string navMarkdownTitle(const std::string& path, const std::string& fallback) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fallback;
  std::string head(kTitleReadLimit, '\0');
  size_t got = 0;
  while (got < head.size()) {
    ssize_t n = ::read(fd, head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got == 0) return fallback;
  head.resize(got);
  std::string title(TrimSpace(engine::ExtractDocTitle(head, fallback)));
  return title.empty() ? fallback : title;
}

namespace {

// The sidebar of `snap` for the active path `current` ("/" + the document
// path without its outer slashes) in section `slug`.
std::shared_ptr<const RenderedNav> RenderNav(const Snapshot& snap, const std::string& slug,
                                             const std::string& current) {
  {
    std::shared_lock lock(snap.rendered_mu);
    auto it = snap.rendered.find(current);
    if (it != snap.rendered.end()) return it->second;
  }
  auto out = std::make_shared<RenderedNav>();
  std::string_view cur = current;
  if (!cur.empty() && cur.back() == '/') cur.remove_suffix(1);

  auto html = std::make_shared<std::string>();
  html->reserve(256 + snap.reading.size() * 200);
  html->append(kListOpen);
  const std::string base = "/" + slug;
  bool home_active = current == base || current == base + "/index.md" ||
                     current == base + "/index" || navURLMatch(current, snap.home_url) ||
                     current + "/" == snap.home_url;
  html->append("<li class=\"nav-item doc\"><a class=\"nav-link");
  if (home_active) html->append(" active");
  html->append(snap.home_tail);
  const std::string cur_key(DropMarkdownSuffix(cur));
  RenderNodes(html.get(), snap.children, cur, cur_key);
  html->append("</ul>");
  out->html = std::move(html);

  const std::string current_key(DropMarkdownSuffix(current));
  for (size_t i = 0; i < snap.reading.size(); ++i) {
    if (snap.reading[i].URL != current && snap.reading_keys[i] != current_key) continue;
    if (i > 0) out->prev = snap.reading[i - 1];
    if (i + 1 < snap.reading.size()) out->next = snap.reading[i + 1];
    break;
  }
  const size_t bytes = out->html->size();
  std::unique_lock lock(snap.rendered_mu);
  if (snap.rendered.size() >= kMaxRenderedPerSnapshot ||
      snap.rendered_bytes + bytes > kMaxRenderedBytesPerSnapshot) {
    snap.rendered.clear();
    snap.rendered_bytes = 0;
  }
  if (snap.rendered.emplace(current, out).second) snap.rendered_bytes += bytes;
  return out;
}

}  // namespace

DocNav buildDocNav(std::string_view slug, std::string_view doc_path) {
  SharedDocNav shared = buildSharedDocNav(slug, doc_path);
  DocNav out;
  if (shared.html != nullptr) out.html = *shared.html;
  out.prev = std::move(shared.prev);
  out.next = std::move(shared.next);
  return out;
}

SharedDocNav buildSharedDocNav(std::string_view slug_in, std::string_view doc_path) {
  const int64_t since = MonotonicNs();
  SharedDocNav out;
  std::shared_ptr<const Config> cfg = GetConfig();
  if (cfg == nullptr) return out;
  const std::string slug(slug_in);
  Result<std::string> section = ResolveUnderRoot(cfg->Document.Root, slug);
  if (!section.ok()) return out;
  // The root's real path is resolved only where it is needed: for a section
  // reached through a link, and when a tree is read afresh.
  const std::string& root = cfg->Document.Root;
  // A section that is a folder of the root itself (one name, no link) lies
  // under it; anything else is resolved.
  struct stat lst;
  const bool plain_folder = slug.find('/') == std::string::npos &&
                            ::lstat(section->c_str(), &lst) == 0 && S_ISDIR(lst.st_mode);
  if (!plain_folder) {
    const std::string real_root = RealRootPath(root);
    if (!real_root.empty() && PathExists(*section) && !internal::ResolvesUnder(real_root, *section)) {
      return out;
    }
  }
  std::shared_ptr<const Snapshot> snap =
      Snapshots().Get(cfg, [&root] { return RealRootPath(root); }, *section, slug, since);
  const std::string current = "/" + std::string(TrimSlashes(doc_path));
  std::shared_ptr<const RenderedNav> nav = RenderNav(*snap, slug, current);
  out.html = nav->html;
  out.prev = nav->prev;
  out.next = nav->next;
  return out;
}

std::string buildHomeNavHTML(const std::vector<tpl::ValueMap>& dirs) {
  auto text = [](const tpl::ValueMap& m, const char* key) -> std::string {
    auto it = m.find(key);
    if (it == m.end()) return "";
    const tpl::Value& v = it->second;
    if (v.kind() == tpl::Value::Kind::kString) return v.AsString();
    return v.ToText();
  };
  std::string html = kListOpen;
  for (const tpl::ValueMap& d : dirs) {
    std::string slug = text(d, "slug");
    std::string alias = text(d, "alias");
    std::string icon(TrimSpace(text(d, "icon")));
    std::string color = NormalizeDirectoryIconColor(text(d, "icon_color"));
    std::string href = text(d, "url");
    if (href.empty()) href = PathEscape("/" + slug + "/");
    html.append("<li class=\"nav-item doc\"><a class=\"nav-link\" href=\"");
    html.append(HTMLEscape(href));
    html.append("\"><i class='");
    html.append(icon.empty() ? "bx bx-folder" : HTMLEscape(icon));
    html.append("'");
    if (!color.empty()) {
      html.append(" style=\"color: ");
      html.append(HTMLEscape(color));
      html.append("\"");
    }
    html.append("></i><span class=\"nav-text\">");
    html.append(HTMLEscape(alias.empty() ? slug : alias));
    html.append("</span></a></li>");
  }
  html.append("</ul>");
  return html;
}

}  // namespace tq::site
