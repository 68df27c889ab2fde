// The xdb reader on generated databases: header decoding, the file checks
// (damaged and truncated files refused), address parsing, and searches in
// the three forms at range edges, gaps, empty cells and mapped addresses.
#include "hub/xdb.h"

#include <gtest/gtest.h>

#include "hub_fixture.h"

namespace tq::hub::xdb {
namespace {

using testing::HubTest;
using testing::V4Xdb;
using testing::V6Xdb;

// The record of 1.0.0.0 in V4Xdb: after the 256 records of 0.0.0.0/8 (one per 16-bit prefix).
constexpr uint32_t k1000 = 256;

// Prints every byte in decimal joined by dots, so an IPv6 address appears as 16 numbers, which
// lets one table hold both families.
std::string IPText(const IPBytes& ip) {
  std::string out;
  for (size_t i = 0; i < ip.size; ++i) out += std::to_string(ip.bytes[i]) + (i + 1 < ip.size ? "." : "");
  return out;
}

// IPv4-mapped IPv6 text parses to the 4 IPv4 bytes; leading zeros, ports, brackets, zone suffixes,
// spaces and empty text are refused with a message that quotes the input.
TEST(ParseIP, AcceptsBothFamiliesAndMapsIPv4InIPv6) {
  const struct {
    const char* text;
    const char* want;  // dotted bytes, or null for an error
  } kCases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"::ffff:1.2.3.4", "1.2.3.4"},
      {"::ffff:0102:0304", "1.2.3.4"},
      {"::1", "0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.1"},
      {"2001:db8::1", "32.1.13.184.0.0.0.0.0.0.0.0.0.0.0.1"},
      {"01.2.3.4", nullptr},
      {"1.2.3", nullptr},
      {"1.2.3.4.5", nullptr},
      {"256.1.1.1", nullptr},
      {"1.2.3.4:80", nullptr},
      {"[::1]", nullptr},
      {"fe80::1%eth0", nullptr},
      {" 1.2.3.4", nullptr},
      {"", nullptr},
      {"abc", nullptr},
  };
  for (const auto& c : kCases) {
    Result<IPBytes> ip = ParseIP(c.text);
    if (c.want == nullptr) {
      ASSERT_FALSE(ip.ok()) << c.text;
      EXPECT_EQ(ip.status().message(), std::string("invalid ip address: ") + c.text);
    } else {
      ASSERT_TRUE(ip.ok()) << c.text << ": " << ip.status().message();
      EXPECT_EQ(IPText(*ip), c.want) << c.text;
    }
  }
  // An embedded NUL is no address.
  EXPECT_FALSE(ParseIP(std::string_view("::1\0", 4)).ok());
}

TEST(NewHeader, DecodesTheFieldsAndTreatsStructure2AsIPv4) {
  // A header needs at least 20 bytes: null and 19 bytes fail, and 20 bytes decode every field of
  // the made file.
  EXPECT_EQ(NewHeader(nullptr, 0).status().message(), "invalid input buffer");
  std::string v4 = V4Xdb();
  EXPECT_EQ(NewHeader(reinterpret_cast<const uint8_t*>(v4.data()), 19).status().message(),
            "invalid input buffer");
  Result<Header> h = NewHeader(reinterpret_cast<const uint8_t*>(v4.data()), 20);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->Version, 3);
  EXPECT_EQ(static_cast<int>(h->IndexPolicy), 1);
  EXPECT_EQ(h->CreatedAt, 1700000000u);
  EXPECT_EQ(h->StartIndexPtr, testing::LayoutOf(v4).first_record);
  EXPECT_EQ(h->IPVersion, 4);
  EXPECT_EQ(h->RuntimePtrBytes, 4);

  // Structure 2 is IPv4 whatever bytes 16 to 19 hold.
  std::string v2 = testing::WithHeaderField(testing::WithHeaderField(V4Xdb(2), 16, 6), 18, 0);
  Result<Header> h2 = NewHeader(reinterpret_cast<const uint8_t*>(v2.data()), 256);
  ASSERT_TRUE(h2.ok());
  EXPECT_EQ(h2->IPVersion, 4);
  EXPECT_EQ(h2->RuntimePtrBytes, 4);
  EXPECT_EQ(VersionFromHeader(*h2).value(), &IPv4);
}

TEST(VersionFromHeader, NamesTheFamilyOrRefuses) {
  Header h;
  h.Version = 3;
  h.IPVersion = 6;
  EXPECT_EQ(VersionFromHeader(h).value(), &IPv6);
  h.IPVersion = 5;
  // With both fields bad the message names the structure's 4, so the structure is checked before
  // IPVersion.
  EXPECT_EQ(VersionFromHeader(h).status().message(), "invalid version `5`");
  h.Version = 4;
  EXPECT_EQ(VersionFromHeader(h).status().message(), "invalid version `4`");
}

