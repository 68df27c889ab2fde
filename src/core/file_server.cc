/*
 * Serves files from disk and strings held in memory as HTTP answers. ServeFromRoot maps a cleaned
 * relative path under a root and refuses any target whose real path leaves it. It redirects folder
 * and index.html URLs, then hands a folder to the listing or a file to ServeStatted; ServeFile
 * reaches ServeStatted after its own stat. ServeStatted checks readability and wraps the path and
 * its status in a FileHandle that opens lazily. ServeOpenFile applies the conditional headers, the
 * content type, the sandbox policy and byte ranges, then builds a FileStream of pieces;
 * ServeContent applies the same range rules to a string in memory.
 */
#include "core/file_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "core/file_guard.h"
#include "core/paths.h"
#include "core/strutil.h"
#include "core/urlutil.h"

namespace tq {
namespace {

struct MimeEntry {
  const char* ext;
  const char* type;
};

// Searched in order by ContentTypeByExtension, whose input is lowercased, so every key here is
// lowercase with its dot. ".svg" and ".xml" give types that IsActiveContentType treats as active,
// so such files get the sandbox policy.
constexpr MimeEntry kMimeTypes[] = {
    {".aac", "audio/aac"},
    {".avi", "video/x-msvideo"},
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".doc", "application/msword"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".eot", "application/vnd.ms-fontobject"},
    {".flac", "audio/flac"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/x-icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".m4a", "audio/mp4"},
    {".m4v", "video/x-m4v"},
    {".map", "application/json"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mkv", "video/x-matroska"},
    {".mov", "video/quicktime"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".oga", "audio/ogg"},
    {".ogg", "audio/ogg"},
    {".ogv", "video/ogg"},
    {".opus", "audio/ogg"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".ppt", "application/vnd.ms-powerpoint"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {".rar", "application/vnd.rar"},
    {".svg", "image/svg+xml"},
    {".tar", "application/x-tar"},
    {".tgz", "application/gzip"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".webm", "video/webm"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xls", "application/vnd.ms-excel"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".xml", "text/xml; charset=utf-8"},
    {".7z", "application/x-7z-compressed"},
    {".zip", "application/zip"},
};

// A file named by its path and the status taken when the answer was chosen;
// opened only when its bytes are needed (an answer from the kept compressed
// form never opens it), and refused when it is no longer the same file.
class FileHandle {
 public:
  // Keeps the status from the stat that chose the answer; nothing is opened until fd() is first
  // called.
  FileHandle(std::string path, const struct stat& st) : path_(std::move(path)), st_(st) {}
  ~FileHandle() {
    if (fd_ >= 0) close(fd_);
  }
  // Copies are refused so only one owner closes the descriptor; streams share the handle through
  // shared_ptr.
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  // The open descriptor, or -1 when the file cannot be opened or changed.
  int fd() {
    if (opened_) return fd_;
    // Set before the attempt, so a failed open or a changed file is not retried: every later call
    // returns the -1 left in fd_.
    opened_ = true;
    // O_NONBLOCK keeps open from waiting if the path has since become a FIFO; the status
    // comparison below then refuses it.
    int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat now {};
    // Inode, device, size and nanosecond mtime must all match the kept status; otherwise the
    // headers already chosen (length, Last-Modified) would describe other bytes.
    if (fstat(fd, &now) != 0 || now.st_ino != st_.st_ino || now.st_dev != st_.st_dev ||
        now.st_size != st_.st_size || now.st_mtim.tv_sec != st_.st_mtim.tv_sec ||
        now.st_mtim.tv_nsec != st_.st_mtim.tv_nsec) {
      close(fd);
      return -1;
    }
    fd_ = fd;
    return fd_;
  }

 private:
  const std::string path_;
  const struct stat st_;
  bool opened_ = false;
  int fd_ = -1;
};

// True when the permission bits let this process read the file (the
// supplementary groups and ACLs are left to access()).
bool LooksReadable(const struct stat& st) {
  // Read once per process, so a later change of effective ids is not seen.
  static const uid_t euid = geteuid();
  static const gid_t egid = getegid();
  if (euid == 0) return true;
  // As in the kernel, an owner uses only the owner bits: mode 0044 owned by euid gives false. Only
  // the primary group is compared; a false here is not final, as ServeStatted then asks access().
  if (st.st_uid == euid) return (st.st_mode & S_IRUSR) != 0;
  if (st.st_gid == egid) return (st.st_mode & S_IRGRP) != 0;
  return (st.st_mode & S_IROTH) != 0;
}

struct ByteRange {
  int64_t start;
  int64_t length;
};

// kNone: no header; kOk: at least one usable range; kUnsatisfiable: parts parsed but none overlaps
// the file; kInvalid: bad syntax or nothing usable.
enum class RangeParse { kNone, kOk, kUnsatisfiable, kInvalid };

// Parses "bytes=a-b,c-,-d" against a file of `size` bytes.
RangeParse ParseRanges(std::string_view header, int64_t size, std::vector<ByteRange>* out) {
  if (header.empty()) return RangeParse::kNone;
  constexpr std::string_view kPrefix = "bytes=";
  // A unit other than bytes is invalid, which the callers answer with 416.
  if (!StartsWith(header, kPrefix)) return RangeParse::kInvalid;
  bool no_overlap = false;
  for (const std::string& part_s : Split(header.substr(kPrefix.size()), ',')) {
    std::string_view part = TrimSpace(part_s);
    // Empty parts, as in "bytes=0-1,,5-9", are skipped.
    if (part.empty()) continue;
    size_t dash = part.find('-');
    if (dash == std::string_view::npos) return RangeParse::kInvalid;
    std::string_view a = TrimSpace(part.substr(0, dash));
    std::string_view b = TrimSpace(part.substr(dash + 1));
    auto parse_num = [](std::string_view s, int64_t* v) {
      // At most 18 digits, so n * 10 + 9 cannot overflow int64.
      if (s.empty() || s.size() > 18) return false;
      int64_t n = 0;
      for (char c : s) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
      }
      *v = n;
      return true;
    };
    ByteRange r{};
    // Suffix form "-d", the last d bytes: size 1000, "-300" gives start 700, length 300; "-5000"
    // is clamped to start 0, length 1000.
    if (a.empty()) {
      int64_t suffix = 0;
      if (!parse_num(b, &suffix)) return RangeParse::kInvalid;
      // "-0" asks for no bytes and counts as not overlapping.
      if (suffix == 0) {
        no_overlap = true;
        continue;
      }
      if (suffix > size) suffix = size;
      r.start = size - suffix;
      r.length = size - r.start;
    } else {
      int64_t start = 0;
      if (!parse_num(a, &start)) return RangeParse::kInvalid;
      // A start at or past the end overlaps nothing: on 1000 bytes "1000-" is skipped.
      if (start >= size) {
        no_overlap = true;
        continue;
      }
      r.start = start;
      if (b.empty()) {
        r.length = size - start;
      } else {
        int64_t end = 0;
        // An end before the start is invalid; an end past the file is clamped: "900-5000" on 1000
        // bytes gives length 100.
        if (!parse_num(b, &end) || start > end) return RangeParse::kInvalid;
        if (end >= size) end = size - 1;
        r.length = end - start + 1;
      }
    }
    out->push_back(r);
  }
  // "bytes=" alone is invalid; "bytes=2000-" on 1000 bytes is unsatisfiable.
  if (out->empty()) return no_overlap ? RangeParse::kUnsatisfiable : RangeParse::kInvalid;
  return RangeParse::kOk;
}

// Start 700, length 300, size 1000 gives "bytes 700-999/1000".
std::string ContentRange(const ByteRange& r, int64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) +
         "/" + std::to_string(size);
}

// The body of a file answer: pieces of literal text (the part headers of
// multipart/byteranges) and byte ranges of the file, in order.
class FileStream final : public BodyStream {
 public:
  // A piece sends its text, then `length` bytes from `offset`; the closing piece has only text.
  struct Piece {
    std::string text;  // sent before the range
    int64_t offset = 0;
    int64_t length = 0;
  };

