#include "core/body_memo.h"

#include <brotli/decode.h>
#include <gtest/gtest.h>

#include "core/http_compress.h"

namespace tq {
namespace {

std::shared_ptr<const std::string> Packed(const std::string& s) {
  return std::make_shared<const std::string>(s);
}

TEST(CompressedBodyMemo, FindsOnlyTheSameBytesForTheSamePathAndCoding) {
  CompressedBodyMemo memo(1 << 20, 8, 1000);
  const std::string body(100, 'a');
  memo.Keep("/doc", 2, body, Packed("packed-a"));

  std::string one_byte_off = body;
  one_byte_off[99] = 'b';
  const struct {
    const char* name;
    const char* path;
    int coding;
    std::string body;
    const char* want;  // nullptr: nothing kept
  } kCases[] = {
      {"same bytes", "/doc", 2, body, "packed-a"},
      {"last byte differs", "/doc", 2, one_byte_off, nullptr},
      {"shorter", "/doc", 2, body.substr(1), nullptr},
      {"other coding", "/doc", 1, body, nullptr},
      {"other path", "/doc2", 2, body, nullptr},
  };
  for (const auto& c : kCases) {
    std::shared_ptr<const std::string> got = memo.Find(c.path, c.coding, c.body);
    if (c.want == nullptr) {
      EXPECT_EQ(got, nullptr) << c.name;
    } else {
      ASSERT_NE(got, nullptr) << c.name;
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }

  // A new body for the path replaces the old one.
  memo.Keep("/doc", 2, one_byte_off, Packed("packed-b"));
  EXPECT_EQ(memo.Find("/doc", 2, body), nullptr);
  ASSERT_NE(memo.Find("/doc", 2, one_byte_off), nullptr);
  EXPECT_EQ(*memo.Find("/doc", 2, one_byte_off), "packed-b");
}

TEST(CompressedBodyMemo, KeepsWithinItsBoundsLeastRecentlyUsedFirst) {
  // Room for two entries of a 300-byte body (each costs body + packed + 128).
  CompressedBodyMemo memo(900, 8, 1000);
  const std::string body(300, 'x');
  memo.Keep("/a", 1, body, Packed("A"));
  memo.Keep("/b", 1, body, Packed("B"));
  ASSERT_NE(memo.Find("/a", 1, body), nullptr);  // "/a" is now the most recent
  memo.Keep("/c", 1, body, Packed("C"));
  EXPECT_NE(memo.Find("/a", 1, body), nullptr);
  EXPECT_EQ(memo.Find("/b", 1, body), nullptr);
  EXPECT_NE(memo.Find("/c", 1, body), nullptr);
  EXPECT_LE(memo.bytes(), 900u);

  // Bodies outside the size bounds are never kept.
  memo.Keep("/tiny", 1, "1234567", Packed("t"));
  EXPECT_EQ(memo.Find("/tiny", 1, "1234567"), nullptr);
  const std::string huge(1001, 'h');
  memo.Keep("/huge", 1, huge, Packed("h"));
  EXPECT_EQ(memo.Find("/huge", 1, huge), nullptr);
}

std::string Unbrotli(const std::string& in) {
  std::string out(1 << 20, '\0');
  size_t n = out.size();
  EXPECT_EQ(BrotliDecoderDecompress(in.size(), reinterpret_cast<const uint8_t*>(in.data()), &n,
                                    reinterpret_cast<uint8_t*>(out.data())),
            BROTLI_DECODER_RESULT_SUCCESS);
  out.resize(n);
  return out;
}

std::string Page(char views) {
  std::string s = "<!doctype html><html><body><span>views ";
  s += views;
  s += "</span>";
  for (int i = 0; i < 400; ++i) s += "<p>Paragraph " + std::to_string(i) + " of the page.</p>\n";
  return s + "</body></html>";
}

std::string Answer(const std::string& path, const std::string& body) {
  Request req;
  req.path = path;
  req.headers.emplace("Accept-Encoding", "gzip, deflate, br");
  Response res;
  res.status = 200;
  SetBody(res, body, "text/html; charset=utf-8");
  CompressAnswer(req, res, nullptr);
  EXPECT_EQ(res.get_header_value("Content-Encoding"), "br");
  return res.body;
}

// Every answer is its own body compressed, whether it was kept or made afresh:
// a page whose count changed (same size, one byte apart) is never answered
// with the form kept for the old count.
TEST(CompressAnswer, AnswersMadePerRequestAreAlwaysTheirOwnBody) {
  const std::string path = "/memo-test/doc.md";
  const std::string first = Page('1');
  const std::string second = Page('2');
  ASSERT_EQ(first.size(), second.size());
  const struct {
    const char* name;
    const std::string& body;
  } kSteps[] = {{"first", first}, {"again", first}, {"count changed", second},
                {"changed again", second}, {"back", first}};
  for (const auto& step : kSteps) {
    EXPECT_EQ(Unbrotli(Answer(path, step.body)), step.body) << step.name;
  }
  EXPECT_EQ(Answer(path, first), Answer(path, first));

  // A kept form does not keep the page's buffer: answers waiting to be sent
  // hold only their compressed bytes.
  Request req;
  req.path = path;
  req.headers.emplace("Accept-Encoding", "br");
  Response res;
  SetBody(res, first, "text/html; charset=utf-8");
  CompressAnswer(req, res, nullptr);
  EXPECT_LT(res.body.capacity(), first.size() / 2);
}

}  // namespace
}  // namespace tq
