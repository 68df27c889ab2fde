// Small image files built in memory for the upload tests: real PNG files
// (stb's writer), and the headers of GIF, JPEG, ICO and WebP files, which
// is all the size readers look at.
#pragma once

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STBI_WRITE_NO_STDIO
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

#include <cstdint>
#include <string>
#include <vector>

namespace tq::admin::testing {

inline void PutLE16(std::string& s, uint32_t v) {
  s.push_back(char(v & 0xFF));
  s.push_back(char((v >> 8) & 0xFF));
}
inline void PutLE24(std::string& s, uint32_t v) {
  PutLE16(s, v & 0xFFFF);
  s.push_back(char((v >> 16) & 0xFF));
}
inline void PutLE32(std::string& s, uint32_t v) {
  PutLE16(s, v & 0xFFFF);
  PutLE16(s, v >> 16);
}

// A PNG of w x h opaque blue pixels.
inline std::string PNGBytes(int w, int h) {
  std::vector<unsigned char> px(size_t(w) * h * 4);
  for (size_t i = 0; i < px.size(); i += 4) {
    px[i] = 0x25;
    px[i + 1] = 0x63;
    px[i + 2] = 0xEB;
    px[i + 3] = 0xFF;
  }
  std::string out;
  stbi_write_png_to_func(
      [](void* ctx, void* data, int size) {
        static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), size_t(size));
      },
      &out, w, h, 4, px.data(), w * 4);
  return out;
}

// A GIF89a header and logical screen of w x h (no palette), then a trailer.
inline std::string GIFBytes(int w, int h) {
  std::string s = "GIF89a";
  PutLE16(s, uint32_t(w));
  PutLE16(s, uint32_t(h));
  s += std::string("\x00\x00\x00", 3);
  s += ";";
  return s;
}

// A baseline JPEG start: SOI and a one-component frame header of w x h.
inline std::string JPEGBytes(int w, int h) {
  std::string s("\xFF\xD8\xFF\xC0\x00\x0B\x08", 7);
  s.push_back(char(h >> 8));
  s.push_back(char(h & 0xFF));
  s.push_back(char(w >> 8));
  s.push_back(char(w & 0xFF));
  s += std::string("\x01\x01\x11\x00", 4);
  s += std::string("\xFF\xD9", 2);
  return s;
}

// An ICO directory with one entry per size byte pair (0 means 256).
inline std::string ICOBytes(const std::vector<std::pair<int, int>>& sizes, int count = -1) {
  std::string s(std::string("\x00\x00\x01\x00", 4));
  PutLE16(s, uint32_t(count < 0 ? int(sizes.size()) : count));
  for (auto [w, h] : sizes) {
    s.push_back(char(w));
    s.push_back(char(h));
    s += std::string(14, '\0');
  }
  return s;
}

// A WebP container with an extended header chunk giving a w x h canvas.
inline std::string WebPBytes(int w, int h) {
  std::string chunk = "VP8X";
  PutLE32(chunk, 10);
  chunk += std::string(4, '\0');
  PutLE24(chunk, uint32_t(w - 1));
  PutLE24(chunk, uint32_t(h - 1));
  std::string s = "RIFF";
  PutLE32(s, uint32_t(4 + chunk.size()));
  s += "WEBP" + chunk;
  return s;
}

}  // namespace tq::admin::testing
