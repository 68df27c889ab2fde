#include "core/file_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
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

constexpr size_t kChunk = 64 * 1024;

struct FileHandle {
  int fd = -1;
  explicit FileHandle(int f) : fd(f) {}
  ~FileHandle() {
    if (fd >= 0) close(fd);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
};

struct ByteRange {
  int64_t start;
  int64_t length;
};

enum class RangeParse { kNone, kOk, kUnsatisfiable, kInvalid };

// Parses "bytes=a-b,c-,-d" against a file of `size` bytes.
RangeParse ParseRanges(std::string_view header, int64_t size, std::vector<ByteRange>* out) {
  if (header.empty()) return RangeParse::kNone;
  constexpr std::string_view kPrefix = "bytes=";
  if (!StartsWith(header, kPrefix)) return RangeParse::kInvalid;
  bool no_overlap = false;
  for (const std::string& part_s : Split(header.substr(kPrefix.size()), ',')) {
    std::string_view part = TrimSpace(part_s);
    if (part.empty()) continue;
    size_t dash = part.find('-');
    if (dash == std::string_view::npos) return RangeParse::kInvalid;
    std::string_view a = TrimSpace(part.substr(0, dash));
    std::string_view b = TrimSpace(part.substr(dash + 1));
    auto parse_num = [](std::string_view s, int64_t* v) {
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
    if (a.empty()) {
      int64_t suffix = 0;
      if (!parse_num(b, &suffix)) return RangeParse::kInvalid;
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
      if (start >= size) {
        no_overlap = true;
        continue;
      }
      r.start = start;
      if (b.empty()) {
        r.length = size - start;
      } else {
        int64_t end = 0;
        if (!parse_num(b, &end) || start > end) return RangeParse::kInvalid;
        if (end >= size) end = size - 1;
        r.length = end - start + 1;
      }
    }
    out->push_back(r);
  }
  if (out->empty()) return no_overlap ? RangeParse::kUnsatisfiable : RangeParse::kInvalid;
  return RangeParse::kOk;
}

std::string ContentRange(const ByteRange& r, int64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) +
         "/" + std::to_string(size);
}

// Writes bytes [offset, offset+length) of the file to the sink.
bool CopyRange(int fd, int64_t offset, int64_t length, httplib::DataSink& sink) {
  std::vector<char> buf(kChunk);
  while (length > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(length, kChunk));
    ssize_t n = pread(fd, buf.data(), want, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (!sink.write(buf.data(), static_cast<size_t>(n))) return false;
    offset += n;
    length -= n;
  }
  return true;
}

std::string SniffContentType(int fd) {
  char buf[512];
  ssize_t n = pread(fd, buf, sizeof buf, 0);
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
  res.headers.erase("Content-Type");
  res.headers.erase("Content-Length");
  res.body.clear();
}

// Answers the file behind `fd` with the conditional and range rules.
void ServeOpenFile(const Request& req, Response& res, std::shared_ptr<FileHandle> file,
                   const struct stat& st, std::string content_type) {
  const int64_t size = st.st_size;
  const time_t mtime = st.st_mtime;
  const bool is_get = req.method == "GET" || req.method == "HEAD";

  std::string ius = HeaderValue(req, "If-Unmodified-Since");
  if (!ius.empty()) {
    time_t t = ParseHTTPDate(ius);
    if (t >= 0 && mtime > t) {
      res.status = 412;
      return;
    }
  }
  std::string ims = HeaderValue(req, "If-Modified-Since");
  if (is_get && !ims.empty() && mtime > 0) {
    time_t t = ParseHTTPDate(ims);
    if (t >= 0 && mtime <= t) {
      SetHeader(res, "Last-Modified", FormatHTTPDate(mtime));
      WriteNotModified(res);
      return;
    }
  }

  if (mtime > 0) SetHeader(res, "Last-Modified", FormatHTTPDate(mtime));
  if (content_type.empty()) content_type = SniffContentType(file->fd);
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
    if (sum > size) ranges.clear();  // more bytes asked than the file holds: send it whole
  }

