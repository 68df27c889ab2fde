// Checks of uploaded images: the content type sniffed from a file's first
// bytes (the WHATWG MIME Sniffing rules that HTTP servers use to guess a
// "Content-Type"), SVG detection, the site icon's file signatures, and the
// pixel size of ICO, PNG, JPEG, GIF and WebP images. Pure functions of the
// bytes; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/status.h"

namespace tq::admin {

// The MIME type of the first 512 bytes: "text/html; charset=utf-8",
// "text/xml; charset=utf-8", "image/png", "image/jpeg", "image/gif",
// "image/webp", "image/x-icon", "image/bmp", ..., "text/plain; charset=utf-8"
// for text without binary bytes, else "application/octet-stream".
std::string SniffContentType(std::string_view data);

// True when the sniffed type holds "svg", or the first 4096 bytes, in lower
// case, hold "<svg".
bool looksLikeSVG(std::string_view data);

// The icon signatures, tested in this order: ICO (6 bytes, 00 00 01 00),
// PNG (8 bytes, 89 50 4E 47), JPEG (4 bytes, FF D8), GIF (6 bytes, GIF87a
// or GIF89a), WebP (12 bytes, "RIFF" at 0 and "WEBP" at 8).
bool IsFaviconBytes(std::string_view data);
// The extension of the first signature that matches; ".ico" when none does.
std::string detectFaviconExt(std::string_view data);

struct ImageSize {
  int width = 0;
  int height = 0;
};

// ICO: 1 to 32 directory entries, the largest width and the largest height
// over them (a size byte of 0 means 256). Failure: "invalid ICO file".
Result<ImageSize> icoImageDimensions(std::string_view data);
// WebP with an extended header chunk: the canvas size. Failures: "not webp",
// "no VP8X".
Result<ImageSize> webpImageDimensions(std::string_view data);
// ICO by its reader; PNG, JPEG and GIF by their headers; then WebP.
// Failure: "cannot detect image dimensions; use ICO, PNG, JPG, GIF or WEBP"
// (or "invalid ICO file" for a damaged ICO).
Result<ImageSize> faviconImageDimensions(std::string_view data);

inline constexpr size_t kMaxFaviconBytes = 131072;
inline constexpr int kMinFaviconPixels = 16;
inline constexpr int kMaxFaviconPixels = 256;

// The fixed causes of a refused icon; a refusal's message begins with one.
inline constexpr const char* kErrFaviconEmpty = "favicon is empty";
inline constexpr const char* kErrFaviconTooLarge = "favicon is too large";
inline constexpr const char* kErrFaviconSVG = "svg favicons are not allowed";
inline constexpr const char* kErrFaviconFormat = "unsupported favicon format";
inline constexpr const char* kErrFaviconDimensions = "favicon dimensions are out of range";

// Checks, in order: not empty; at most 131072 bytes ("favicon is too large:
// N bytes (max 131072)"); not SVG; a known signature; a readable pixel size
// ("unsupported favicon format: <cause>"); 16 to 256 pixels each way
// ("favicon dimensions are out of range: WxH (min 16)" / "(max 256)").
Status ValidateFaviconImage(std::string_view data);

// True when the message of `s` is `cause` or begins with `cause` and ": ".
bool StatusHasCause(const Status& s, std::string_view cause);

}  // namespace tq::admin