// Opening succeeds for every case, so each refusal comes from Verify; a listed error is matched as
// a substring of the message.
TEST_F(HubTest, VerifyAcceptsMadeFilesAndRefusesDamagedOnes) {
  const std::string v4 = V4Xdb();
  const std::string v6 = V6Xdb();
  const testing::XdbLayout l4 = testing::LayoutOf(v4);
  const uint32_t past_end = static_cast<uint32_t>(v4.size());
  const struct {
    const char* name;
    std::string bytes;
    const char* error;  // substring of the error, or null when the file passes
  } kCases[] = {
      {"v4", v4, nullptr},
      {"v4-structure2", V4Xdb(2), nullptr},
      {"v6", v6, nullptr},
      {"empty", "", "loading header: incomplete read: readed bytes should be 256"},
      {"255-bytes", testing::Truncated(v4, 255), "loading header: incomplete read: readed bytes should be 256"},
      {"header-only", testing::Truncated(v4, 256), "xdb file truncated"},
      {"half-vector-index", testing::Truncated(v4, 256 + 1000), "xdb file truncated"},
      {"cut-in-records", testing::Truncated(v4, v4.size() - 20), "out of range"},
      {"cut-v6", testing::Truncated(v6, v6.size() - 1), "out of range"},
      {"structure-4", testing::WithHeaderField(v4, 0, 4), "invalid version: 4"},
      {"structure-0", testing::WithHeaderField(v4, 0, 0), "invalid version: 0"},
      {"ip-version-5", testing::WithHeaderField(v4, 16, 5), "invalid version `5`"},
      {"ptr-bytes-0", testing::WithHeaderField(v4, 18, 0), "xdb file exceeds the maximum supported bytes: 0"},
      {"ptr-bytes-2", testing::WithHeaderField(v4, 18, 2), "xdb file exceeds the maximum supported bytes: 65535"},
      {"ptr-bytes-8", testing::WithHeaderField(v4, 18, 8), "xdb file exceeds the maximum supported bytes: -1"},
      {"cell-past-end", testing::WithVectorCell(v4, 1, 0, l4.first_record, past_end), "vector index cell 1.0 out of range"},
      {"cell-into-index", testing::WithVectorCell(v4, 1, 0, 300, 300), "vector index cell 1.0 out of range"},
      {"cell-reversed", testing::WithVectorCell(v4, 1, 0, l4.first_record + 14, l4.first_record), "out of range"},
      {"cell-off-grid", testing::WithVectorCell(v4, 1, 0, l4.first_record, l4.first_record + 15), "out of range"},
      {"cell-huge", testing::WithVectorCell(v4, 9, 9, 0xFFFFFFF0u, 0xFFFFFFFFu), "vector index cell 9.9 out of range"},
      {"region-past-end", testing::WithRecordRegion(v4, k1000, past_end - 2, 10), "past the end of the file"},
      {"region-far", testing::WithRecordRegion(v4, 2, 0xFFFFFFF0u, 100), "past the end of the file"},
  };
  for (const auto& c : kCases) {
    Result<File> f = File::Open(Put(c.name, c.bytes));
    ASSERT_TRUE(f.ok()) << c.name;
    Status s = Verify(*f);
    if (c.error == nullptr) {
      EXPECT_TRUE(s.ok()) << c.name << ": " << s.message();
    } else {
      EXPECT_NE(s.message().find(c.error), std::string::npos) << c.name << ": " << s.message();
    }
  }
}

// The vector index loader returns kVectorIndexLength bytes and the content loader the whole file;
// on a 255-byte file each loader reports the byte count it needed (256, 524288).
TEST_F(HubTest, LoadersReadTheirBlocksAndReportShortFiles) {
  const std::string v4 = V4Xdb();
  Result<File> f = File::Open(Put("v4.xdb", v4));
  ASSERT_TRUE(f.ok());
  Result<std::shared_ptr<const Bytes>> index = LoadVectorIndex(*f);
  ASSERT_TRUE(index.ok());
  EXPECT_EQ((*index)->size(), kVectorIndexLength);
  Result<std::shared_ptr<const Bytes>> content = LoadContent(*f);
  ASSERT_TRUE(content.ok());
  EXPECT_EQ(std::string((*content)->begin(), (*content)->end()), v4);

  Result<File> short_file = File::Open(Put("short.xdb", testing::Truncated(v4, 255)));
  ASSERT_TRUE(short_file.ok());
  EXPECT_EQ(LoadHeader(*short_file).status().message(), "incomplete read: readed bytes should be 256");
  EXPECT_EQ(LoadVectorIndex(*short_file).status().message(), "incomplete read: readed bytes should be 524288");
  EXPECT_EQ(File::Open(dir_ + "/missing.xdb").status().message(),
            "open " + dir_ + "/missing.xdb: no such file or directory");
}

