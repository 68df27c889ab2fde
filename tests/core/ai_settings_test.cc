/*
 * Exercises the AI settings store kept at kAISettingsPath inside each test's own working folder.
 * EnsureAISettings writes the defaults when the file is missing, reads a partial file without
 * rewriting it, and on a damaged file fails while leaving both the file and the in-memory config
 * as they were. writeAISettingsFile normalizes the record it is given before writing, so
 * loadAISettingsFile returns that normalized record. normalizeAIConfig clamps the numeric fields
 * and fills a blank base URL.
 */
#include "core/ai_settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "work_dir_fixture.h"

namespace tq {
namespace {

// Declaring the one-argument Write would hide the base fixture's Write overloads, so the
// using-declaration keeps them callable alongside it.
class AISettingsTest : public WorkDirTest {
 protected:
  using WorkDirTest::Write;
  // Truncates and writes in binary mode, so a later Read returns exactly these bytes and the tests
  // can compare the file with the text they put there.
  static void Write(const std::string& text) {
    std::filesystem::create_directories("cache");
    std::ofstream(kAISettingsPath, std::ios::binary | std::ios::trunc) << text;
  }
  static std::string Read() {
    std::ifstream in(kAISettingsPath, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

TEST_F(AISettingsTest, MissingFileIsWrittenWithDefaults) {
  ASSERT_TRUE(EnsureAISettings().ok());
  struct stat st {};
  ASSERT_EQ(stat(kAISettingsPath, &st), 0);
  // Only owner read and write, since the file carries llm_api_key and mcp_token.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(GetAIConfig(), DefaultAIConfig());
  const std::string text = Read();
  // The defaults are written as one JSON document with no trailing newline.
  EXPECT_NE(text.back(), '\n');
  Result<Json> j = ParseJSON(text);
  ASSERT_TRUE(j.ok());
  std::vector<std::string> keys;
  for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
  // The members come back in insertion order, so this fixes the exact order in which the file is
  // written.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "llms_txt_enabled", "llms_full_enabled", "llms_include_directories",
                      "copy_for_ai_enabled", "mcp_enabled", "mcp_token", "ask_enabled",
                      "llm_base_url", "llm_api_key", "llm_model", "ask_max_context_chars",
                      "ask_top_k", "ask_log_questions", "usage_log_enabled",
                      "usage_log_retain_days"}));
  EXPECT_EQ((*j)["llm_base_url"], "http://127.0.0.1:11434/v1");
}

// Members missing from the file read as zero values: booleans become false and the directory list
// becomes "*". Numbers are clamped (retain days 1000 becomes 365, ask_top_k 0 becomes 6), and the
// blank URL and model get their defaults. The file itself stays byte for byte as written.
TEST_F(AISettingsTest, PartialFileReadsZeroValuesAndIsNotRewritten) {
  const std::string text = R"({"usage_log_retain_days": 1000, "ask_top_k": 0, "mcp_token": "t"})";
  Write(text);
  ASSERT_TRUE(EnsureAISettings().ok());
  AIConfig c = GetAIConfig();
  EXPECT_EQ(c.UsageLogRetainDays, 365);
  EXPECT_EQ(c.AskTopK, 6);
  EXPECT_EQ(c.LlmsIncludeDirectories, std::vector<std::string>{"*"});
  EXPECT_FALSE(c.LlmsTxtEnabled);
  EXPECT_FALSE(c.UsageLogEnabled);
  EXPECT_FALSE(c.CopyForAIEnabled);
  EXPECT_EQ(c.LLMBaseURL, "http://127.0.0.1:11434/v1");
  EXPECT_EQ(c.LLMModel, "qwen2.5:7b");
  EXPECT_EQ(c.McpToken, "t");
  EXPECT_EQ(Read(), text);
}

TEST_F(AISettingsTest, DamagedFileKeepsMemoryAndFile) {
  // The first load puts the defaults in memory, so each failing load below can be checked for
  // leaving them in place.
  ASSERT_TRUE(EnsureAISettings().ok());  // memory holds the defaults
  // The three inputs are a syntax error, a non-object root and a member of the wrong type. Each
  // must fail with the "parse ai settings: " prefix.
  for (const char* bad : {"{oops", "[]", R"({"ask_top_k":"six"})"}) {
    Write(bad);
    Status s = EnsureAISettings();
    ASSERT_FALSE(s.ok()) << bad;
    EXPECT_EQ(s.message().rfind("parse ai settings: ", 0), 0u) << s.message();
    EXPECT_EQ(Read(), bad);
    EXPECT_EQ(GetAIConfig(), DefaultAIConfig()) << bad;
  }
}

TEST_F(AISettingsTest, WriteLoadRoundTrips) {
  EXPECT_EQ(writeAISettingsFile(nullptr).message(), "nil ai settings");
  AIConfig c = DefaultAIConfig();
  c.McpEnabled = true;
  c.LLMAPIKey = "sk-1";
  c.LlmsIncludeDirectories = {"guide", "api"};
  c.AskTopK = 50;
  ASSERT_TRUE(writeAISettingsFile(&c).ok());
  // Writing normalizes the caller's record in place: AskTopK 50 is cut to the upper bound 20, and
  // the record loaded back is compared with that changed record.
  EXPECT_EQ(c.AskTopK, 20);
  Result<std::optional<AIConfig>> back = loadAISettingsFile();
  ASSERT_TRUE(back.ok());
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ(**back, c);
}

TEST(NormalizeAIConfig, ClampsNumbersAndFillsBlanks) {
  // Each row is an input paired with its expected result. Retain days at or below 0 give 30 and
  // above 365 give 365. Top-k at or below 0 gives 6 and above 20 gives 20. Context chars at or
  // below 0 give 12000, while 1 and 50000 are kept. A whitespace-only base URL is replaced by the
  // default.
  const struct { int64_t days, days_want, topk, topk_want, ctx, ctx_want; } kCases[] = {
      {0, 30, 0, 6, 0, 12000},     {-5, 30, -1, 6, -9, 12000}, {365, 365, 20, 20, 1, 1},
      {366, 365, 21, 20, 50000, 50000}, {1, 1, 1, 1, 12000, 12000},
  };
  for (const auto& c : kCases) {
    AIConfig a;
    a.UsageLogRetainDays = c.days;
    a.AskTopK = c.topk;
    a.AskMaxContextChars = c.ctx;
    a.LLMBaseURL = "  ";
    normalizeAIConfig(&a);
    EXPECT_EQ(a.UsageLogRetainDays, c.days_want) << c.days;
    EXPECT_EQ(a.AskTopK, c.topk_want) << c.topk;
    EXPECT_EQ(a.AskMaxContextChars, c.ctx_want) << c.ctx;
    EXPECT_EQ(a.LLMBaseURL, "http://127.0.0.1:11434/v1");
    EXPECT_FALSE(a.LlmsTxtEnabled);
  }
  // A null pointer is accepted without effect.
  normalizeAIConfig(nullptr);
}

}  // namespace
}  // namespace tq