  if (ranges.size() == 1) {
    const ByteRange r = ranges[0];
    res.status = 206;
    SetHeader(res, "Content-Range", ContentRange(r, size));
    res.headers.erase("Content-Type");
    res.set_content_provider(
        static_cast<size_t>(r.length), content_type,
        [file, r](size_t offset, size_t length, httplib::DataSink& sink) {
          return CopyRange(file->fd, r.start + static_cast<int64_t>(offset),
                           static_cast<int64_t>(length), sink);
        });
    return;
  }
  if (ranges.size() > 1) {
    // multipart/byteranges: part headers are computed up front so that the
    // length is known; the bytes stream part by part.
    std::string boundary = "tqrange" + std::to_string(size) + "x" + std::to_string(mtime);
    struct Piece {
      std::string head;
      ByteRange range;
    };
    auto pieces = std::make_shared<std::vector<Piece>>();
    int64_t total = 0;
    for (const auto& r : ranges) {
      Piece p;
      p.head = "\r\n--" + boundary + "\r\nContent-Range: " + ContentRange(r, size) +
               "\r\nContent-Type: " + content_type + "\r\n\r\n";
      if (pieces->empty()) p.head.erase(0, 2);
      p.range = r;
      total += static_cast<int64_t>(p.head.size()) + r.length;
      pieces->push_back(std::move(p));
    }
    std::string tail = "\r\n--" + boundary + "--\r\n";
    total += static_cast<int64_t>(tail.size());
    res.status = 206;
    res.headers.erase("Content-Type");
    res.set_content_provider(
        static_cast<size_t>(total), "multipart/byteranges; boundary=" + boundary,
        [file, pieces, tail](size_t offset, size_t, httplib::DataSink& sink) {
          if (offset != 0) return false;  // written in one pass
          for (const auto& p : *pieces) {
            if (!sink.write(p.head.data(), p.head.size())) return false;
            if (!CopyRange(file->fd, p.range.start, p.range.length, sink)) return false;
          }
          return sink.write(tail.data(), tail.size());
        });
    return;
  }

  res.status = 200;
  res.headers.erase("Content-Type");
  if (size == 0) {
    SetBody(res, "", content_type);
    return;
  }
  res.set_content_provider(static_cast<size_t>(size), content_type,
                           [file](size_t offset, size_t length, httplib::DataSink& sink) {
                             return CopyRange(file->fd, static_cast<int64_t>(offset),
                                              static_cast<int64_t>(length), sink);
                           });
}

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
    if (stat((dir + "/" + name).c_str(), &est) == 0 && S_ISDIR(est.st_mode)) name += "/";
    names.push_back(std::move(name));
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  std::string body =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& name : names) {
    std::string href = PathEscape(name);
    if (Contains(name, ":")) href = "./" + href;
    body += "<a href=\"" + HTMLEscape(href) + "\">" + HTMLEscape(name) + "</a>\n";
  }
  body += "</pre>\n";
  SetHeader(res, "Last-Modified", FormatHTTPDate(st.st_mtime));
  res.status = 200;
  SetBody(res, std::move(body), "text/html; charset=utf-8");
}

}  // namespace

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
    if (end != nullptr && *end == '\0') return timegm(&tm);
  }
  return -1;
}

void ServeFile(const Request& req, Response& res, const std::string& path,
               std::string_view content_type) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return WriteOpenError(res, errno);
  auto file = std::make_shared<FileHandle>(fd);
  struct stat st {};
  if (fstat(fd, &st) != 0) return WriteOpenError(res, errno);
  if (!S_ISREG(st.st_mode)) return WritePlainError(res, 404, "404 page not found");
  std::string type(content_type);
  if (type.empty()) type = ContentTypeByExtension(PathExt(path));
  ServeOpenFile(req, res, std::move(file), st, std::move(type));
}

void ServeFromRoot(const Request& req, Response& res, const std::string& root,
                   const std::string& rel_path) {
  std::string url_path = req.path;
  if (EndsWith(url_path, "/index.html")) {
    return Redirect(res, 301, "./");
  }
  Result<std::string> full = ResolveUnderRoot(root, rel_path);
  if (!full.ok()) return WritePlainError(res, 404, "404 page not found");
  struct stat st {};
  if (stat(full->c_str(), &st) != 0) return WriteOpenError(res, errno);
  // Symbolic links are followed only while they stay inside the root.
  if (!RealPathUnder(root, *full)) return WritePlainError(res, 404, "404 page not found");
  std::string base = url_path;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  base = base.substr(base.rfind('/') + 1);
  if (S_ISDIR(st.st_mode)) {
    if (!EndsWith(url_path, "/")) return Redirect(res, 301, PathEscape(base) + "/");
    std::string index = *full + "/index.html";
    struct stat ist {};
    if (stat(index.c_str(), &ist) == 0 && S_ISREG(ist.st_mode) && RealPathUnder(root, index)) {
      return ServeFile(req, res, index);
    }
    return ServeDirListing(req, res, *full, st);
  }
  if (EndsWith(url_path, "/")) return Redirect(res, 301, "../" + PathEscape(base));
  ServeFile(req, res, *full);
}

}  // namespace tq
