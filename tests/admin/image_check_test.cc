// The checks of uploaded images: content sniffing, SVG detection, icon
// signatures and pixel sizes, and the whole site-icon check.
#include "admin/image_check.h"

#include <gtest/gtest.h>

#include "image_bytes.h"

namespace tq::admin {
namespace {

using namespace testing;

// Table-driven checks of the upload image helpers, fed with in-memory files from image_bytes.h:
// SniffContentType, looksLikeSVG, IsFaviconBytes and detectFaviconExt, the per-format size readers
// and faviconImageDimensions over them, and ValidateFaviconImage, which combines the size, SVG,
// format and pixel checks. Errors are checked both by cause constant through StatusHasCause and by
// exact message text, so a change to either shows up here.
TEST(SniffContentType, FollowsTheSniffingTable) {
  const struct {
    std::string data;
    const char* type;
  } kCases[] = {
      {PNGBytes(2, 2), "image/png"},
      {std::string("\xFF\xD8\xFF\xE0", 4) + "JFIF", "image/jpeg"},
      {GIFBytes(4, 4), "image/gif"},
      {WebPBytes(4, 4).substr(0, 12) + "VP8 ", "image/webp"},
      {ICOBytes({{16, 16}}), "image/x-icon"},
      {"BM\x10\x00", "image/bmp"},
      {"  <!DOCTYPE html><p>x", "text/html; charset=utf-8"},
      {"<svg xmlns='http://www.w3.org/2000/svg'>", "text/plain; charset=utf-8"},
      {"<?xml version=\"1.0\"?><svg/>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"plain words", "text/plain; charset=utf-8"},
      {std::string("\x01\x02\x03", 3), "application/octet-stream"},
  };
  // Leading spaces are skipped before HTML is recognised, and an svg tag without an XML
  // declaration sniffs as plain text, while the declared form is XML.
  for (const auto& c : kCases) EXPECT_EQ(SniffContentType(c.data), c.type) << c.data;
}

TEST(LooksLikeSVG, FindsTheSvgElementWithinTheFirst4096Bytes) {
  EXPECT_TRUE(looksLikeSVG("<?xml version=\"1.0\"?>\n<!-- made by hand -->\n<SVG width=\"16\">"));
  // 4000 spaces leave the tag inside the first 4096 bytes; 4096 spaces push it past, so it is not
  // found.
  EXPECT_TRUE(looksLikeSVG(std::string(4000, ' ') + "<svg>"));
  EXPECT_FALSE(looksLikeSVG(std::string(4096, ' ') + "<svg>"));
  EXPECT_FALSE(looksLikeSVG(PNGBytes(16, 16)));
}

TEST(FaviconSignatures, PickTheExtensionOfTheFirstMatch) {
  const struct {
    std::string data;
    bool known;
    const char* ext;
  } kCases[] = {
      {ICOBytes({{16, 16}}), true, ".ico"},
      {PNGBytes(16, 16), true, ".png"},
      {JPEGBytes(16, 16), true, ".jpg"},
      {GIFBytes(16, 16), true, ".gif"},
      {WebPBytes(16, 16), true, ".webp"},
      {"\xFF\xD8\xFF", false, ".ico"},  // fewer than 4 bytes match nothing
      {"GIF87", false, ".ico"},
      {"not an image", false, ".ico"},
  };
  // Data matching no signature is not a favicon, yet detectFaviconExt still returns ".ico" as its
  // default.
  for (const auto& c : kCases) {
    EXPECT_EQ(IsFaviconBytes(c.data), c.known) << c.data;
    EXPECT_EQ(detectFaviconExt(c.data), c.ext) << c.data;
  }
}

TEST(FaviconImageDimensions, ReadsEachFormat) {
  const struct {
    std::string data;
    int w, h;
  } kCases[] = {
      {PNGBytes(16, 24), 16, 24},
      {GIFBytes(300, 300), 300, 300},
      {JPEGBytes(40, 20), 40, 20},
      {ICOBytes({{32, 32}, {0, 0}}), 256, 256},
      {ICOBytes({{48, 16}, {16, 64}}), 48, 64},
      {WebPBytes(64, 64), 64, 64},
      {WebPBytes(512, 300), 512, 300},
  };
  // The readers do no range checks: 512 by 300 WebP and 300 by 300 GIF are read as they are. An
  // ICO width or height byte of 0 reads as 256, and width and height are each the largest over the
  // entries (48 from one, 64 from the other).
  for (const auto& c : kCases) {
    Result<ImageSize> s = faviconImageDimensions(c.data);
    ASSERT_TRUE(s.ok()) << s.status().message();
    EXPECT_EQ(s->width, c.w);
    EXPECT_EQ(s->height, c.h);
  }
}

TEST(FaviconImageDimensions, RefusesDamagedHeaders) {
  // An ICO is refused when its count is 0, when it lists 33 entries, or when it claims more
  // entries than it holds.
  EXPECT_EQ(icoImageDimensions(ICOBytes({}, 0)).status().message(), "invalid ICO file");
  std::vector<std::pair<int, int>> many(33, {16, 16});
  EXPECT_EQ(icoImageDimensions(ICOBytes(many)).status().message(), "invalid ICO file");
  EXPECT_EQ(icoImageDimensions(ICOBytes({{16, 16}}, 2)).status().message(), "invalid ICO file");
  // The container bytes alone, with no chunk after them, are refused as not WebP.
  EXPECT_EQ(webpImageDimensions("RIFF0000WEBP").status().message(), "not webp");
  std::string lossy = "RIFF" + std::string(4, '\0') + "WEBPVP8 " + std::string(30, '\0');
  // Only the extended VP8X chunk is read, so a lossy "VP8 " chunk gives "no VP8X", which
  // faviconImageDimensions reports as its general error.
  EXPECT_EQ(webpImageDimensions(lossy).status().message(), "no VP8X");
  EXPECT_EQ(faviconImageDimensions(lossy).status().message(),
            "cannot detect image dimensions; use ICO, PNG, JPG, GIF or WEBP");
}

TEST(ValidateFaviconImage, ChecksSizeKindAndPixels) {
  std::string exact = PNGBytes(32, 32);
  // Padding to exactly kMaxFaviconBytes is accepted, and one byte more is refused; the message
  // below shows the numbers 131073 against 131072.
  exact.resize(kMaxFaviconBytes, '\0');  // bytes after the image end are not read
  std::vector<std::pair<int, int>> many(33, {16, 16});
  const struct {
    std::string data;
    const char* cause;  // "" when accepted
  } kCases[] = {
      {"", kErrFaviconEmpty},
      {exact, ""},
      {exact + "x", kErrFaviconTooLarge},
      {"<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\"/>", kErrFaviconSVG},
      {PNGBytes(16, 16).substr(0, 8) + "<svg>", kErrFaviconSVG},
      {"hello there", kErrFaviconFormat},
      {ICOBytes(many), kErrFaviconFormat},
      {ICOBytes({{32, 32}, {0, 0}}), ""},
      {PNGBytes(16, 16), ""},
      {PNGBytes(15, 300), kErrFaviconDimensions},
      {GIFBytes(300, 300), kErrFaviconDimensions},
      {WebPBytes(512, 512), kErrFaviconDimensions},
      {WebPBytes(64, 64), ""},
      {JPEGBytes(64, 64), ""},
  };
  for (const auto& c : kCases) {
    Status s = ValidateFaviconImage(c.data);
    // An empty cause marks a case that must be accepted.
    if (*c.cause == '\0') {
      EXPECT_TRUE(s.ok()) << s.message();
    } else {
      EXPECT_TRUE(StatusHasCause(s, c.cause)) << c.cause << " / " << s.message();
    }
  }
  EXPECT_EQ(ValidateFaviconImage(exact + "x").message(), "favicon is too large: 131073 bytes (max 131072)");
  EXPECT_EQ(ValidateFaviconImage(PNGBytes(15, 300)).message(),
            "favicon dimensions are out of range: 15x300 (min 16)");
  EXPECT_EQ(ValidateFaviconImage(GIFBytes(300, 300)).message(),
            "favicon dimensions are out of range: 300x300 (max 256)");
  EXPECT_EQ(ValidateFaviconImage(ICOBytes(many)).message(),
            "unsupported favicon format: invalid ICO file");
}

}  // namespace
}  // namespace tq::admin