  // `whole` is given only for a full-file answer; range answers pass nullopt.
  FileStream(std::shared_ptr<FileHandle> file, std::vector<Piece> pieces,
             std::optional<FileIdentity> whole)
      : file_(std::move(file)), pieces_(std::move(pieces)), whole_(std::move(whole)) {}

  // Each call returns bytes from one piece only, either its text or its file part, and resumes
  // from index_, text_done_ and file_done_; 0 means the end, -1 a failure.
  ssize_t Read(char* buf, size_t size) override {
    while (index_ < pieces_.size()) {
      const Piece& p = pieces_[index_];
      if (text_done_ < p.text.size()) {
        size_t n = std::min(size, p.text.size() - text_done_);
        std::memcpy(buf, p.text.data() + text_done_, n);
        text_done_ += n;
        return static_cast<ssize_t>(n);
      }
      if (file_done_ < p.length) {
        // Limited both by what the piece still needs and by the caller's buffer.
        size_t want = static_cast<size_t>(std::min<int64_t>(p.length - file_done_, size));
        ssize_t n;
        do {
          // The first pread opens the file here; EINTR retries the read.
          int fd = file_->fd();
          if (fd < 0) return -1;
          n = pread(fd, buf, want, p.offset + file_done_);
        } while (n < 0 && errno == EINTR);
        // A read of zero before the piece is done is a failure, not the end, so a short file never
        // looks complete.
        if (n <= 0) return -1;  // the file shrank or cannot be read
        file_done_ += n;
        return n;
      }
      ++index_;
      text_done_ = 0;
      file_done_ = 0;
    }
    return 0;
  }