// The three forms of a searcher on one file.
struct Forms {
  std::unique_ptr<Searcher> file_only, vector_index, in_memory;
};

// Null index and content give the file-only form, an index alone the vector-index form, and
// content alone the in-memory form, all over the same path.
Forms MakeForms(const Version& v, const std::string& path) {
  Result<File> f = File::Open(path);
  EXPECT_TRUE(f.ok());
  Forms forms;
  forms.file_only = std::move(Searcher::NewSearcher(v, path, nullptr, nullptr).value());
  forms.vector_index = std::move(Searcher::NewSearcher(v, path, LoadVectorIndex(*f).value(), nullptr).value());
  forms.in_memory = std::move(Searcher::NewSearcher(v, path, nullptr, LoadContent(*f).value()).value());
  return forms;
}

// A gap, an empty cell or a zero-length region gives an ok result with an empty region, not an
// error; each address is checked in all three forms for structures 2 and 3.
TEST_F(HubTest, SearchesFindRegionsAtEdgesInEveryForm) {
  const struct {
    const char* ip;
    const char* region;
  } kV4[] = {
      {"0.0.0.0", "保留|0|0|0|0"},                     // first address of the file
      {"0.255.255.255", "保留|0|0|0|0"},
      {"1.0.0.0", "中国|广东省|深圳市|电信|CN"},       // range start
      {"1.0.0.255", "中国|广东省|深圳市|电信|CN"},     // range end
      {"1.0.1.0", ""},                                 // gap between ranges
      {"1.0.3.255", "美国|0|0|0|US"},
      {"1.0.4.0", ""},
      {"1.1.0.0", "澳大利亚|0|0|0|AU"},                // single-record block
      {"1.1.0.1", ""},
      {"1.2.3.4", ""},                                 // record with region length 0
      {"3.3.3.3", ""},                                 // empty vector cell
      {"8.8.8.8", "美国|0|0|谷歌|US"},
      {"::ffff:8.8.8.8", "美国|0|0|谷歌|US"},          // IPv4-mapped IPv6
      {"36.110.128.1", "中国|北京|北京市|联通|CN"},
      {"200.0.0.0", "末段|0|0|0|0"},
      {"231.17.255.0", "末段|0|0|0|0"},
      {"255.255.255.255", "末段|0|0|0|0"},             // last address
  };
  for (int structure : {2, 3}) {
    Forms forms = MakeForms(IPv4, Put("v4-" + std::to_string(structure), V4Xdb(structure)));
    for (Searcher* s : {forms.file_only.get(), forms.vector_index.get(), forms.in_memory.get()}) {
      for (const auto& c : kV4) {
        Result<std::string> r = s->Search(c.ip);
        ASSERT_TRUE(r.ok()) << c.ip << ": " << r.status().message();
        EXPECT_EQ(*r, c.region) << c.ip << " structure " << structure << " memory " << s->InMemory();
      }
    }
  }

  // The IPv6 ranges are split at 16-bit prefixes too, so addresses such as 2001:db8:0:1:: and
  // 2001:db8:0:2:: share one vector cell and are separated by the records.
  const struct {
    const char* ip;
    const char* region;
  } kV6[] = {
      {"::", "保留|0|0|0|0"},
      {"::ffff", "保留|0|0|0|0"},
      {"::1:0", ""},
      {"2001:db8::", "文档|0|0|0|0"},
      {"2001:db8::ffff", "文档|0|0|0|0"},
      {"2001:db8::1:0", ""},
      {"2001:db8:0:1::", "德国|0|0|0|DE"},
      {"2001:db8:0:1:ffff:ffff:ffff:ffff", "德国|0|0|0|DE"},
      {"2001:db8:0:2::", ""},
      {"2400:cbff::1", "中国|广东省|深圳市|电信|CN"},
      {"2402::1", ""},
      {"ff00::", "末段|0|0|0|0"},
      {"ff80:1::", "末段|0|0|0|0"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "末段|0|0|0|0"},
  };
  Forms forms = MakeForms(IPv6, Put("v6", V6Xdb()));
  for (Searcher* s : {forms.file_only.get(), forms.vector_index.get(), forms.in_memory.get()}) {
    for (const auto& c : kV6) {
      Result<std::string> r = s->Search(c.ip);
      ASSERT_TRUE(r.ok()) << c.ip << ": " << r.status().message();
      EXPECT_EQ(*r, c.region) << c.ip << " memory " << s->InMemory();
    }
    // A 4-byte address (the mapped form included) is not for an IPv6 file.
    EXPECT_EQ(s->Search("::ffff:1.2.3.4").status().message(), "invalid ip address(IPv6 expected)");
    EXPECT_EQ(s->Search("not-an-ip").status().message(),
              "parse ip not-an-ip: invalid ip address: not-an-ip");
  }
  // A v4 file refuses an IPv6 address with its own family message.
  EXPECT_EQ(MakeForms(IPv4, Put("v4", V4Xdb())).vector_index->Search("2001:db8::1").status().message(),
            "invalid ip address(IPv4 expected)");
}

