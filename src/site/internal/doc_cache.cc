/*
 * Builds the rendered form of a document file and keeps it in memory, shared across threads, while
 * the file's status is unchanged. LoadRenderedDoc forms a key from the three paths and picks one
 * of 16 shards by its hash. A hit needs the same Config object and an equal FileSig. On a miss it
 * reads the file and renders it, then stores the result only when the file's last change is
 * settled. Each shard has a byte budget and drops its oldest keys first when the budget is
 * exceeded.
 */
#include "site/internal/doc_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <functional>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "core/paths.h"
#include "core/strutil.h"
#include "engine/doc_types.h"
#include "engine/markdown.h"

namespace tq::site::internal {

namespace {

constexpr size_t kShards = 16;
// Each shard may hold 6 MiB (6291456 bytes); Put refuses any single entry above half of that, 3
// MiB.
constexpr size_t kShardBytes = (96u << 20) / kShards;  // 96 MiB in all

struct Slot {
  std::shared_ptr<const Config> cfg;
  std::shared_ptr<const RenderedDoc> doc;
  size_t bytes = 0;
};

// Entries by key; when the shard is full the oldest entries go first.
class Shard {
 public:
  std::shared_ptr<const RenderedDoc> Find(const std::string& key,
                                          const std::shared_ptr<const Config>& cfg,
                                          const FileSig& sig) {
    std::shared_lock lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    const Slot& s = it->second;
    // The config is compared by pointer, not by value, so a newly loaded Config misses every older
    // entry even when its contents are equal.
    if (s.cfg != cfg || !(s.doc->sig == sig)) return nullptr;
    return s.doc;
  }

  void Put(const std::string& key, Slot slot) {
    std::unique_lock lock(mu_);
    if (slot.bytes > kShardBytes / 2) return;
    auto it = index_.find(key);
    if (it != index_.end()) {
      bytes_ -= it->second.bytes;
      // Replacing an entry leaves its key where it was in order_, so a refreshed entry keeps the
      // age of its first insertion.
      it->second = std::move(slot);
      bytes_ += it->second.bytes;
    } else {
      bytes_ += slot.bytes;
      index_.emplace(key, std::move(slot));
      order_.push_back(key);
    }
    // Evicts from the front of order_ until the shard fits. Each key appears in order_ once,
    // because only a new key is appended.
    while (bytes_ > kShardBytes && !order_.empty()) {
      auto old = index_.find(order_.front());
      if (old != index_.end()) {
        bytes_ -= old->second.bytes;
        index_.erase(old);
      }
      order_.pop_front();
    }
  }

 private:
  std::shared_mutex mu_;
  std::unordered_map<std::string, Slot> index_;  // guarded by mu_
  std::deque<std::string> order_;                // keys, oldest first; guarded by mu_
  size_t bytes_ = 0;                             // guarded by mu_
};

std::array<Shard, kShards>& Shards() {
  // Allocated once and never destroyed, so the shards stay valid even during static destruction at
  // exit.
  static auto* shards = new std::array<Shard, kShards>();
  return *shards;
}

bool ReadWhole(const std::string& path, std::string* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  out->clear();
  // One byte more than the reported size, so a file that grew since fstat fills the buffer and
  // makes it double. For example, a 10-byte file gets 11 bytes; the reads return 10, then 0, and
  // the buffer is cut back to 10.
  out->resize(static_cast<size_t>(st.st_size) + 1);
  size_t got = 0;
  for (;;) {
    if (got == out->size()) out->resize(out->size() * 2);
    ssize_t n = ::read(fd, out->data() + got, out->size() - got);
    // A read interrupted by a signal is retried. Any other error fails the whole read.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  out->resize(got);
  return true;
}

}  // namespace

std::shared_ptr<const RenderedDoc> LoadRenderedDoc(const std::shared_ptr<const Config>& cfg,
                                                   const std::string& abs_path,
                                                   const std::string& rel_path,
                                                   const std::string& base_path,
                                                   const FileSig& sig) {
  std::string key = abs_path;
  // NUL separators keep different splits apart: ("ab","c") and ("a","bc") give different keys.
  key.push_back('\0');
  key += rel_path;
  key.push_back('\0');
  key += base_path;
  Shard& shard = Shards()[std::hash<std::string>{}(key) % kShards];
  if (auto hit = shard.Find(key, cfg, sig)) return hit;

  // Taken before the read, so the settle test measures against a time no later than the read of
  // the bytes.
  const int64_t observed = NowNs();
  auto doc = std::make_shared<RenderedDoc>();
  doc->sig = sig;
  if (!ReadWhole(abs_path, &doc->text)) return nullptr;
  const std::string ext = AsciiLower(PathExt(rel_path));
  doc->title = engine::ExtractDocTitle(doc->text, rel_path);
  doc->content_html = engine::RenderDocument(doc->text, ext, base_path);
  doc->toc_html = engine::BuildTOCHTML(doc->content_html);
  doc->has_h1 = doc->content_html.find("<h1") != std::string::npos;
  if (ext == ".md" || ext == ".markdown") {
    engine::FrontMatter fm = engine::ParseFrontMatter(doc->text);
    doc->author = std::string(TrimSpace(fm.Author));
    doc->fm_description = fm.Description;
    doc->fm_date = fm.Date;
  }
  doc->description = doc->fm_description;
  if (doc->description.empty()) {
    doc->description = engine::ExtractDocDescription(doc->text, ext, 320);
  }
  // A file changed within the settle window is still returned, but it is not cached, so the next
  // call reads it again.
  if (SigSettled(sig, observed)) {
    Slot slot;
    slot.cfg = cfg;
    // An estimate: the key plus five of the strings, and 256 for fixed overhead.
    slot.bytes = key.size() + doc->text.size() + doc->content_html.size() +
                 doc->toc_html.size() + doc->title.size() + doc->description.size() + 256;
    slot.doc = doc;
    shard.Put(key, std::move(slot));
  }
  return doc;
}

}  // namespace tq::site::internal