  // Points into this stream, so it is valid only while the stream lives.
  const FileIdentity* WholeFile() const override { return whole_ ? &*whole_ : nullptr; }

 private:
  std::shared_ptr<FileHandle> file_;
  std::vector<Piece> pieces_;
  std::optional<FileIdentity> whole_;
  size_t index_ = 0;
  size_t text_done_ = 0;
  int64_t file_done_ = 0;
};

// Reached only when neither the caller nor the extension gave a type. pread at offset 0 leaves no
// file position behind. Nothing read gives text/plain; after the known signatures, a NUL or any
// control byte other than tab, LF, CR, FF or ESC gives octet-stream: "abc\x01" is binary.
std::string SniffContentType(int fd) {
  char buf[512];
  ssize_t n = fd < 0 ? -1 : pread(fd, buf, sizeof buf, 0);
  if (n <= 0) return "text/plain; charset=utf-8";
  std::string_view head(buf, static_cast<size_t>(n));
  if (StartsWith(head, "%PDF-")) return "application/pdf";
  if (StartsWith(head, "\x89PNG")) return "image/png";
  if (StartsWith(head, "GIF8")) return "image/gif";
  if (StartsWith(head, "\xFF\xD8\xFF")) return "image/jpeg";
  for (char c : head) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u == 0 || (u < 0x20 && u != '\t' && u != '\n' && u != '\r' && u != '\f' && u != 0x1b)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

void WriteNotModified(Response& res) {
  res.status = 304;
  // A 304 has no body, so the type and length set earlier are dropped; other headers such as
  // Last-Modified stay.
  res.headers.erase("Content-Type");
  res.headers.erase("Content-Length");
  res.body.clear();
}

// Answers the file behind `fd` with the conditional and range rules.
void ServeOpenFile(const Request& req, Response& res, std::shared_ptr<FileHandle> file,
                   const std::string& path, const struct stat& st, std::string content_type) {
  // Times compare in whole seconds through st_mtime. If-Unmodified-Since is checked before
  // If-Modified-Since, so a 412 wins over a 304.
  const int64_t size = st.st_size;
  const time_t mtime = st.st_mtime;
  const bool is_get = req.method == "GET" || req.method == "HEAD";

  std::string ius = HeaderValue(req, "If-Unmodified-Since");
  if (!ius.empty()) {
    time_t t = ParseHTTPDate(ius);
    // An unparsable date (-1) is ignored. mtime 2000 against a date of 1000 gives 412 for any
    // method.
    if (t >= 0 && mtime > t) {
      res.status = 412;
      return;
    }
  }
  std::string ims = HeaderValue(req, "If-Modified-Since");
  // Only GET and HEAD can get 304; a file with mtime 0 or less never does. mtime 1000 with a date
  // of 1000 gives 304.
  if (is_get && !ims.empty() && mtime > 0) {
    time_t t = ParseHTTPDate(ims);
    if (t >= 0 && mtime <= t) {
      SetHeader(res, "Last-Modified", FormatHTTPDate(mtime));
      WriteNotModified(res);
      return;
    }
  }

  if (mtime > 0) SetHeader(res, "Last-Modified", FormatHTTPDate(mtime));
  // Sniffing may open the file now; if it cannot be opened, the type falls back to text/plain.
  if (content_type.empty()) content_type = SniffContentType(file->fd());
  // A document that can hold script never runs it in the site's origin.
  if (IsActiveContentType(content_type)) {
    SetHeader(res, "Content-Security-Policy", kSandboxedFilePolicy);
  }
  SetHeader(res, "Accept-Ranges", "bytes");

  std::vector<ByteRange> ranges;
  std::string range_header = HeaderValue(req, "Range");
  std::string if_range = HeaderValue(req, "If-Range");
  if (!if_range.empty()) {
    time_t t = ParseHTTPDate(if_range);
    // If-Range holds only as a date equal to mtime; an entity tag or any other date clears Range,
    // so the whole file is sent with 200.
    if (t < 0 || mtime != t) range_header.clear();
  }
  RangeParse rp = is_get ? ParseRanges(range_header, size, &ranges) : RangeParse::kNone;
  if (rp == RangeParse::kInvalid || rp == RangeParse::kUnsatisfiable) {
    SetHeader(res, "Content-Range", "bytes */" + std::to_string(size));
    WritePlainError(res, 416, "invalid range: failed to overlap");
    return;
  }
  if (rp == RangeParse::kOk) {
    int64_t sum = 0;
    for (const auto& r : ranges) sum += r.length;
    // Size 100 with "0-99,0-99" asks for 200 bytes, so the file goes whole with 200.
    if (sum > size) ranges.clear();  // more bytes asked than the file holds: send it whole
  }

  if (ranges.size() == 1) {
    const ByteRange r = ranges[0];
    res.status = 206;
    SetHeader(res, "Content-Range", ContentRange(r, size));
    std::vector<FileStream::Piece> pieces{{"", r.start, r.length}};
    SetStreamedBody(res, std::make_shared<FileStream>(std::move(file), std::move(pieces), std::nullopt),
                    r.length, content_type);
    return;
  }
  if (ranges.size() > 1) {
    // multipart/byteranges: part headers are computed up front so that the
    // length is known; the bytes stream part by part.
    std::string boundary = "tqrange" + std::to_string(size) + "x" + std::to_string(mtime);
    std::vector<FileStream::Piece> pieces;
    int64_t total = 0;
    for (const auto& r : ranges) {
      FileStream::Piece p;
      p.text = "\r\n--" + boundary + "\r\nContent-Range: " + ContentRange(r, size) +
               "\r\nContent-Type: " + content_type + "\r\n\r\n";
      // The first part has no leading CRLF, so the body opens with "--" and the boundary.
      if (pieces.empty()) p.text.erase(0, 2);
      p.offset = r.start;
      p.length = r.length;
      // Every text and range length, plus the closing text, is summed so Content-Length is known
      // before any byte streams.
      total += static_cast<int64_t>(p.text.size()) + r.length;
      pieces.push_back(std::move(p));
    }
    FileStream::Piece tail;
    tail.text = "\r\n--" + boundary + "--\r\n";
    total += static_cast<int64_t>(tail.text.size());
    pieces.push_back(std::move(tail));
    res.status = 206;
    SetStreamedBody(res, std::make_shared<FileStream>(std::move(file), std::move(pieces), std::nullopt),
                    total, "multipart/byteranges; boundary=" + boundary);
    return;
  }

  res.status = 200;
  // An empty file gets its body directly and is never opened.
  if (size == 0) {
    SetBody(res, "", content_type);
    return;
  }
  BodyStream::FileIdentity whole;
  whole.path = path;
  whole.size = size;
  // The nanosecond mtime, so an identity compared later can tell two changes within one second
  // apart.
  whole.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  std::vector<FileStream::Piece> pieces{{"", 0, size}};
  SetStreamedBody(res, std::make_shared<FileStream>(std::move(file), std::move(pieces), std::move(whole)),
                  size, content_type);
}

// Maps an errno from stat or access to the answer: 404, 403 for EACCES or EPERM, else 500.
void WriteOpenError(Response& res, int err) {
  // A name too long for the file system, or a loop of links, names no file.
  if (err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG || err == ELOOP) {
    return WritePlainError(res, 404, "404 page not found");
  }
  if (err == EACCES || err == EPERM) return WritePlainError(res, 403, "403 Forbidden");
  WritePlainError(res, 500, "500 Internal Server Error");
}

void ServeDirListing(const Request& req, Response& res, const std::string& dir,
                     const struct stat& st) {
  std::string ims = HeaderValue(req, "If-Modified-Since");
  // Unlike a file, any method may get 304 here.
  if (!ims.empty()) {
    time_t t = ParseHTTPDate(ims);
    if (t >= 0 && st.st_mtime <= t) {
      WriteNotModified(res);
      return;
    }
  }
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return WritePlainError(res, 500, "Error reading directory");
  std::vector<std::string> names;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat est {};
    // stat follows links, so a link to a folder is listed with a slash; a failing stat lists the
    // name as a file.
    if (stat((dir + "/" + name).c_str(), &est) == 0 && S_ISDIR(est.st_mode)) name += "/";
    names.push_back(std::move(name));
  }
  closedir(d);
  // Sorted by byte value, so uppercase names come before lowercase ones.
  std::sort(names.begin(), names.end());
  std::string body =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& name : names) {
    std::string href = PathEscape(name);
    // "./" keeps a name such as "a:b" from being read by the browser as a URL with a scheme.
    if (Contains(name, ":")) href = "./" + href;
    body += "<a href=\"" + HTMLEscape(href) + "\">" + HTMLEscape(name) + "</a>\n";
  }
  body += "</pre>\n";
  SetHeader(res, "Last-Modified", FormatHTTPDate(st.st_mtime));
  res.status = 200;
  SetBody(res, std::move(body), "text/html; charset=utf-8");
}

}  // namespace

