/*
 * Tests the indexer in two layers. IndexerFilesTest runs in a throwaway directory with no
 * database. It checks how one file becomes an IndexedFile, which read failures count as transient,
 * which top-level folders count as sections, and where directory settings come from. IndexerTest
 * runs on each database engine through IndexFixture. It checks that upsertDocument adds, skips and
 * updates rows by content, and that pruneOrphanDirectories deactivates the documents of folders
 * that are gone. The file tests use relative paths such as "docbase", so SetUp must switch the
 * working directory before any of them run.
 */
#include "engine/indexer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/directory_settings.h"
#include "index_fixture.h"

namespace tq::engine {
namespace {

using testing_index::IndexFixture;
namespace fs = std::filesystem;

// ---- Reading files and listing sections (no database) ----

class IndexerFilesTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX to make a unique directory, which then becomes the working
  // directory so that "docbase" resolves inside it. A default Config is published because
  // LoadDocConfig reads the published config (see the LoadDocConfig test), so each test starts
  // from the defaults.
  void SetUp() override {
    char tmpl[] = "/tmp/tq-indexer-test-XXXXXX";
    // mkdtemp returns nullptr on failure; the ASSERT ends SetUp there, so no test writes into
    // whatever directory happens to be current.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
    PublishConfig(std::make_shared<const Config>(DefaultConfig()));
  }
  // The old working directory is restored before the temporary tree is removed, so the process
  // never sits in a deleted directory.
  void TearDown() override {
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }
  // Paths are relative to dir_, and missing parent folders are created first. Binary mode keeps
  // NUL and high bytes exactly as given, which ReadFailuresByKind depends on.
  void Write(const std::string& rel, const std::string& text) {
    fs::path p = fs::path(dir_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  std::string dir_;
  fs::path old_cwd_;
};

// The Markdown file's front matter supplies title, description and tags, taking precedence over
// the "# Other" heading, and a bracket tag list comes back joined as "a, b". The name ends in
// upper-case ".MD" and is still read as Markdown. For the .txt file, the same dashed block leaves
// description and tags empty.
TEST_F(IndexerFilesTest, ReadIndexedFilePreparesTheRow) {
  Write("docbase/guide/README.MD",
        "---\ntitle: Setup Guide\ndescription: How to set up\ntags: [a, b]\n---\n# Other\nBody **bold**\n");
  Write("docbase/guide/notes.txt", "---\ndescription: not front matter\n---\nplain words\n");

  Result<IndexedFile> md = ReadIndexedFile("guide", "README.MD", dir_ + "/docbase/guide/README.MD");
  ASSERT_TRUE(md.ok()) << md.status().message();
  EXPECT_EQ(md->url_path, "guide/README.MD");
  EXPECT_EQ(md->title, "Setup Guide");
  EXPECT_EQ(md->description, "How to set up");
  EXPECT_EQ(md->tags, "a, b");
  // 32 characters is the length of a hex MD5 digest, the same form MD5Hex produces.
  EXPECT_EQ(md->hash.size(), 32u);
  // search_text has emphasis markers removed, so "**bold**" is indexed as plain words.
  EXPECT_EQ(md->search_text.find("**"), std::string::npos);

  Result<IndexedFile> txt = ReadIndexedFile("guide", "notes.txt", dir_ + "/docbase/guide/notes.txt");
  ASSERT_TRUE(txt.ok());
  EXPECT_EQ(txt->description, "");
  EXPECT_EQ(txt->tags, "");
  EXPECT_EQ(MD5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
}

// Each case is a path that ReadIndexedFile must refuse. A missing file, a symlinked file, a file
// reached through a symlinked folder, a directory and a FIFO all report kNotFound. Bytes that are
// not valid UTF-8, or that contain NUL, report kInvalidArgument. None of these counts as
// transient, while a kUnavailable I/O error does.
TEST_F(IndexerFilesTest, ReadFailuresByKind) {
  Write("outside.md", "secret");
  Write("docbase/s/latin1.md", std::string("caf\xE9\n"));
  Write("docbase/s/nul.md", std::string("a\0b", 3));
  Write("real/inner.md", "# inner");
  fs::create_symlink(dir_ + "/outside.md", dir_ + "/docbase/s/link.md");
  fs::create_symlink(dir_ + "/real", dir_ + "/docbase/s/linked");
  fs::create_directories(dir_ + "/docbase/s/folder.md");
  // mkfifo creates a named pipe, which is neither a regular file nor a directory.
  ASSERT_EQ(mkfifo((dir_ + "/docbase/s/pipe.md").c_str(), 0644), 0);

  const struct {
    const char* rel;
    Code code;
  } kCases[] = {
      {"missing.md", Code::kNotFound},       {"link.md", Code::kNotFound},
      {"linked/inner.md", Code::kNotFound},  {"folder.md", Code::kNotFound},
      {"pipe.md", Code::kNotFound},          {"latin1.md", Code::kInvalidArgument},
      {"nul.md", Code::kInvalidArgument},
  };
  for (const auto& c : kCases) {
    Result<IndexedFile> r = ReadIndexedFile("s", c.rel, dir_ + "/docbase/s/" + c.rel);
    ASSERT_FALSE(r.ok()) << c.rel;
    EXPECT_EQ(r.status().code(), c.code) << c.rel << ": " << r.status().message();
    EXPECT_FALSE(IsTransientIndexFailure(r.status())) << c.rel;
  }
  EXPECT_TRUE(IsTransientIndexFailure(Status(Code::kUnavailable, "read x: input/output error")));
  // A path that does not lie in its section is refused, not read.
  EXPECT_FALSE(ReadIndexedFile("s", "x.md", dir_ + "/outside.md").ok());
}

// Before anything is written there is no docbase folder at all, and the result is still ok and
// empty rather than an error.
TEST_F(IndexerFilesTest, ListTopDirectoriesKeepsRealSectionFolders) {
  Result<std::vector<std::string>> none = ListTopDirectories("docbase");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  for (const char* d : {"zeta", "Alpha", "beta", ".git", "back\\slash", "tab\tname"}) {
    fs::create_directories(fs::path(dir_) / "docbase" / d);
  }
  Write("docbase/file.md", "x");
  Write("elsewhere/x.md", "x");
  fs::create_symlink(dir_ + "/elsewhere", dir_ + "/docbase/linked");
  // Only plain directories count: the regular file, the symlinked folder, ".git" and the names
  // holding a backslash or a tab are all dropped. The rest come back in byte order, so "Alpha"
  // sorts before "beta".
  Result<std::vector<std::string>> dirs = ListTopDirectories("docbase");
  ASSERT_TRUE(dirs.ok());
  EXPECT_EQ(*dirs, (std::vector<std::string>{"Alpha", "beta", "zeta"}));
}

// LoadDocConfig uses one source and does not merge them; each size check of 1 shows this. First
// comes doc_config.json, while the published Nav is empty. Once Nav has entries it replaces the
// JSON file, default directory included. Per-directory files written by SaveDirectoryConfigFile
// then replace Nav, even though Nav still holds "nav".
TEST_F(IndexerFilesTest, LoadDocConfigTakesTheFirstSourceWithEntries) {
  Write("docbase/doc_config.json",
        R"({"default_directory":"legacy","directories":{"old":{"alias":"Old","order":3}}})");
  DocConfig legacy = LoadDocConfig("docbase");
  EXPECT_EQ(legacy.DefaultDirectory, "legacy");
  ASSERT_EQ(legacy.Directories.count("old"), 1u);
  EXPECT_EQ(legacy.Directories["old"].Alias, "Old");
  EXPECT_EQ(legacy.Directories["old"].Order, 3);

  Config cfg = DefaultConfig();
  cfg.Nav.DefaultDirectory = "guide";
  cfg.Nav.Directories["nav"].Alias = "From nav";
  PublishConfig(std::make_shared<const Config>(cfg));
  DocConfig nav = LoadDocConfig("docbase");
  EXPECT_EQ(nav.DefaultDirectory, "guide");
  EXPECT_EQ(nav.Directories.size(), 1u);
  EXPECT_EQ(nav.Directories["nav"].Alias, "From nav");

  NavDirectory file;
  file.Alias = "From file";
  file.Visible = false;
  ASSERT_TRUE(SaveDirectoryConfigFile("files", file).ok());
  DocConfig files = LoadDocConfig("docbase");
  EXPECT_EQ(files.Directories.size(), 1u);
  EXPECT_EQ(files.Directories["files"].Alias, "From file");
  EXPECT_EQ(files.Directories["files"].Visible, std::optional<bool>(false));
  // Defaults are published again so that the Nav entries set above do not reach later tests in the
  // same process.
  PublishConfig(std::make_shared<const Config>(DefaultConfig()));
}

// ---- Rows (both engines) ----

class IndexerTest : public IndexFixture {
 protected:
  // Inserts a directories row directly, with the slug reused as alias, and returns its id. On
  // failure it records an error and returns 0, so the test fails instead of reading an empty
  // Result.
  int64_t DirID(const std::string& slug) {
    Result<int64_t> id = DB().InsertPrepared(
        "INSERT INTO " + T("directories") + " (slug, alias, icon, index_status) VALUES (?, ?, '', 'idle')",
        {slug, slug});
    EXPECT_TRUE(id.ok()) << id.status().message();
    return id.ok() ? *id : 0;
  }
  // Each call opens its own DBSession and indexes one file, building the absolute path from slug
  // and rel under the fixture root; mtime defaults to 100.
  Result<UpsertResult> Upsert(int64_t dir_id, const std::string& slug, const std::string& rel,
                              int64_t mtime = 100) {
    Result<DBSession> s = DBSession::Open(DB());
    EXPECT_TRUE(s.ok());
    return upsertDocument(*s, dir_id, slug, rel, Abs(slug + "/" + rel), mtime, 1);
  }
};

// One document goes through add, skip and update. The second call has the same bytes and a newer
// mtime, yet it returns kSkipped and the stored file_mtime stays 100, so change is judged by
// content, not by time. A rewrite keeps the row id, replaces the title, and clears a description
// the new text no longer has.
TEST_P(IndexerTest, UpsertAddsSkipsUnchangedBytesAndUpdates) {
  const int64_t dir = DirID("guide");
  Write("guide/setup.md", "---\ndescription: Steps\n---\n# Setup\nInstall the server.\n");
  Result<UpsertResult> added = Upsert(dir, "guide", "setup.md", 100);
  ASSERT_TRUE(added.ok()) << added.status().message();
  EXPECT_EQ(added->outcome, UpsertOutcome::kAdded);
  EXPECT_EQ(added->title, "Setup");
  EXPECT_EQ(added->url_path, "guide/setup.md");
  std::optional<DBRow> row = DocRow("guide/setup.md");
  ASSERT_TRUE(row.has_value());
  const int64_t id = ToInt64(*row, "id");
  EXPECT_EQ(ToString(*row, "rel_path"), "setup.md");
  EXPECT_EQ(ToString(*row, "description"), "Steps");
  EXPECT_EQ(ToInt64(*row, "status"), 1);
  EXPECT_EQ(ToInt64(*row, "file_mtime"), 100);
  EXPECT_NE(FTSRows(id), 0);

  // Same bytes, new modification time: nothing is written.
  Result<UpsertResult> skipped = Upsert(dir, "guide", "setup.md", 200);
  ASSERT_TRUE(skipped.ok());
  EXPECT_EQ(skipped->outcome, UpsertOutcome::kSkipped);
  EXPECT_EQ(skipped->title, "Setup");
  EXPECT_EQ(ToInt64(*DocRow("guide/setup.md"), "file_mtime"), 100);

  Write("guide/setup.md", "# Setup v2\nNew text.\n");
  Result<UpsertResult> updated = Upsert(dir, "guide", "setup.md", 300);
  ASSERT_TRUE(updated.ok());
  EXPECT_EQ(updated->outcome, UpsertOutcome::kUpdated);
  row = DocRow("guide/setup.md");
  EXPECT_EQ(ToInt64(*row, "id"), id);
  EXPECT_EQ(ToString(*row, "title"), "Setup v2");
  EXPECT_EQ(ToString(*row, "description"), "");
  EXPECT_EQ(ToInt64(*row, "file_mtime"), 300);
  // The exact full-text row count after an update is checked only on engines other than MySQL.
  if (!mysql()) {
    EXPECT_EQ(FTSRows(id), 1);
  }
}

// The first and second calls both return kAdded. The third call finds "Guide.md" unchanged and
// skips it, and each row keeps its own title.
TEST_P(IndexerTest, PathsDifferingOnlyInCaseNeverShareARow) {
  const int64_t dir = DirID("s");
  Write("s/Guide.md", "# Upper");
  Write("s/guide.md", "# Lower");
  ASSERT_EQ(Upsert(dir, "s", "Guide.md")->outcome, UpsertOutcome::kAdded);
  // Both engines compare the names byte for byte: the second path is a row of its own.
  Result<UpsertResult> second = Upsert(dir, "s", "guide.md");
  ASSERT_TRUE(second.ok()) << second.status().message();
  EXPECT_EQ(second->outcome, UpsertOutcome::kAdded);
  EXPECT_EQ(Upsert(dir, "s", "Guide.md")->outcome, UpsertOutcome::kSkipped);
  EXPECT_EQ(ToString(*DocRow("s/Guide.md"), "title"), "Upper");
  EXPECT_EQ(ToString(*DocRow("s/guide.md"), "title"), "Lower");
}

// "already" is marked missing with updated_at 7 beforehand. The prune keeps only "keep". It
// deactivates both documents of "gone" (count 2) and marks "gone" missing and hidden. It leaves
// "already" untouched, with updated_at still 7, and leaves "keep" idle with an active document.
TEST_P(IndexerTest, PruneRetiresVanishedDirectories) {
  const int64_t keep = DirID("keep");
  const int64_t gone = DirID("gone");
  const int64_t already = DirID("already");
  ASSERT_TRUE(DB().Exec("UPDATE " + T("directories") + " SET visible = 0, index_status = 'missing', "
                        "updated_at = 7 WHERE id = ?", {already}).ok());
  Write("keep/a.md", "# A");
  Write("gone/b.md", "# B");
  Write("gone/c.md", "# C");
  ASSERT_TRUE(Upsert(keep, "keep", "a.md").ok());
  ASSERT_TRUE(Upsert(gone, "gone", "b.md").ok());
  ASSERT_TRUE(Upsert(gone, "gone", "c.md").ok());
  const int64_t b_id = ToInt64(*DocRow("gone/b.md"), "id");

  PruneResult r = pruneOrphanDirectories(&DB(), {"keep"});
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_EQ(r.count, 2);  // two documents deactivated; "already" adds nothing
  EXPECT_EQ(ToInt64(*DocRow("gone/b.md"), "status"), 0);
  EXPECT_EQ(ToInt64(*DocRow("keep/a.md"), "status"), 1);
  if (!mysql()) {
    EXPECT_EQ(FTSRows(b_id), 0);
  }
  EXPECT_EQ(ToString(*DirRow("gone"), "index_status"), "missing");
  EXPECT_EQ(ToInt64(*DirRow("gone"), "visible"), 0);
  EXPECT_EQ(ToInt64(*DirRow("already"), "updated_at"), 7);
  EXPECT_EQ(ToString(*DirRow("keep"), "index_status"), "idle");
  // A null database gives a count of 0 instead of failing.
  EXPECT_EQ(pruneOrphanDirectories(nullptr, {}).count, 0);
}

// Instantiates the TEST_P cases above for each database parameter of the fixture.
TQ_INSTANTIATE_DB_TESTS(IndexerTest);

}  // namespace
}  // namespace tq::engine
