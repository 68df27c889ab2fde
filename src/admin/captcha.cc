/*
 * Issues and checks one-time image challenges. A random key maps to a short code in a
 * mutex-guarded store, indexed three ways: by key, by expiry time and by expiry within each client
 * address. Expired and excess entries are evicted earliest-expiry first. The code is painted onto
 * an RGBA canvas with noise, two lines and jittered characters, using a TrueType font or 3 x 5
 * block glyphs. The canvas is PNG-encoded and returned as a base64 data URL. A check takes the key
 * out of the store before comparing, so each key can be answered once.
 */
#include "admin/captcha.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "admin/internal/captcha_font.h"
#include "admin/internal/crypto.h"
#include "core/envelope.h"
#include "core/log.h"
#include "core/strutil.h"

#define STB_TRUETYPE_IMPLEMENTATION
#define STBTT_STATIC
#include <stb/stb_truetype.h>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>

namespace tq::admin {

// ---- Store ----

CaptchaStore::CaptchaStore(size_t max_entries, Clock clock, size_t max_per_client)
    : max_entries_(std::max<size_t>(max_entries, 1)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      max_per_client_(std::max<size_t>(max_per_client, 1)) {}

// Removes an entry from all three indexes. The per-client index is dropped once it is empty, so
// by_client_ only holds clients with entries. This is why ClientSize reports 0 for unknown
// clients.
void CaptchaStore::EraseLocked(std::unordered_map<std::string, Entry>::iterator it) {
  by_expiry_.erase(it->second.by_expiry);
  if (!it->second.client.empty()) {
    auto c = by_client_.find(it->second.client);
    c->second.erase(it->second.by_client_expiry);
    if (c->second.empty()) by_client_.erase(c);
  }
  entries_.erase(it);
}

// Order of eviction matters: same key, then expired entries, then the client's own oldest, then
// the global oldest. Each step frees room before the bounds below are tested.
void CaptchaStore::Set(const std::string& key, const std::string& code,
                       std::chrono::seconds lifetime, const std::string& client) {
  const TimePoint now = clock_();
  std::lock_guard<std::mutex> lock(mu_);
  // Erasing a replaced key first keeps it from counting against either bound.
  if (auto it = entries_.find(key); it != entries_.end()) EraseLocked(it);
  // Strict < means an entry whose expiry equals now is still live here, matching Get and Take.
  while (!by_expiry_.empty() && by_expiry_.begin()->first < now) {
    EraseLocked(entries_.find(by_expiry_.begin()->second));
  }
  if (!client.empty()) {
    auto own = by_client_.find(client);
    // Each pass drops the client's earliest-expiring key. With max_per_client_ 20 and 20 held, one
    // entry goes and the new one makes 20 again.
    while (own != by_client_.end() && own->second.size() >= max_per_client_) {
      // Erasing the client's last entry also erases its by_client_ slot, which would leave `own`
      // dangling. The flag ends the loop without touching the freed iterator.
      const bool last = own->second.size() == 1;
      EraseLocked(entries_.find(own->second.begin()->second));
      if (last) own = by_client_.end();
    }
  }
  // max_entries_ is at least 1, so a non-empty entries_ means by_expiry_ is non-empty and begin()
  // is valid.
  while (entries_.size() >= max_entries_) {
    EraseLocked(entries_.find(by_expiry_.begin()->second));
  }
  const TimePoint expiry = now + lifetime;
  // The multimap allows several keys with the same expiry. Each entry keeps the iterator to its
  // own node, so erasure removes exactly that node.
  Entry e{code, client, by_expiry_.emplace(expiry, key), {}};
  if (!client.empty()) e.by_client_expiry = by_client_[client].emplace(expiry, key);
  entries_.emplace(key, std::move(e));
}

std::optional<std::string> CaptchaStore::Get(const std::string& key) {
  const TimePoint now = clock_();
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  // An expired entry found by lookup is removed at once rather than waiting for Sweep.
  if (it->second.by_expiry->first < now) {
    EraseLocked(it);
    return std::nullopt;
  }
  return it->second.code;
}

void CaptchaStore::Delete(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = entries_.find(key); it != entries_.end()) EraseLocked(it);
}

std::optional<std::string> CaptchaStore::Take(const std::string& key) {
  const TimePoint now = clock_();
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  // Liveness is decided before removal because the entry is erased whether or not it is live. A
  // stale key therefore cannot be retried.
  const bool live = !(it->second.by_expiry->first < now);
  // The code is moved out before EraseLocked destroys the entry.
  std::string code = std::move(it->second.code);
  EraseLocked(it);
  if (!live) return std::nullopt;
  return code;
}

// Only the front of by_expiry_ needs scanning, since it is ordered by expiry. The loop stops at
// the first live entry.
size_t CaptchaStore::Sweep() {
  const TimePoint now = clock_();
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  while (!by_expiry_.empty() && by_expiry_.begin()->first < now) {
    EraseLocked(entries_.find(by_expiry_.begin()->second));
    ++n;
  }
  return n;
}

size_t CaptchaStore::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

size_t CaptchaStore::ClientSize(const std::string& client) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = by_client_.find(client);
  return it == by_client_.end() ? 0 : it->second.size();
}

