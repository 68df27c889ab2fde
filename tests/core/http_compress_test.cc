/*
 * Tests the response compression layer. It covers choosing a content coding from Accept-Encoding
 * q-values, deciding which media types are compressible, and one-shot gzip and Brotli compression,
 * each checked by decoding the result back. It also covers how CompressAnswer rewrites a
 * Response's body and its Content-Encoding, Vary and ETag headers, and the CompressedFileCache,
 * which keeps compressed forms keyed by a file's path, size and modification time. Gunzip and
 * Unbrotli decode into a fixed 1 MiB buffer, so every input under test must expand to no more than
 * that. CompressBytes and SharedBody::Packed are also called from many threads at once.
 */
#include "core/http_compress.h"

#include <brotli/decode.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

namespace tq {
namespace {

// Decodes a gzip stream in a single inflate call. Window bits 15 + 16 make zlib expect a gzip
// header and trailer instead of a raw zlib stream. Output over 1 MiB stops inflate short of
// Z_STREAM_END, which fails the expectation, and the result is then cut to total_out.
std::string Gunzip(const std::string& in) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string out(1 << 20, '\0');
  // zlib's next_in is a non-const pointer, though inflate only reads through it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

// Uses the Brotli one-shot decoder. n goes in as the buffer's capacity and comes back as the
// decoded length, which the string is then cut to. Output over 1 MiB fails the expectation.
std::string Unbrotli(const std::string& in) {
  std::string out(1 << 20, '\0');
  size_t n = out.size();
  EXPECT_EQ(BrotliDecoderDecompress(in.size(), reinterpret_cast<const uint8_t*>(in.data()), &n,
                                    reinterpret_cast<uint8_t*>(out.data())),
            BROTLI_DECODER_RESULT_SUCCESS);
  out.resize(n);
  return out;
}

// Builds 200 near-identical paragraphs of HTML, several kilobytes long and repetitive enough that
// both codings shrink it. The CompressAnswer cases need it to shrink, since they check that
// encoded bodies are smaller.
std::string Page() {
  std::string s = "<!doctype html><html><body>";
  for (int i = 0; i < 200; ++i) s += "<p class=\"para\">Paragraph " + std::to_string(i) + " of the page.</p>\n";
  return s + "</body></html>";
}

// Reads a BodyStream to its end in 1000-byte pieces. A Read result of 0 or below ends the loop, so
// a read error shows up as a short body that the caller's length check catches.
std::string Drain(BodyStream& s) {
  std::string out;
  char buf[1000];
  for (ssize_t n; (n = s.Read(buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Each row pairs an Accept-Encoding value with the expected choice. Brotli wins a tie, both at
// equal q and under a bare *. q=0 forbids a coding, and x-gzip or upper case still means gzip.
// deflate is never picked. A q above 1 leaves br unchosen. An unparsable q on br still lets gzip
// win, and an empty header gives identity.
TEST(ChooseContentCoding, HonoursQValues) {
  const struct {
    const char* header;
    ContentCoding want;
  } kCases[] = {
      {"gzip, deflate, br", ContentCoding::kBrotli},
      {"gzip, deflate", ContentCoding::kGzip},
      {"GZIP", ContentCoding::kGzip},
      {"x-gzip", ContentCoding::kGzip},
      {"br;q=0, gzip", ContentCoding::kGzip},
      {"br;q=0.5, gzip;q=0.8", ContentCoding::kGzip},
      {"br;q=0.8, gzip;q=0.8", ContentCoding::kBrotli},
      {"gzip;q=0, br;q=0", ContentCoding::kIdentity},
      {"*", ContentCoding::kBrotli},
      {"*;q=0.1, br;q=0", ContentCoding::kGzip},
      {"identity", ContentCoding::kIdentity},
      {"deflate", ContentCoding::kIdentity},
      {"br;q=2", ContentCoding::kIdentity},
      {"br;q=abc, gzip", ContentCoding::kGzip},
      {"br ; q=0.9 ; x=y", ContentCoding::kBrotli},
      {"", ContentCoding::kIdentity},
  };
  for (const auto& c : kCases) EXPECT_EQ(ChooseContentCoding(c.header), c.want) << c.header;
}

// Text, JSON, XML and SVG types count as compressible regardless of letter case and of parameters
// after the semicolon. Already compressed formats such as PNG, WOFF2 and ZIP do not, and neither
// does an empty type.
TEST(IsCompressibleType, TextTypesOnly) {
  for (const char* t : {"text/html; charset=utf-8", "TEXT/CSS", "application/json", "image/svg+xml",
                        "text/javascript; charset=utf-8", "application/manifest+json", "text/xml"}) {
    EXPECT_TRUE(IsCompressibleType(t)) << t;
  }
  for (const char* t : {"image/png", "application/octet-stream", "font/woff2", "application/zip", ""}) {
    EXPECT_FALSE(IsCompressibleType(t)) << t;
  }
}

// Text whose repeats lie near and far apart, so that the window matters.
std::string MixedText(size_t size) {
  // Produces deterministic pseudo-random text. A linear congruential step picks, about one time in
  // three, a fixed list item the encoder can match, and otherwise the state's decimal digits,
  // which have little to match. The text is then cut to exactly size bytes. The fixed seed gives
  // every run the same inputs.
  std::string s;
  uint32_t x = 12345;
  while (s.size() < size) {
    x = x * 1103515245 + 12345;
    s += (x >> 16) % 3 == 0 ? "<li class=\"entry\">repeated line</li>\n" : std::to_string(x) + " ";
  }
  s.resize(size);
  return s;
}

// Each thread compresses every input with both codings at the dynamic levels. Each starts at a
// different offset (i + t), so threads work on different sizes at the same moment. Failures are
// counted in an atomic instead of asserted inside the threads, and the count is checked once,
// after every join.
TEST(CompressBytes, RoundTripsAtWindowEdgesFromManyThreadsAtOnce) {
  // Sizes on each side of the windows the encoders pick for their input.
  const size_t kSizes[] = {300, 1008, 1009, 3834, 3835, 65520, 65521, 131073, 300000};
  std::vector<std::string> inputs;
  for (size_t n : kSizes) inputs.push_back(MixedText(n));
  // More threads than kept workspaces, so that some work in a spare one.
  const unsigned threads = 3 * std::max(2u, std::thread::hardware_concurrency());
  std::atomic<int> failures{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    // t is copied because the loop variable changes before the thread runs. inputs and failures
    // are taken by reference and outlive the threads thanks to the joins.
    pool.emplace_back([&, t] {
      for (size_t i = 0; i < inputs.size(); ++i) {
        const std::string& in = inputs[(i + t) % inputs.size()];
        std::optional<std::string> gz = CompressBytes(in, ContentCoding::kGzip, kGzipLevelDynamic);
        std::optional<std::string> br = CompressBytes(in, ContentCoding::kBrotli, kBrotliQualityDynamic);
        if (!gz || !br || Gunzip(*gz) != in || Unbrotli(*br) != in) ++failures;
      }
    });
  }
  for (auto& th : pool) th.join();
  EXPECT_EQ(failures.load(), 0);
  // The kept files' levels, on the small sizes.
  for (size_t i = 0; i < 3; ++i) {
    std::optional<std::string> gz = CompressBytes(inputs[i], ContentCoding::kGzip, kGzipLevelStatic);
    std::optional<std::string> br = CompressBytes(inputs[i], ContentCoding::kBrotli, kBrotliQualityStatic);
    // The assertion stops this case before an empty optional would be dereferenced below.
    ASSERT_TRUE(gz && br) << kSizes[i];
    EXPECT_EQ(Gunzip(*gz), inputs[i]) << kSizes[i];
    EXPECT_EQ(Unbrotli(*br), inputs[i]) << kSizes[i];
  }
}

// Status, type, body size and Accept-Encoding together decide whether a body is encoded. Vary:
// Accept-Encoding is expected whenever the choice depended on the request, even when identity was
// chosen ("not accepted", "tiny"). It is not expected for a non-compressible type or a 304.
TEST(CompressAnswer, EncodesTextWhenAcceptedAndWorthIt) {
  const std::string page = Page();
  const struct {
    const char* name;
    const char* accept;
    int status;
    const char* type;
    std::string body;
    const char* want_encoding;
    bool want_vary;
  } kCases[] = {
      {"brotli", "gzip, deflate, br", 200, "text/html; charset=utf-8", page, "br", true},
      {"gzip", "gzip", 404, "text/html; charset=utf-8", page, "gzip", true},
      {"not accepted", "identity", 200, "text/html", page, "", true},
      {"tiny", "br", 200, "text/plain; charset=utf-8", "Forbidden\n", "", true},
      {"image", "br", 200, "image/png", page, "", false},
      {"not modified", "br", 304, "text/html", page, "", false},
  };
  // Each case with a body of its own and with one shared by a cache (twice:
  // the second answer takes the form the first one made).
  for (const auto& c : kCases) {
    // Form 0 uses a private body. Forms 1 and 2 both use this one SharedBody, so the second shared
    // answer can reuse what the first one stored in it.
    auto shared = std::make_shared<const SharedBody>(c.body);
    for (int form = 0; form < 3; ++form) {
      const std::string name = std::string(c.name) + (form == 0 ? "" : " (shared)");
      Request req;
      req.headers.emplace("Accept-Encoding", c.accept);
      Response res;
      res.status = c.status;
      if (form == 0) {
        SetBody(res, c.body, c.type);
      } else {
        SetSharedBody(res, shared, c.type);
      }
      // A strong ETag is set so the test can see it become weak (W/"v1") when the body is encoded.
      // Unencoded answers keep it strong.
      SetHeader(res, "ETag", "\"v1\"");
      // nullptr means no file cache is given.
      CompressAnswer(req, res, nullptr);
      // In every form the shared body ends up moved into res.body, whether or not it was encoded.
      EXPECT_EQ(res.shared_body, nullptr) << name;
      EXPECT_EQ(res.get_header_value("Content-Encoding"), c.want_encoding) << name;
      EXPECT_EQ(res.get_header_value("Vary") == "Accept-Encoding", c.want_vary) << name;
      std::string encoding = c.want_encoding;
      if (encoding == "br") {
        EXPECT_EQ(Unbrotli(res.body), c.body) << name;
      }
      if (encoding == "gzip") {
        EXPECT_EQ(Gunzip(res.body), c.body) << name;
      }
      if (!encoding.empty()) {
        // Encoding must also make the body strictly smaller. The "tiny" case shows that a 10-byte
        // body is left unencoded.
        EXPECT_LT(res.body.size(), c.body.size()) << name;
        EXPECT_EQ(res.get_header_value("ETag"), "W/\"v1\"") << name;
      } else {
        EXPECT_EQ(res.body, c.body) << name;
        EXPECT_EQ(res.get_header_value("ETag"), "\"v1\"") << name;
      }
    }
    // The shared bytes are unchanged after being served compressed, so other answers sharing them
    // still see the identity form.
    EXPECT_EQ(shared->bytes(), c.body) << c.name;
  }

  // A range answer is never encoded.
  Request req;
  req.headers.emplace("Accept-Encoding", "br");
  Response part;
  part.status = 206;
  SetBody(part, page, "text/html");
  SetHeader(part, "Content-Range", "bytes 0-9/100");
  CompressAnswer(req, part, nullptr);
  EXPECT_FALSE(part.has_header("Content-Encoding"));
  EXPECT_EQ(part.body, page);

  // A shared form made once serves every thread that asks for it.
  auto shared = std::make_shared<const SharedBody>(page);
  std::vector<std::shared_ptr<const std::string>> got(8);
  std::vector<std::thread> threads;
  // Eight threads call Packed on one SharedBody at once. All must receive the same stored object,
  // not one copy per thread.
  for (auto& g : got) threads.emplace_back([&] { g = shared->Packed(ContentCoding::kBrotli); });
  for (auto& t : threads) t.join();
  for (const auto& g : got) {
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g, got[0]);
  }
  EXPECT_EQ(Unbrotli(*got[0]), page);
  // Identity has no packed form, so Packed returns nullptr for it.
  EXPECT_EQ(shared->Packed(ContentCoding::kIdentity), nullptr);
}

// Each test gets a fresh directory from mkdtemp and a file path inside it. TearDown removes the
// directory with all its contents.
class FileCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tq-compress-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/site.css";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes data to the file, sets both access and modification times to mtime seconds, then builds
  // the identity the cache keys on from stat. Taking the values from stat makes the identity match
  // what the file system stored. For mtime 1000, mtime_ns is 1000 * 1000000000 plus the stored
  // nanoseconds.
  BodyStream::FileIdentity Write(const std::string& data, time_t mtime) {
    std::ofstream(path_, std::ios::binary) << data;
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    utimensat(AT_FDCWD, path_.c_str(), times, 0);
    struct stat st {};
    stat(path_.c_str(), &st);
    BodyStream::FileIdentity f;
    f.path = path_;
    f.size = st.st_size;
    f.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return f;
  }

  std::string dir_;
  std::string path_;
};

// The cache holds compressed forms under a 1 MiB bound. Asking twice for the same identity and
// coding returns the identical pointer, and each coding is kept apart.
TEST_F(FileCacheTest, CompressesOncePerVersionWithinItsBound) {
  const std::string v1 = Page();
  CompressedFileCache cache(1 << 20);
  BodyStream::FileIdentity f1 = Write(v1, 1000);
  std::shared_ptr<const std::string> a = cache.Get(f1, ContentCoding::kBrotli);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(Unbrotli(*a), v1);
  EXPECT_EQ(cache.Get(f1, ContentCoding::kBrotli), a);  // kept, not compressed again
  std::shared_ptr<const std::string> g = cache.Get(f1, ContentCoding::kGzip);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(Gunzip(*g), v1);

  // A changed file is another key; an identity that no longer matches the
  // file on disk gives nothing.
  const std::string v2 = v1 + "<p>more</p>";
  BodyStream::FileIdentity f2 = Write(v2, 2000);
  // A kept entry is still returned by its key after the file on disk changed. The mismatch matters
  // only when nothing is kept for the identity asked for.
  EXPECT_EQ(cache.Get(f1, ContentCoding::kGzip), g);
  BodyStream::FileIdentity stale = f2;
  stale.mtime_ns += 1;
  // stale is one nanosecond off the file on disk and has no kept entry, so the lookup gives
  // nullptr and no compressed form of the wrong bytes.
  EXPECT_EQ(cache.Get(stale, ContentCoding::kBrotli), nullptr);
  std::shared_ptr<const std::string> b = cache.Get(f2, ContentCoding::kBrotli);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(Unbrotli(*b), v2);

  // The bound holds: a cache smaller than two entries keeps only the newest.
  CompressedFileCache tiny(a->size() + 200);
  ASSERT_NE(tiny.Get(f2, ContentCoding::kBrotli), nullptr);
  ASSERT_NE(tiny.Get(f2, ContentCoding::kGzip), nullptr);
  EXPECT_LE(tiny.bytes(), a->size() + 200);
}

// Whole reads nothing but reports a FileIdentity through WholeFile. That lets CompressAnswer serve
// the kept compressed file in place of the stream.
TEST_F(FileCacheTest, StreamedFileAnswerTakesTheKeptForm) {
  const std::string page = Page();
  BodyStream::FileIdentity f = Write(page, 1000);
  class Whole final : public BodyStream {
   public:
    explicit Whole(FileIdentity f) : f_(std::move(f)) {}
    ssize_t Read(char*, size_t) override { return 0; }
    const FileIdentity* WholeFile() const override { return &f_; }

   private:
    FileIdentity f_;
  };
  CompressedFileCache cache(1 << 20);
  Request req;
  req.headers.emplace("Accept-Encoding", "gzip");
  Response res;
  SetStreamedBody(res, std::make_shared<Whole>(f), f.size, "text/css; charset=utf-8");
  // Where blocking is not allowed, the first answer goes out as it is and
  // the compression is handed back as work to run elsewhere.
  std::function<void()> defer;
  // First call: the cache has no entry yet. Since a defer slot is given, the answer stays identity
  // with its original length, and the compression is placed in defer.
  CompressAnswer(req, res, &cache, &defer);
  ASSERT_TRUE(defer);
  EXPECT_FALSE(res.has_header("Content-Encoding"));
  EXPECT_EQ(res.stream_length, f.size);
  // Running the deferred work fills the cache. defer is reset so the next check can tell whether
  // the second call set it again.
  defer();
  defer = nullptr;
  // The second call finds the kept gzip form, so nothing is deferred, and the stream, its length
  // and the headers switch to the encoded file. Vary must appear exactly once, though
  // CompressAnswer has now run twice on res.
  CompressAnswer(req, res, &cache, &defer);
  EXPECT_FALSE(defer);
  EXPECT_EQ(res.get_header_value("Content-Encoding"), "gzip");
  EXPECT_EQ(res.get_header_value_count("Vary"), 1u);
  ASSERT_NE(res.stream, nullptr);
  std::string body = Drain(*res.stream);
  EXPECT_EQ(static_cast<int64_t>(body.size()), res.stream_length);
  EXPECT_EQ(Gunzip(body), page);
}

}  // namespace
}  // namespace tq
