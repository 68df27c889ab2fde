// AI settings: the switches for what the site offers to AI agents and
// language-model tools, kept in "./cache/ai_settings.json" (mode 0600, it may
// hold keys of outside services) and held in memory behind a lock of their
// own. Safe from any thread; readers copy the record and never wait on file
// input or output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/status.h"

namespace tq {

inline constexpr const char* kAISettingsPath = "./cache/ai_settings.json";

// A default-constructed record holds zero values; DefaultAIConfig gives the
// defaults. Fields carry their JSON key, written in this order.
struct AIConfig {
  bool LlmsTxtEnabled = false;                      // llms_txt_enabled
  bool LlmsFullEnabled = false;                     // llms_full_enabled
  std::vector<std::string> LlmsIncludeDirectories;  // llms_include_directories, "*" for all
  bool CopyForAIEnabled = false;                    // copy_for_ai_enabled
  bool McpEnabled = false;                          // mcp_enabled
  std::string McpToken;                             // mcp_token
  bool AskEnabled = false;                          // ask_enabled
  std::string LLMBaseURL;                           // llm_base_url
  std::string LLMAPIKey;                            // llm_api_key
  std::string LLMModel;                             // llm_model
  int64_t AskMaxContextChars = 0;                   // ask_max_context_chars
  int64_t AskTopK = 0;                              // ask_top_k, 1..20
  bool AskLogQuestions = false;                     // ask_log_questions
  bool UsageLogEnabled = false;                     // usage_log_enabled
  int64_t UsageLogRetainDays = 0;                   // usage_log_retain_days, 1..365
  bool operator==(const AIConfig&) const = default;
};

Json ToJSON(const AIConfig& v);          // all fifteen keys
void FromJSON(JsonReader& r, AIConfig* out);

// llms.txt on, llms-full.txt off, every directory ("*"), copy-for-AI on, the
// local model endpoint "http://127.0.0.1:11434/v1" with "qwen2.5:7b", 12000
// context characters, top-k 6, usage log on for 30 days; everything else off
// or empty.
AIConfig DefaultAIConfig();

// Loads the file into memory, or writes it with the defaults when it is
// missing (folder "./cache" created 0755) and then holds the defaults. On a
// failure the memory stays as it was (the defaults before any load) and a
// damaged file is left untouched. Failures: the read error; "parse ai
// settings: <cause>"; the write error.
Status EnsureAISettings();

// A copy of the loaded record, or the defaults while none was loaded.
AIConfig GetAIConfig();

// ---- Building blocks ----

// In place: an empty directory list becomes {"*"}; a blank base address or
// model takes its default; ask_max_context_chars < 1 -> 12000; ask_top_k < 1
// -> 6, then at most 20; usage_log_retain_days < 1 -> 30, then at most 365.
// A null record is ignored.
void normalizeAIConfig(AIConfig* cfg);

// The normalised record of the file (missing keys read as false, empty or 0);
// nothing when the file is missing. Failures: the read error; "parse ai
// settings: <cause>".
Result<std::optional<AIConfig>> loadAISettingsFile();

// Normalises the record and writes it whole (4-space indent, no trailing
// newline, mode 0600). Failures: "nil ai settings"; the write error.
Status writeAISettingsFile(AIConfig* cfg);

}  // namespace tq