// call_once makes concurrent first callers see a single store. The store is never deleted, so the
// detached sweeper can use it for the whole process life.
CaptchaStore& GetCaptchaStore() {
  static std::once_flag once;
  static CaptchaStore* store = nullptr;
  std::call_once(once, [] {
    store = new CaptchaStore();
    // The sweeper sleeps one lifetime between sweeps. A failed sweep is logged and the loop
    // carries on.
    std::thread([] {
      for (;;) {
        std::this_thread::sleep_for(kCaptchaLifetime);
        try {
          store->Sweep();
        } catch (const std::exception& e) {
          LogLine(std::string("[captcha] sweep: ") + e.what());
        } catch (...) {
          LogLine("[captcha] sweep failed");
        }
      }
    }).detach();
  });
  return *store;
}

// ---- Key and code ----

Result<std::string> NewCaptchaKey() {
  // 16 bytes hex-encode to 32 characters.
  Result<std::string> b = SecureRandomBytes(16);
  if (!b.ok()) return b.status();
  return HexEncode(*b);
}

// With the 25-character alphabet, SecureRandomBelow(25) picks each position uniformly. Any
// random-source failure aborts the whole code.
Result<std::string> GenerateCaptchaCode(int length) {
  if (length < 1) length = 4;
  const size_t n = std::strlen(kCaptchaAlphabet);
  std::string code;
  for (int i = 0; i < length; ++i) {
    Result<uint32_t> r = SecureRandomBelow(static_cast<uint32_t>(n));
    if (!r.ok()) return r.status();
    code.push_back(kCaptchaAlphabet[*r]);
  }
  return code;
}

#ifdef TQ_TEST_HOOKS
std::string TestFixedCaptchaCode() { return TQ_TEST_CAPTCHA_CODE; }
#endif

// ---- Image ----

namespace {

struct RGBA {
  unsigned char r, g, b, a;
};

constexpr RGBA kBackground{248, 250, 252, 255};
constexpr RGBA kNoise{226, 232, 240, 90};
constexpr RGBA kLine{203, 213, 225, 110};
constexpr RGBA kTextColours[5] = {
    {30, 64, 175, 255}, {21, 128, 61, 255}, {126, 34, 206, 255},
    {185, 28, 28, 255}, {194, 65, 12, 255},
};
// Noise is drawn with kNoise at 90 alpha through Set, which overwrites pixels rather than blending
// them.
constexpr int kNoiseDots = 97;
constexpr float kFontPixels = 28.0f;
constexpr double kTrueTypeAdvance = 20.16;

// Draws from the secure random source; the first failure is kept and every
// later draw gives 0.
class Draws {
 public:
  // Returning 0 after a failure lets drawing finish with valid indexes. DrawCaptchaCanvas then
  // reports the stored status instead of the image.
  int Below(int n) {
    if (!status_.ok()) return 0;
    Result<uint32_t> r = SecureRandomBelow(static_cast<uint32_t>(n));
    if (!r.ok()) {
      status_ = r.status();
      return 0;
    }
    return static_cast<int>(*r);
  }
  const Status& status() const { return status_; }

 private:
  Status status_;
};

class Canvas {
 public:
  // 168 x 52 pixels at 4 bytes each give 34944 zeroed bytes, row-major from the top.
  Canvas() : px_(static_cast<size_t>(kCaptchaWidth) * kCaptchaHeight * 4, '\0') {}

  void Set(int x, int y, RGBA c) {
    if (x < 0 || y < 0 || x >= kCaptchaWidth || y >= kCaptchaHeight) return;
    unsigned char* p = At(x, y);
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
    p[3] = c.a;
  }