// "" for an unknown extension; ServeOpenFile then sniffs the type.
std::string ContentTypeByExtension(std::string_view ext) {
  std::string e = AsciiLower(ext);
  for (const auto& m : kMimeTypes) {
    if (e == m.ext) return m.type;
  }
  return "";
}

std::string FormatHTTPDate(time_t t) {
  struct tm tm_utc {};
  gmtime_r(&t, &tm_utc);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm_utc);
  return std::string(buf, n);
}

time_t ParseHTTPDate(std::string_view s) {
  std::string str(TrimSpace(s));
  static const char* kLayouts[] = {
      "%a, %d %b %Y %H:%M:%S GMT",  // RFC 1123
      "%A, %d-%b-%y %H:%M:%S GMT",  // RFC 850
      "%a %b %e %H:%M:%S %Y",       // asctime
  };
  for (const char* layout : kLayouts) {
    struct tm tm {};
    const char* end = strptime(str.c_str(), layout, &tm);
    // The whole string must be consumed, so trailing text rejects a layout; timegm reads the
    // fields as UTC.
    if (end != nullptr && *end == '\0') return timegm(&tm);
  }
  return -1;
}

namespace {

// ServeFile for a path already looked at with stat().
void ServeStatted(const Request& req, Response& res, const std::string& path,
                  const struct stat& st, std::string_view content_type) {
  // A folder, device or FIFO given as a file answers 404.
  if (!S_ISREG(st.st_mode)) return WritePlainError(res, 404, "404 page not found");
  // A file that cannot be read is refused now, not after its answer began.
  if (!LooksReadable(st) && access(path.c_str(), R_OK) != 0) return WriteOpenError(res, errno);
  auto file = std::make_shared<FileHandle>(path, st);
  std::string type(content_type);
  // A caller's type wins; an empty one from the extension is left for ServeOpenFile to sniff.
  if (type.empty()) type = ContentTypeByExtension(PathExt(path));
  ServeOpenFile(req, res, std::move(file), path, st, std::move(type));
}

}  // namespace