// ioCount reflects the last search: 3 and then 1 for the same file-only searcher show it is not
// cumulative.
TEST_F(HubTest, FileReadsPerSearchDependOnTheForm) {
  Forms forms = MakeForms(IPv4, Put("v4", V4Xdb()));
  // 1.1.0.0 sits in a single-record block: one probe and the region.
  ASSERT_EQ(forms.vector_index->Search("1.1.0.0").value(), "澳大利亚|0|0|0|AU");
  // With the index in memory, one record read and one region read make 2; the file-only form adds
  // the cell read, and the in-memory form reads nothing.
  EXPECT_EQ(forms.vector_index->ioCount(), 2);
  ASSERT_TRUE(forms.file_only->Search("1.1.0.0").ok());
  EXPECT_EQ(forms.file_only->ioCount(), 3);
  ASSERT_TRUE(forms.in_memory->Search("1.1.0.0").ok());
  EXPECT_EQ(forms.in_memory->ioCount(), 0);
  // An empty cell costs the file-only form its one vector read.
  ASSERT_TRUE(forms.file_only->Search("3.3.3.3").ok());
  // The cell's start pointer is 0, so the search stops after reading the cell, with no record
  // read.
  EXPECT_EQ(forms.file_only->ioCount(), 1);
}

TEST_F(HubTest, DamagedDataGivesReadErrorsAndNeverReadsOutside) {
  // Without Verify a searcher meets the damage at search time: each case
  // fails with a read error in every form, and the searcher stays usable.
  const std::string v4 = V4Xdb();
  const testing::XdbLayout l = testing::LayoutOf(v4);
  const uint32_t size = static_cast<uint32_t>(v4.size());
  const struct {
    const char* name;
    std::string bytes;
    const char* ip;
    const char* error;
  } kCases[] = {
      {"cell-past-end", testing::WithVectorCell(v4, 1, 1, size + 1000, size + 1000), "1.1.0.0",
       "read segment index at"},
      {"region-past-end", testing::WithRecordRegion(v4, k1000, size - 3, 40), "1.0.0.1", "read region at"},
      {"region-far", testing::WithRecordRegion(v4, k1000, 0xFFFFFF00u, 200), "1.0.0.1", "read region at"},
      {"cut", testing::Truncated(v4, l.first_record + (k1000 + 10) * l.record_size), "231.1.1.1",
       "read segment index at"},
  };
  for (const auto& c : kCases) {
    const std::string path = Put(c.name, c.bytes);
    Result<File> f = File::Open(path);
    ASSERT_TRUE(f.ok());
    auto vi = LoadVectorIndex(*f).value();
    // The content is loaded from the damaged file itself, so the in-memory form must report the
    // same read error rather than look past its buffer.
    auto content = LoadContent(*f).value();
    std::unique_ptr<Searcher> forms[] = {
        std::move(Searcher::NewSearcher(IPv4, path, nullptr, nullptr).value()),
        std::move(Searcher::NewSearcher(IPv4, path, vi, nullptr).value()),
        std::move(Searcher::NewSearcher(IPv4, path, nullptr, content).value()),
    };
    for (auto& s : forms) {
      Result<std::string> r = s->Search(c.ip);
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_NE(r.status().message().find(c.error), std::string::npos) << c.name << ": " << r.status().message();
      EXPECT_NE(r.status().message().find("incomplete read: readed bytes should be"), std::string::npos)
          << c.name << ": " << r.status().message();
      // A successful search right after the failed one shows a failed read leaves the searcher
      // usable.
      EXPECT_EQ(s->Search("8.8.8.8").value(), "美国|0|0|谷歌|US") << c.name;
    }
  }
}

TEST_F(HubTest, NewSearcherReportsOpenFailuresAndCloseReleasesTheFile) {
  EXPECT_EQ(Searcher::NewSearcher(IPv4, dir_ + "/none.xdb", nullptr, nullptr).status().message(),
            "open " + dir_ + "/none.xdb: no such file or directory");
  // Counting descriptors shows a file-only searcher holds exactly one open file and Close releases
  // it, after which searches fail.
  const int before = testing::OpenFDs();
  auto s = std::move(Searcher::NewSearcher(IPv4, Put("v4", V4Xdb()), nullptr, nullptr).value());
  EXPECT_EQ(testing::OpenFDs(), before + 1);
  s->Close();
  EXPECT_EQ(testing::OpenFDs(), before);
  EXPECT_FALSE(s->Search("8.8.8.8").ok());
}

}  // namespace
}  // namespace tq::hub::xdb