  // Source-over compositing of an opaque colour with coverage `cov` (0..255).
  void Blend(int x, int y, RGBA c, int cov) {
    // Pixels outside the canvas and zero coverage are ignored, so glyph boxes may overhang the
    // edges.
    if (cov <= 0 || x < 0 || y < 0 || x >= kCaptchaWidth || y >= kCaptchaHeight) return;
    unsigned char* p = At(x, y);
    const int inv = 255 - cov;
    // The +127 rounds to nearest. At cov 128, a channel of 200 blended with 0 gives (200*128 +
    // 0*127 + 127) / 255 = 100.
    p[0] = static_cast<unsigned char>((c.r * cov + p[0] * inv + 127) / 255);
    p[1] = static_cast<unsigned char>((c.g * cov + p[1] * inv + 127) / 255);
    p[2] = static_cast<unsigned char>((c.b * cov + p[2] * inv + 127) / 255);
    // Alpha uses out = cov + dst*(1-cov). On the opaque background, 128 + (255*127 + 127)/255 =
    // 255, so pixels stay opaque.
    p[3] = static_cast<unsigned char>(cov + (p[3] * inv + 127) / 255);
  }

  void Fill(RGBA c) {
    for (int y = 0; y < kCaptchaHeight; ++y) {
      for (int x = 0; x < kCaptchaWidth; ++x) Set(x, y, c);
    }
  }

  // Every pixel of the integer line from (x0, y0) to (x1, y1), both ends included.
  void Line(int x0, int y0, int x1, int y1, RGBA c) {
    // Integer error-term stepping works in all octants. Because dy is negated, one combined error
    // decides whether x, y or both advance.
    const int dx = std::abs(x1 - x0);
    const int dy = -std::abs(y1 - y0);
    const int sx = x0 < x1 ? 1 : -1;
    const int sy = y0 < y1 ? 1 : -1;
    int err = dx + dy;
    for (;;) {
      Set(x0, y0, c);
      if (x0 == x1 && y0 == y1) break;
      const int e2 = 2 * err;
      if (e2 >= dy) {
        err += dy;
        x0 += sx;
      }
      if (e2 <= dx) {
        err += dx;
        y0 += sy;
      }
    }
  }

  std::string Take() { return std::move(px_); }