void ServeFile(const Request& req, Response& res, const std::string& path,
               std::string_view content_type) {
  struct stat st {};
  // stat follows links, and no root applies to this path.
  if (stat(path.c_str(), &st) != 0) return WriteOpenError(res, errno);
  ServeStatted(req, res, path, st, content_type);
}

void ServeFromRoot(const Request& req, Response& res, const std::string& root,
                   const std::string& rel_path) {
  std::string url_path = req.path;
  if (EndsWith(url_path, "/index.html")) {
    // Any URL ending in "/index.html" is sent to its folder before the file is looked up, so the
    // folder URL is the only one served.
    return Redirect(res, 301, "./");
  }
  Result<std::string> full = ResolveUnderRoot(root, rel_path);
  // A path that does not resolve under the root is not found.
  if (!full.ok()) return WritePlainError(res, 404, "404 page not found");
  struct stat st {};
  // stat comes first, so a missing or unreadable target answers through its errno before the
  // real-path check.
  if (stat(full->c_str(), &st) != 0) return WriteOpenError(res, errno);
  // Symbolic links are followed only while they stay inside the root.
  if (!RealPathUnder(root, *full)) return WritePlainError(res, 404, "404 page not found");
  std::string base = url_path;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  base = base.substr(base.rfind('/') + 1);
  if (S_ISDIR(st.st_mode)) {
    // /docs/a is sent to "a/", which the browser resolves to /docs/a/.
    if (!EndsWith(url_path, "/")) return Redirect(res, 301, PathEscape(base) + "/");
    std::string index = *full + "/index.html";
    struct stat ist {};
    // The index must be a regular file and, like the folder, have a real path under the root.
    if (stat(index.c_str(), &ist) == 0 && S_ISREG(ist.st_mode) && RealPathUnder(root, index)) {
      return ServeStatted(req, res, index, ist, "");
    }
    return ServeDirListing(req, res, *full, st);
  }
  // /docs/f.txt/ is sent to "../f.txt", which resolves to /docs/f.txt.
  if (EndsWith(url_path, "/")) return Redirect(res, 301, "../" + PathEscape(base));
  ServeStatted(req, res, *full, st, "");
}

