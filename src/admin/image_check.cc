/*
 * Classifies uploaded bytes. SniffContentType tests its pattern groups in a fixed order over the
 * first 512 bytes, and the first match wins. The icon checks use the simpler signature tests IsICO
 * through IsWebP. Pixel sizes come from the ICO directory, from stb_image's header reader for PNG,
 * JPEG and GIF, or from the WebP extended header. ValidateFaviconImage chains these checks, and
 * each refusal message begins with a fixed cause that StatusHasCause can match.
 */
#include "admin/image_check.h"

#include <algorithm>
#include <cstdint>

#include "core/strutil.h"

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_GIF
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <stb/stb_image.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace tq::admin {
namespace {

// Only this many leading bytes are sniffed; anything later never affects the type.
constexpr size_t kSniffLen = 512;

bool IsWS(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

std::string_view SkipWS(std::string_view d) {
  size_t i = 0;
  while (i < d.size() && IsWS(static_cast<unsigned char>(d[i]))) ++i;
  return d.substr(i);
}

// An HTML tag pattern: compared without regard to ASCII case after leading
// white space, then a blank or ">" must follow.
bool MatchHTML(std::string_view d, std::string_view pat) {
  d = SkipWS(d);
  // One byte past the pattern is needed for the closing blank or ">".
  if (d.size() < pat.size() + 1) return false;
  for (size_t i = 0; i < pat.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(d[i]);
    // Clearing bit 0x20 upper-cases an ASCII letter, for example 'h' (0x68) becomes 'H' (0x48).
    // This is done only where the pattern holds a letter, so '<' and '!' are compared exactly.
    if (pat[i] >= 'A' && pat[i] <= 'Z') b &= 0xDF;
    if (b != static_cast<unsigned char>(pat[i])) return false;
  }
  char next = d[pat.size()];
  return next == ' ' || next == '>';
}

// A pattern whose bytes are compared under a mask (0xFF: must equal, 0x00: any).
bool MatchMasked(std::string_view d, std::string_view mask, std::string_view pat, bool skip_ws) {
  // mask and pat are read with the same index, so they must be the same length.
  if (skip_ws) d = SkipWS(d);
  if (d.size() < pat.size()) return false;
  for (size_t i = 0; i < pat.size(); ++i) {
    if ((static_cast<unsigned char>(d[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pat[i])) {
      return false;
    }
  }
  return true;
}

bool MatchMP4(std::string_view d) {
  if (d.size() < 12) return false;
  // The box size, read big-endian from the first four bytes.
  uint32_t box = (uint32_t(uint8_t(d[0])) << 24) | (uint32_t(uint8_t(d[1])) << 16) |
                 (uint32_t(uint8_t(d[2])) << 8) | uint32_t(uint8_t(d[3]));
  // The box must fit inside the sniffed bytes and be a multiple of 4.
  if (d.size() < box || box % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  // Checks each 4-byte word from offset 8 to the box end, skipping offset 12. For a box of 24 that
  // means offsets 8, 16 and 20.
  for (size_t st = 8; st + 3 <= box; st += 4) {
    if (st == 12) continue;
    if (d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

bool IsBinaryByte(unsigned char b) {
  // Control bytes that mark binary data; tab, line feed, form feed, carriage return and 0x1B are
  // not among them.
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

// No bounds check; callers make sure at + 1 (or at + 2 for LE24) is inside the data.
uint32_t LE16(std::string_view d, size_t at) {
  return uint32_t(uint8_t(d[at])) | (uint32_t(uint8_t(d[at + 1])) << 8);
}
uint32_t LE24(std::string_view d, size_t at) {
  return LE16(d, at) | (uint32_t(uint8_t(d[at + 2])) << 16);
}

bool IsICO(std::string_view d) { return d.size() >= 6 && d.substr(0, 4) == std::string_view("\0\0\1\0", 4); }
bool IsPNG(std::string_view d) { return d.size() >= 8 && d.substr(0, 4) == "\x89PNG"; }
bool IsJPEG(std::string_view d) { return d.size() >= 4 && d.substr(0, 2) == "\xFF\xD8"; }
bool IsGIF(std::string_view d) {
  return d.size() >= 6 && (d.substr(0, 6) == "GIF87a" || d.substr(0, 6) == "GIF89a");
}
bool IsWebP(std::string_view d) {
  return d.size() >= 12 && d.substr(0, 4) == "RIFF" && d.substr(8, 4) == "WEBP";
}

}  // namespace

std::string SniffContentType(std::string_view data) {
  std::string_view d = data.substr(0, std::min(data.size(), kSniffLen));
  static constexpr const char* kHTML[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME",
                                          "<H1", "<DIV", "<FONT", "<TABLE", "<A", "<STYLE",
                                          "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  // HTML is tested first, so a file that also matches a later pattern after leading white space is
  // still HTML.
  for (const char* p : kHTML) {
    if (MatchHTML(d, p)) return "text/html; charset=utf-8";
  }
  using sv = std::string_view;
  // Only XML and the HTML patterns skip leading white space; every later test starts at byte 0.
  if (MatchMasked(d, "\xFF\xFF\xFF\xFF\xFF", "<?xml", true)) return "text/xml; charset=utf-8";
  struct Exact {
    sv pat;
    const char* type;
  };
  struct Masked {
    sv mask;
    sv pat;
    const char* type;
  };
  static const Exact kLeading[] = {{"%PDF-", "application/pdf"},
                                   {"%!PS-Adobe-", "application/postscript"}};
  for (const Exact& e : kLeading) {
    if (StartsWith(d, e.pat)) return e.type;
  }
  // Positions whose mask byte is 0 match any byte.
  static const Masked kBOM[] = {
      {sv("\xFF\xFF\x00\x00", 4), sv("\xFE\xFF\x00\x00", 4), "text/plain; charset=utf-16be"},
      {sv("\xFF\xFF\x00\x00", 4), sv("\xFF\xFE\x00\x00", 4), "text/plain; charset=utf-16le"},
      {sv("\xFF\xFF\xFF\x00", 4), sv("\xEF\xBB\xBF\x00", 4), "text/plain; charset=utf-8"},
  };
  for (const Masked& m : kBOM) {
    if (MatchMasked(d, m.mask, m.pat, false)) return m.type;
  }
  static const Exact kImages[] = {
      {sv("\x00\x00\x01\x00", 4), "image/x-icon"}, {sv("\x00\x00\x02\x00", 4), "image/x-icon"},
      {"BM", "image/bmp"},                         {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
  };
  for (const Exact& e : kImages) {
    if (StartsWith(d, e.pat)) return e.type;
  }
  // The four bytes after "RIFF" are masked out, so any value there matches.
  if (MatchMasked(d, sv("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF", 14),
                  sv("RIFF\x00\x00\x00\x00WEBPVP", 14), false)) {
    return "image/webp";
  }
  if (StartsWith(d, "\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (StartsWith(d, "\xFF\xD8\xFF")) return "image/jpeg";
  static const Masked kMedia[] = {
      {sv("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF", 12), sv("FORM\x00\x00\x00\x00" "AIFF", 12), "audio/aiff"},
      {"\xFF\xFF\xFF", "ID3", "audio/mpeg"},
      {"\xFF\xFF\xFF\xFF\xFF", sv("OggS\x00", 5), "application/ogg"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", sv("MThd\x00\x00\x00\x06", 8), "audio/midi"},
      {sv("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF", 12), sv("RIFF\x00\x00\x00\x00" "AVI ", 12), "video/avi"},
      {sv("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF", 12), sv("RIFF\x00\x00\x00\x00WAVE", 12), "audio/wave"},
  };
  for (const Masked& m : kMedia) {
    if (MatchMasked(d, m.mask, m.pat, false)) return m.type;
  }
  // MP4 is tested only after all the masked media patterns have failed.
  if (MatchMP4(d)) return "video/mp4";
  static const Exact kTail[] = {
      {"\x1A\x45\xDF\xA3", "video/webm"},
      {sv("\x00\x01\x00\x00", 4), "font/ttf"},
      {"OTTO", "font/otf"},
      {"ttcf", "font/collection"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {sv("Rar!\x1A\x07\x00", 7), "application/x-rar-compressed"},
      {sv("Rar!\x1A\x07\x01\x00", 8), "application/x-rar-compressed"},
      {sv("\x00\x61\x73\x6D", 4), "application/wasm"},
  };
  for (const Exact& e : kTail) {
    if (StartsWith(d, e.pat)) return e.type;
  }
  // If no other pattern matched, a single binary byte in the first 512 makes the data binary.
  // Empty data becomes text/plain.
  for (char c : d) {
    if (IsBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

bool looksLikeSVG(std::string_view data) {
  if (Contains(AsciiLower(SniffContentType(data)), "svg")) return true;
  // Lower-casing lets "<SVG" match as well. Only the first 4096 bytes are searched, so a later
  // "<svg" is missed; an SVG that opens with "<?xml" is still caught here.
  return Contains(AsciiLower(data.substr(0, std::min<size_t>(data.size(), 4096))), "<svg");
}

bool IsFaviconBytes(std::string_view data) {
  return IsICO(data) || IsPNG(data) || IsJPEG(data) || IsGIF(data) || IsWebP(data);
}

std::string detectFaviconExt(std::string_view data) {
  if (IsICO(data)) return ".ico";
  if (IsPNG(data)) return ".png";
  if (IsJPEG(data)) return ".jpg";
  if (IsGIF(data)) return ".gif";
  if (IsWebP(data)) return ".webp";
  return ".ico";
}

Result<ImageSize> icoImageDimensions(std::string_view data) {
  if (data.size() < 6) return InvalidArgument("invalid ICO file");
  // The entry count, little-endian at offset 4.
  const uint32_t count = LE16(data, 4);
  // Needs the 6-byte header plus 16 bytes per entry. For example, count 2 needs at least 38 bytes.
  if (count < 1 || count > 32 || data.size() < 6 + 16 * size_t(count)) {
    return InvalidArgument("invalid ICO file");
  }
  ImageSize size;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t at = 6 + 16 * size_t(i);
    int w = uint8_t(data[at]);
    int h = uint8_t(data[at + 1]);
    // Width and height are maximised separately, so entries of 16x32 and 32x16 give 32x32.
    size.width = std::max(size.width, w == 0 ? 256 : w);
    size.height = std::max(size.height, h == 0 ? 256 : h);
  }
  return size;
}

Result<ImageSize> webpImageDimensions(std::string_view data) {
  if (data.size() < 30 || data.substr(0, 4) != "RIFF" || data.substr(8, 4) != "WEBP") {
    return InvalidArgument("not webp");
  }
  // Takes the first "VP8X" anywhere in the data, not only at a chunk boundary.
  size_t p = data.find("VP8X");
  // The reads below touch p + 12 through p + 17, so 18 bytes from p are needed.
  if (p == std::string_view::npos || data.size() - p < 18) return InvalidArgument("no VP8X");
  // Each 24-bit field holds the size minus one, so a field of 255 gives 256.
  return ImageSize{int(LE24(data, p + 12)) + 1, int(LE24(data, p + 15)) + 1};
}

Result<ImageSize> faviconImageDimensions(std::string_view data) {
  if (IsICO(data)) return icoImageDimensions(data);
  if (IsPNG(data) || IsJPEG(data) || IsGIF(data)) {
    int w = 0, h = 0, comp = 0;
    // stb reads only the header and returns 1 on success; data.size() is cast to int.
    if (stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(data.data()),
                              static_cast<int>(data.size()), &w, &h, &comp) == 1 &&
        w > 0 && h > 0) {
      return ImageSize{w, h};
    }
  }
  // Also reached by a PNG, JPEG or GIF whose header stb could not read. Such data fails "not
  // webp", and the generic message is returned.
  Result<ImageSize> webp = webpImageDimensions(data);
  if (webp.ok()) return webp;
  return InvalidArgument("cannot detect image dimensions; use ICO, PNG, JPG, GIF or WEBP");
}

Status ValidateFaviconImage(std::string_view data) {
  if (data.empty()) return InvalidArgument(kErrFaviconEmpty);
  if (data.size() > kMaxFaviconBytes) {
    return InvalidArgument(std::string(kErrFaviconTooLarge) + ": " + std::to_string(data.size()) +
                           " bytes (max " + std::to_string(kMaxFaviconBytes) + ")");
  }
  // SVG is tested before the signatures so it gets its own cause instead of the format one.
  if (looksLikeSVG(data)) return InvalidArgument(kErrFaviconSVG);
  if (!IsFaviconBytes(data)) return InvalidArgument(kErrFaviconFormat);
  Result<ImageSize> size = faviconImageDimensions(data);
  if (!size.ok()) return InvalidArgument(std::string(kErrFaviconFormat) + ": " + size.status().message());
  const std::string wxh = std::to_string(size->width) + "x" + std::to_string(size->height);
  // For example, an 8x8 image gives "favicon dimensions are out of range: 8x8 (min 16)".
  if (size->width < kMinFaviconPixels || size->height < kMinFaviconPixels) {
    return InvalidArgument(std::string(kErrFaviconDimensions) + ": " + wxh + " (min " +
                           std::to_string(kMinFaviconPixels) + ")");
  }
  if (size->width > kMaxFaviconPixels || size->height > kMaxFaviconPixels) {
    return InvalidArgument(std::string(kErrFaviconDimensions) + ": " + wxh + " (max " +
                           std::to_string(kMaxFaviconPixels) + ")");
  }
  return Status::OK();
}

bool StatusHasCause(const Status& s, std::string_view cause) {
  const std::string& m = s.message();
  if (m == cause) return true;
  // Requiring ": " after the cause keeps a longer cause from matching a shorter one that shares
  // its start. The size test makes sure the two characters exist.
  return m.size() > cause.size() + 1 && StartsWith(m, cause) && m.compare(cause.size(), 2, ": ") == 0;
}

}  // namespace tq::admin