 private:
  unsigned char* At(int x, int y) {
    return reinterpret_cast<unsigned char*>(px_.data()) + (static_cast<size_t>(y) * kCaptchaWidth + x) * 4;
  }
  std::string px_;
};

// 5 rows of 3 cells; bit 2 is the left cell.
struct Glyph {
  char c;
  unsigned char rows[5];
};
constexpr Glyph kGlyphs[] = {
    {'3', {7, 1, 7, 1, 7}}, {'4', {5, 5, 7, 1, 1}}, {'6', {7, 4, 7, 5, 7}},
    {'7', {7, 1, 1, 1, 1}}, {'9', {7, 5, 7, 1, 7}}, {'A', {2, 5, 7, 5, 5}},
    {'C', {7, 4, 4, 4, 7}}, {'D', {6, 5, 5, 5, 6}}, {'E', {7, 4, 6, 4, 7}},
    {'F', {7, 4, 6, 4, 4}}, {'G', {7, 4, 5, 5, 7}}, {'H', {5, 5, 7, 5, 5}},
    {'J', {1, 1, 1, 5, 7}}, {'K', {5, 5, 6, 5, 5}}, {'M', {5, 7, 5, 5, 5}},
    {'N', {5, 7, 7, 5, 5}}, {'P', {7, 5, 7, 4, 4}}, {'Q', {7, 5, 5, 5, 7}},
    {'R', {6, 5, 6, 5, 5}}, {'T', {7, 2, 2, 2, 2}}, {'U', {5, 5, 5, 5, 7}},
    {'V', {5, 5, 5, 5, 2}}, {'W', {5, 5, 5, 7, 5}}, {'X', {5, 5, 2, 5, 5}},
    {'Y', {5, 5, 2, 2, 2}},
};
constexpr unsigned char kBoxGlyph[5] = {7, 5, 5, 5, 7};

// Each character consumes three draws in order: colour, x jitter and y jitter, both jitters 0 to
// 2.
void DrawBitmapCode(Canvas& canvas, std::string_view code, Draws& draws) {
  const int n = static_cast<int>(code.size());
  for (int i = 0; i < n; ++i) {
    const RGBA colour = kTextColours[draws.Below(5)];
    const int jx = draws.Below(3);
    const int jy = draws.Below(3);
    // Cells are 23 pixels apart and each glyph is 15 wide. For 4 characters the first starts at
    // (168 - 92)/2 = 38, plus jitter.
    const int x = (kCaptchaWidth - 23 * n) / 2 + 23 * i + jx;
    // Glyphs are 25 pixels tall. (52 - 25)/2 = 13, so the top row lands between 12 and 14.
    const int y = (kCaptchaHeight - 25) / 2 + jy - 1;
    const unsigned char* rows = CaptchaBitmapGlyph(code[i]);
    for (int r = 0; r < 5; ++r) {
      for (int col = 0; col < 3; ++col) {
        // Column 0 tests mask 4, column 1 mask 2 and column 2 mask 1. Each set cell becomes a 5 x
        // 5 block.
        if ((rows[r] & (4 >> col)) == 0) continue;
        for (int py = 0; py < 5; ++py) {
          for (int px = 0; px < 5; ++px) canvas.Set(x + col * 5 + px, y + r * 5 + py, colour);
        }
      }
    }
  }
}

// The parsed font, or null when it could not be parsed.
const stbtt_fontinfo* CaptchaFont() {
  static std::once_flag once;
  static stbtt_fontinfo* font = nullptr;
  // Parsing happens once. A failure leaves the result null for good, so later calls fall back to
  // bitmaps without retrying.
  std::call_once(once, [] {
    std::string_view data = CaptchaFontData();
    if (data.empty()) return;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    const int offset = stbtt_GetFontOffsetForIndex(bytes, 0);
    if (offset < 0) return;
    // The fontinfo points into the font bytes and is never freed, so it stays valid for every
    // later caller.
    auto* f = new stbtt_fontinfo;
    if (stbtt_InitFont(f, bytes, offset) == 0) {
      delete f;
      return;
    }
    font = f;
  });
  return font;
}

// Draws one character with its baseline origin at (x, y); false when the font
// has no glyph for it.
bool DrawTrueTypeChar(Canvas& canvas, const stbtt_fontinfo* font, float scale, char c, int x,
                      int y, RGBA colour) {
  // Index 0 is the font's missing-glyph slot, so the caller falls back.
  const int glyph = stbtt_FindGlyphIndex(font, static_cast<unsigned char>(c));
  if (glyph == 0) return false;
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  // The box is relative to the baseline origin. y0 is negative for parts above the baseline, which
  // is why it is added to y.
  stbtt_GetGlyphBitmapBox(font, glyph, scale, scale, &x0, &y0, &x1, &y1);
  const int w = x1 - x0;
  const int h = y1 - y0;
  // A zero-size box is fine for a truly blank glyph such as a space. Otherwise it counts as not
  // drawable.
  if (w <= 0 || h <= 0) return stbtt_IsGlyphEmpty(font, glyph) != 0;  // a blank glyph draws nothing
  std::string cover(static_cast<size_t>(w) * h, '\0');
  stbtt_MakeGlyphBitmap(font, reinterpret_cast<unsigned char*>(cover.data()), w, h, w, scale,
                        scale, glyph);
  for (int gy = 0; gy < h; ++gy) {
    for (int gx = 0; gx < w; ++gx) {
      canvas.Blend(x + x0 + gx, y + y0 + gy, colour,
                   static_cast<unsigned char>(cover[static_cast<size_t>(gy) * w + gx]));
    }
  }
  return true;
}

// The stb write callback may be called several times. Each chunk is appended to the string passed
// as context.
void AppendBytes(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data),
                                             static_cast<size_t>(size));
}

}  // namespace

const unsigned char* CaptchaBitmapGlyph(char c) {
  // Only ASCII a to z are upper-cased, so lower-case input finds the same glyph.
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (const Glyph& g : kGlyphs) {
    if (g.c == c) return g.rows;
  }
  return kBoxGlyph;
}

Result<std::string> DrawCaptchaCanvas(std::string_view code, bool use_font) {
  Canvas canvas;
  Draws draws;
  canvas.Fill(kBackground);
  // Draw order fixes how the random stream is used: 97 dots at 2 draws each, 2 lines at 4 draws
  // each, then 3 draws per character.
  for (int i = 0; i < kNoiseDots; ++i) {
    const int x = draws.Below(kCaptchaWidth);
    const int y = draws.Below(kCaptchaHeight);
    canvas.Set(x, y, kNoise);
  }
  for (int i = 0; i < 2; ++i) {
    const int x0 = draws.Below(kCaptchaWidth);
    const int y0 = draws.Below(kCaptchaHeight);
    const int x1 = draws.Below(kCaptchaWidth);
    const int y1 = draws.Below(kCaptchaHeight);
    canvas.Line(x0, y0, x1, y1, kLine);
  }
  // CaptchaFont is consulted only when the font is wanted. A null font means bitmap glyphs are
  // used for the whole code.
  const stbtt_fontinfo* font = use_font ? CaptchaFont() : nullptr;
  if (font == nullptr) {
    DrawBitmapCode(canvas, code, draws);
  } else {
    const float scale = stbtt_ScaleForMappingEmToPixels(font, kFontPixels);
    const int n = static_cast<int>(code.size());
    for (int i = 0; i < n; ++i) {
      const RGBA colour = kTextColours[draws.Below(5)];
      const int jx = draws.Below(3);
      const int jy = draws.Below(3);
      // The advance is 20.16 pixels. For 4 characters: 0.5 * (168 - 80.64) = 43.68, so character 0
      // with jx 0 starts at int(42.68) = 42.
      const int x = static_cast<int>(i * kTrueTypeAdvance +
                                     0.5 * (kCaptchaWidth - n * kTrueTypeAdvance) + jx - 1);
      // The baseline sits at 10 + 26 + jy - 1, which is 35 to 37, below the vertical centre.
      const int y = static_cast<int>(10 + 0.5 * kCaptchaHeight + jy - 1);
      if (!DrawTrueTypeChar(canvas, font, scale, code[i], x, y, colour)) {
        // When one character cannot be drawn, the whole code is drawn again as block glyphs and
        // the font loop ends.
        DrawBitmapCode(canvas, code, draws);
        break;
      }
    }
  }
  // Any random-source failure during drawing replaces the image with that status.
  if (!draws.status().ok()) return draws.status();
  return canvas.Take();
}

