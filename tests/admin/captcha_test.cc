// The captcha store (expiry, one check per key, the bound), codes and keys,
// the image and the check.
#include "admin/captcha.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "admin_fixture.h"
#include "core/json.h"

namespace tq::admin {
namespace {

using std::chrono::seconds;

// Time starts at a fixed non-zero point and moves only when a test advances now. The returned
// lambda captures this, so the clock must outlive every store built from it.
struct FakeClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  CaptchaStore::Clock fn() {
    return [this] { return now; };
  }
};

// At exactly 300 seconds the entry is still valid; one second later it is gone. Reading the
// expired entry also removes it, which brings Size to zero.
TEST(CaptchaStore, EntriesLiveTheirLifetimeInclusive) {
  FakeClock clock;
  CaptchaStore store(10, clock.fn());
  store.Set("k", "AAAA", seconds(300));
  clock.now += seconds(300);
  EXPECT_EQ(store.Get("k"), "AAAA");
  clock.now += seconds(1);
  EXPECT_EQ(store.Get("k"), std::nullopt);
  EXPECT_EQ(store.Size(), 0u);  // an expired entry is removed when read
}

// Take removes whatever it finds. A second Take finds nothing, and an expired entry is removed but
// not returned.
TEST(CaptchaStore, TakeRemovesTheEntryWhateverItHolds) {
  FakeClock clock;
  CaptchaStore store(10, clock.fn());
  store.Set("k", "AAAA", seconds(300));
  EXPECT_EQ(store.Take("k"), "AAAA");
  EXPECT_EQ(store.Take("k"), std::nullopt);
  store.Set("old", "BBBB", seconds(1));
  clock.now += seconds(2);
  EXPECT_EQ(store.Take("old"), std::nullopt);
  EXPECT_EQ(store.Size(), 0u);
}

// With room for 3, a, b and c are stored one second apart, so a expires first and is the one
// dropped for d. In the mixed store, "short" has already expired and leaves before "live1", whose
// expiry is the earliest of the live ones. The flood keeps exactly 100 entries, including the
// newest.
TEST(CaptchaStore, StaysWithinItsBoundDroppingTheEarliestExpiryFirst) {
  FakeClock clock;
  CaptchaStore store(3, clock.fn());
  for (const char* k : {"a", "b", "c"}) {
    store.Set(k, k, seconds(300));
    clock.now += seconds(1);
  }
  store.Set("d", "d", seconds(300));
  EXPECT_EQ(store.Size(), 3u);
  EXPECT_EQ(store.Get("a"), std::nullopt);
  EXPECT_EQ(store.Get("b"), "b");
  // Replacing a key takes no extra room.
  store.Set("b", "B2", seconds(300));
  EXPECT_EQ(store.Size(), 3u);
  EXPECT_EQ(store.Get("c"), "c");

  // Expired entries leave before live ones.
  CaptchaStore mixed(3, clock.fn());
  mixed.Set("live1", "1", seconds(300));
  mixed.Set("short", "2", seconds(5));
  mixed.Set("live2", "3", seconds(300));
  clock.now += seconds(10);
  mixed.Set("new", "4", seconds(300));
  EXPECT_EQ(mixed.Get("short"), std::nullopt);
  EXPECT_EQ(mixed.Get("live1"), "1");
  EXPECT_EQ(mixed.Get("new"), "4");

  // A flood never grows the store past its bound.
  CaptchaStore flood(100, clock.fn());
  for (int i = 0; i < 5000; ++i) flood.Set("k" + std::to_string(i), "X", seconds(300));
  EXPECT_EQ(flood.Size(), 100u);
  EXPECT_EQ(flood.Get("k4999"), "X");
}

TEST(CaptchaStore, OneClientEvictsOnlyItsOwnChallenges) {
  FakeClock clock;
  // The third argument caps entries per client at 20. The flood keeps only flood9980 to flood9999,
  // the other client's key survives, and the total is 21. A passed check, here with a lower-case
  // answer, frees that client's count as well.
  CaptchaStore store(10000, clock.fn(), 20);
  store.Set("admin-key", "7AQX", seconds(300), "192.0.2.10");
  clock.now += seconds(1);
  // One address asks for 10,000 challenges: it keeps its 20 newest.
  for (int i = 0; i < 10000; ++i) {
    store.Set("flood" + std::to_string(i), "X", seconds(300), "198.51.100.7");
  }
  EXPECT_EQ(store.ClientSize("198.51.100.7"), 20u);
  EXPECT_EQ(store.Size(), 21u);
  EXPECT_EQ(store.Get("flood9999"), "X");
  EXPECT_EQ(store.Get("flood9979"), std::nullopt);
  EXPECT_EQ(store.Get("admin-key"), "7AQX");
  EXPECT_TRUE(VerifyAndConsumeCaptcha(store, "admin-key", "7aqx").passed);
  EXPECT_EQ(store.ClientSize("192.0.2.10"), 0u);

  // Replacing a key moves it between clients without leaking room.
  store.Set("shared", "A", seconds(300), "192.0.2.1");
  store.Set("shared", "B", seconds(300), "192.0.2.2");
  EXPECT_EQ(store.ClientSize("192.0.2.1"), 0u);
  EXPECT_EQ(store.ClientSize("192.0.2.2"), 1u);
  EXPECT_EQ(store.Take("shared"), "B");
  EXPECT_EQ(store.ClientSize("192.0.2.2"), 0u);
}

// Sweep returns how many it removed, here only the expired entry.
TEST(CaptchaStore, SweepRemovesOnlyExpiredEntries) {
  FakeClock clock;
  CaptchaStore store(10, clock.fn());
  store.Set("short", "S", seconds(10));
  store.Set("long", "L", seconds(300));
  clock.now += seconds(11);
  EXPECT_EQ(store.Sweep(), 1u);
  EXPECT_EQ(store.Size(), 1u);
  EXPECT_EQ(store.Get("long"), "L");
}

// Answers are trimmed and compared without regard to case, and keys are trimmed too. Every check
// spends the key, so the next check reports "captcha expired", the same error as an unknown key.
// An empty key or a blank answer is refused as "captcha required" without touching the entry.
TEST(VerifyAndConsumeCaptcha, ChecksEachKeyOnce) {
  FakeClock clock;
  CaptchaStore store(10, clock.fn());
  const struct {
    const char* answer;
    bool passed;
    const char* error;
  } kCases[] = {
      {"7AQX", true, ""}, {"7aqx", true, ""}, {"  7aqX ", true, ""}, {"7AQY", false, "captcha incorrect"},
  };
  for (const auto& c : kCases) {
    store.Set("key", "7AQX", seconds(300));
    CaptchaCheck r = VerifyAndConsumeCaptcha(store, " key ", c.answer);
    EXPECT_EQ(r.passed, c.passed) << c.answer;
    EXPECT_EQ(r.error, c.error) << c.answer;
    // Whatever the outcome, the key is spent.
    EXPECT_EQ(VerifyAndConsumeCaptcha(store, "key", "7AQX").error, "captcha expired") << c.answer;
  }
  store.Set("key", "7AQX", seconds(300));
  EXPECT_EQ(VerifyAndConsumeCaptcha(store, "", "7AQX").error, "captcha required");
  EXPECT_EQ(VerifyAndConsumeCaptcha(store, "key", "   ").error, "captcha required");
  EXPECT_EQ(store.Get("key"), "7AQX");  // untouched by the refused checks
  clock.now += seconds(301);
  EXPECT_EQ(VerifyAndConsumeCaptcha(store, "key", "7AQX").error, "captcha expired");
  EXPECT_EQ(VerifyAndConsumeCaptcha(store, "unknown", "7AQX").error, "captcha expired");
}

// Keys are 32 lower-case hex characters and unique over 50 draws. A length of 0 gives a
// 4-character code, and 6 gives 6. Every code character comes from kCaptchaAlphabet.
TEST(CaptchaCodes, KeysAreHexAndCodesUseTheAlphabet) {
  std::set<std::string> keys;
  for (int i = 0; i < 50; ++i) {
    Result<std::string> key = NewCaptchaKey();
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(key->size(), 32u);
    EXPECT_EQ(key->find_first_not_of("0123456789abcdef"), std::string::npos) << *key;
    keys.insert(*key);
    Result<std::string> code = GenerateCaptchaCode(i % 3 == 0 ? 0 : 6);
    ASSERT_TRUE(code.ok());
    EXPECT_EQ(code->size(), i % 3 == 0 ? 4u : 6u);
    EXPECT_EQ(code->find_first_not_of(kCaptchaAlphabet), std::string::npos) << *code;
  }
  EXPECT_EQ(keys.size(), 50u);
}

// '?' gets the fallback box. Each alphabet character has its own glyph, shared with its lower-case
// form. 'B' gets the box, so it is outside the alphabet.
TEST(CaptchaImage, EveryAlphabetCharacterHasABitmapGlyph) {
  const unsigned char* box = CaptchaBitmapGlyph('?');
  for (const char* c = kCaptchaAlphabet; *c != '\0'; ++c) {
    EXPECT_NE(CaptchaBitmapGlyph(*c), box) << *c;
    EXPECT_EQ(CaptchaBitmapGlyph(static_cast<char>(std::tolower(*c))), CaptchaBitmapGlyph(*c)) << *c;
  }
  EXPECT_EQ(CaptchaBitmapGlyph('B'), box);
}

// Counts the pixels of a canvas that hold one of the five text colours.
int TextPixels(const std::string& rgba) {
  // The pixels are RGBA, four bytes each; a pixel counts only with an exact colour and full alpha.
  // The bound i + 3 keeps a partial pixel at the end from being read.
  static const unsigned char kColours[5][3] = {
      {30, 64, 175}, {21, 128, 61}, {126, 34, 206}, {185, 28, 28}, {194, 65, 12}};
  int n = 0;
  for (size_t i = 0; i + 3 < rgba.size(); i += 4) {
    for (const auto& c : kColours) {
      if (static_cast<unsigned char>(rgba[i]) == c[0] &&
          static_cast<unsigned char>(rgba[i + 1]) == c[1] &&
          static_cast<unsigned char>(rgba[i + 2]) == c[2] &&
          static_cast<unsigned char>(rgba[i + 3]) == 255) {
        ++n;
      }
    }
  }
  return n;
}

// The font path and the bitmap path both give a 168 x 52 RGBA canvas. The bitmap threshold is 4
// characters x 8 cells x 25 pixels = 800, less 50 for overlap with noise. The font threshold is
// only above 100.
TEST(CaptchaImage, DrawsTheCodeOnTheCanvasWithFontAndBitmapGlyphs) {
  for (bool font : {true, false}) {
    Result<std::string> canvas = DrawCaptchaCanvas("7AQX", font);
    ASSERT_TRUE(canvas.ok()) << font;
    ASSERT_EQ(canvas->size(), 168u * 52u * 4u);
    // The corners hold the background or a noise or line pixel.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(canvas->data());
    EXPECT_TRUE(p[3] == 255 || p[3] == 90 || p[3] == 110) << font;
    // Bitmap glyphs fill whole 5 x 5 cells: at least 4 characters x 8 cells.
    EXPECT_GT(TextPixels(*canvas), font ? 100 : 4 * 8 * 25 - 50) << font;
  }
}

// The first 11 Base64 characters are the encoded PNG signature. A buffer too short to be a canvas
// cannot be encoded.
TEST(CaptchaImage, IsAPNGDataURL) {
  Result<std::string> url = GenerateCaptchaImage("7AQX");
  ASSERT_TRUE(url.ok()) << url.status().message();
  const std::string prefix = "data:image/png;base64,";
  ASSERT_EQ(url->compare(0, prefix.size(), prefix), 0);
  // "\x89PNG\r\n\x1a\n" in Base64.
  EXPECT_EQ(url->substr(prefix.size(), 11), "iVBORw0KGgo");
  EXPECT_FALSE(EncodeCaptchaPNG("short").ok());
}

// Methods other than GET get a 405 with a fixed JSON body. GET stores the code in the global store
// under the returned key, and the two-argument check reads that same store, so the pair passes.
TEST(HandleCaptchaAPI, HandsOutAStoredChallengeOnGetOnly) {
  for (const char* method : {"POST", "HEAD", "PUT"}) {
    Response res;
    HandleCaptchaAPI(testing::MakeRequest("/api/captcha", method), res);
    EXPECT_EQ(res.status, 405) << method;
    EXPECT_EQ(res.body, "{\"success\":false,\"error_code\":405,\"message\":\"GET only\"}\n");
  }
  Response res;
  HandleCaptchaAPI(testing::MakeRequest("/api/captcha"), res);
  ASSERT_EQ(res.status, 200);
  Result<Json> j = ParseJSON(res.body);
  ASSERT_TRUE(j.ok());
  EXPECT_EQ((*j)["message"], "ok");
  const std::string key = (*j)["data"]["key"];
  EXPECT_EQ(std::string((*j)["data"]["image"]).rfind("data:image/png;base64,", 0), 0u);
  std::optional<std::string> code = GetCaptchaStore().Get(key);
  ASSERT_TRUE(code.has_value());
  EXPECT_TRUE(VerifyAndConsumeCaptcha(key, *code).passed);
}

}  // namespace
}  // namespace tq::admin