// Same range rules as a file, with no dates; each part copies its slice of `content`.
void ServeContent(const Request& req, Response& res, std::string_view content,
                  std::string_view content_type) {
  const int64_t size = static_cast<int64_t>(content.size());
  const bool is_get = req.method == "GET" || req.method == "HEAD";
  SetHeader(res, "Accept-Ranges", "bytes");
  std::vector<ByteRange> ranges;
  std::string range_header = HeaderValue(req, "Range");
  // Without a validator an If-Range condition never holds.
  if (!HeaderValue(req, "If-Range").empty()) range_header.clear();
  RangeParse rp = is_get ? ParseRanges(range_header, size, &ranges) : RangeParse::kNone;
  if (rp == RangeParse::kInvalid || rp == RangeParse::kUnsatisfiable) {
    SetHeader(res, "Content-Range", "bytes */" + std::to_string(size));
    WritePlainError(res, 416, "invalid range: failed to overlap");
    return;
  }
  if (rp == RangeParse::kOk) {
    int64_t sum = 0;
    for (const auto& r : ranges) sum += r.length;
    if (sum > size) ranges.clear();
  }
  if (ranges.size() == 1) {
    res.status = 206;
    SetHeader(res, "Content-Range", ContentRange(ranges[0], size));
    SetBody(res, std::string(content.substr(static_cast<size_t>(ranges[0].start),
                                            static_cast<size_t>(ranges[0].length))),
            content_type);
    return;
  }
  if (ranges.size() > 1) {
    // Ends in "x0", as the content has no modification time.
    const std::string boundary = "tqrange" + std::to_string(size) + "x0";
    std::string body;
    for (const auto& r : ranges) {
      body += (body.empty() ? "--" : "\r\n--") + boundary + "\r\nContent-Range: " +
              ContentRange(r, size) + "\r\nContent-Type: " + std::string(content_type) +
              "\r\n\r\n";
      body.append(content.substr(static_cast<size_t>(r.start), static_cast<size_t>(r.length)));
    }
    body += "\r\n--" + boundary + "--\r\n";
    res.status = 206;
    SetBody(res, std::move(body), "multipart/byteranges; boundary=" + boundary);
    return;
  }
  res.status = 200;
  SetBody(res, std::string(content), content_type);
}

}  // namespace tq