Result<std::string> EncodeCaptchaPNG(const std::string& rgba) {
  // The length must be exactly 168*52*4 bytes, since the encoder reads that many with a row stride
  // of 672.
  if (rgba.size() != static_cast<size_t>(kCaptchaWidth) * kCaptchaHeight * 4) {
    return Error("captcha image failed");
  }
  std::string png;
  if (stbi_write_png_to_func(AppendBytes, &png, kCaptchaWidth, kCaptchaHeight, 4, rgba.data(),
                             kCaptchaWidth * 4) == 0 ||
      png.empty()) {
    return Error("captcha image failed");
  }
  return png;
}

Result<std::string> GenerateCaptchaImage(std::string_view code) {
  Result<std::string> canvas = DrawCaptchaCanvas(code);
  if (!canvas.ok()) return Error("captcha image failed");
  Result<std::string> png = EncodeCaptchaPNG(*canvas);
  if (!png.ok()) return png.status();
  // The base64 PNG bytes are prefixed so the image can be embedded directly in an img source.
  return "data:image/png;base64," + Base64Encode(*png);
}

// ---- Check and API ----

CaptchaCheck VerifyAndConsumeCaptcha(CaptchaStore& store, std::string_view key,
                                     std::string_view answer) {
  // Only the answer is upper-cased. The key must match exactly after trimming.
  const std::string k(TrimSpace(key));
  std::string a(TrimSpace(answer));
  for (char& c : a) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  // Empty input returns before Take, so a blank submission does not use up the challenge.
  if (k.empty() || a.empty()) return {false, "captcha required"};
  // Take removes the entry before the comparison. A wrong answer still consumes the key, and a
  // second try reports "captcha expired".
  std::optional<std::string> code = store.Take(k);
  if (!code) return {false, "captcha expired"};
  if (!ConstantTimeEquals(*code, a)) return {false, "captcha incorrect"};
  return {true, ""};
}

CaptchaCheck VerifyAndConsumeCaptcha(std::string_view key, std::string_view answer) {
  return VerifyAndConsumeCaptcha(GetCaptchaStore(), key, answer);
}

void HandleCaptchaAPI(const Request& req, Response& res) {
  if (req.method != "GET") return writeJSON(res, 405, ErrorResponse{false, 405, "GET only"});
#ifdef TQ_TEST_HOOKS
  Result<std::string> code = TestFixedCaptchaCode();
#else
  Result<std::string> code = GenerateCaptchaCode(4);
#endif
  Result<std::string> key = NewCaptchaKey();
  if (!code.ok() || !key.ok()) {
    return writeJSON(res, 500, ErrorResponse{false, 500, "captcha image failed"});
  }
  // The entry is stored before drawing, so a drawing failure leaves it in place until it expires.
  // Keying by client address applies the per-client bound.
  GetCaptchaStore().Set(*key, *code, kCaptchaLifetime, getClientIP(req));
  Result<std::string> image = GenerateCaptchaImage(*code);
  if (!image.ok()) return writeJSON(res, 500, ErrorResponse{false, 500, "captcha image failed"});
  SuccessResponse ok;
  ok.Data = Json{{"image", *image}, {"key", *key}};
  ok.Message = "ok";
  // no-store keeps each challenge image and key out of caches.
  SetHeader(res, "Cache-Control", "no-store");
  writeJSON(res, 200, ok);
}

}  // namespace tq::admin
