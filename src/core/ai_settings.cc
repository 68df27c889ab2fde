// The AI settings file and its in-memory record.
#include "core/ai_settings.h"

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "core/fsutil.h"
#include "core/strutil.h"

namespace tq {
namespace {

// These defaults serve both DefaultAIConfig and normalizeAIConfig, which restores them for blank
// values.
constexpr const char* kDefaultLLMBaseURL = "http://127.0.0.1:11434/v1";
constexpr const char* kDefaultLLMModel = "qwen2.5:7b";

// The AI settings lock and what it guards. `io` serialises whole
// EnsureAISettings calls; `mu` is held only to swap or copy the pointer.
struct AIState {
  std::mutex io;
  std::shared_mutex mu;
  std::shared_ptr<const AIConfig> loaded;  // guarded by mu; null until a load succeeds
};

// A function-local static is initialised once, even when several threads call this at the same
// time.
AIState& State() {
  static AIState* state = new AIState();  // never destroyed: readers may outlive main
  return *state;
}

}  // namespace

Json ToJSON(const AIConfig& v) {
  Json j = Json::object();
  j["llms_txt_enabled"] = v.LlmsTxtEnabled;
  j["llms_full_enabled"] = v.LlmsFullEnabled;
  j["llms_include_directories"] = StringListJSON(v.LlmsIncludeDirectories);
  j["copy_for_ai_enabled"] = v.CopyForAIEnabled;
  j["mcp_enabled"] = v.McpEnabled;
  j["mcp_token"] = v.McpToken;
  j["ask_enabled"] = v.AskEnabled;
  j["llm_base_url"] = v.LLMBaseURL;
  j["llm_api_key"] = v.LLMAPIKey;
  j["llm_model"] = v.LLMModel;
  j["ask_max_context_chars"] = v.AskMaxContextChars;
  j["ask_top_k"] = v.AskTopK;
  j["ask_log_questions"] = v.AskLogQuestions;
  j["usage_log_enabled"] = v.UsageLogEnabled;
  j["usage_log_retain_days"] = v.UsageLogRetainDays;
  return j;
}

void FromJSON(JsonReader& r, AIConfig* out) {
  // loadAISettingsFile calls this on a default-constructed record, so a key absent from the file
  // keeps AIConfig's zero value. A missing llms_txt_enabled therefore reads as false, not as the
  // default true.
  r.Bool("llms_txt_enabled", &out->LlmsTxtEnabled);
  r.Bool("llms_full_enabled", &out->LlmsFullEnabled);
  r.StrList("llms_include_directories", &out->LlmsIncludeDirectories);
  r.Bool("copy_for_ai_enabled", &out->CopyForAIEnabled);
  r.Bool("mcp_enabled", &out->McpEnabled);
  r.Str("mcp_token", &out->McpToken);
  r.Bool("ask_enabled", &out->AskEnabled);
  r.Str("llm_base_url", &out->LLMBaseURL);
  r.Str("llm_api_key", &out->LLMAPIKey);
  r.Str("llm_model", &out->LLMModel);
  r.Int("ask_max_context_chars", &out->AskMaxContextChars);
  r.Int("ask_top_k", &out->AskTopK);
  r.Bool("ask_log_questions", &out->AskLogQuestions);
  r.Bool("usage_log_enabled", &out->UsageLogEnabled);
  r.Int("usage_log_retain_days", &out->UsageLogRetainDays);
}

AIConfig DefaultAIConfig() {
  AIConfig c;
  c.LlmsTxtEnabled = true;
  c.LlmsIncludeDirectories = {"*"};
  c.CopyForAIEnabled = true;
  c.LLMBaseURL = kDefaultLLMBaseURL;
  c.LLMModel = kDefaultLLMModel;
  c.AskMaxContextChars = 12000;
  c.AskTopK = 6;
  c.UsageLogEnabled = true;
  c.UsageLogRetainDays = 30;
  return c;
}

void normalizeAIConfig(AIConfig* c) {
  // Only lists, strings and numbers are repaired; booleans are left alone. Examples: AskTopK 0
  // becomes 6, 50 becomes 20; UsageLogRetainDays 400 becomes 365.
  if (c == nullptr) return;
  if (c->LlmsIncludeDirectories.empty()) c->LlmsIncludeDirectories = {"*"};
  if (TrimSpace(c->LLMBaseURL).empty()) c->LLMBaseURL = kDefaultLLMBaseURL;
  if (TrimSpace(c->LLMModel).empty()) c->LLMModel = kDefaultLLMModel;
  if (c->AskMaxContextChars < 1) c->AskMaxContextChars = 12000;
  if (c->AskTopK < 1) c->AskTopK = 6;
  if (c->AskTopK > 20) c->AskTopK = 20;
  if (c->UsageLogRetainDays < 1) c->UsageLogRetainDays = 30;
  if (c->UsageLogRetainDays > 365) c->UsageLogRetainDays = 365;
}

Result<std::optional<AIConfig>> loadAISettingsFile() {
  Result<std::string> text = ReadFile(kAISettingsPath);
  if (!text.ok()) {
    // A missing file is not an error; the empty optional tells EnsureAISettings to write the
    // defaults.
    if (text.status().code() == Code::kNotFound) return std::optional<AIConfig>();
    return text.status();
  }
  Result<Json> doc = ParseJSON(*text);
  if (!doc.ok()) return doc.status().Wrap("parse ai settings");
  AIConfig c;
  // A JSON null document yields the normalised zero record instead of an error.
  if (!doc->is_null()) {
    if (!doc->is_object()) return InvalidArgument("parse ai settings: expected an object");
    JsonReader r(&*doc, "");
    FromJSON(r, &c);
    if (!r.status().ok()) return r.status().Wrap("parse ai settings");
  }
  normalizeAIConfig(&c);
  return std::optional<AIConfig>(std::move(c));
}

Status writeAISettingsFile(AIConfig* c) {
  if (c == nullptr) return Error("nil ai settings");
  normalizeAIConfig(c);
  return WriteFileAtomic(kAISettingsPath, EncodeJSONIndent(ToJSON(*c), "    "), 0600,
                         /*make_dir=*/true);
}

Status EnsureAISettings() {
  AIState& st = State();
  // `io` is held for the whole load and write, so two concurrent calls cannot both write the
  // defaults; `mu` is taken only for the swap, so GetAIConfig never waits on the file.
  std::lock_guard<std::mutex> io_lock(st.io);
  Result<std::optional<AIConfig>> loaded = loadAISettingsFile();
  if (!loaded.ok()) return loaded.status();
  AIConfig record;
  if (loaded->has_value()) {
    // A file that was loaded is not rewritten, even when normalisation changed its values.
    record = std::move(**loaded);
  } else {
    record = DefaultAIConfig();
    Status s = writeAISettingsFile(&record);
    if (!s.ok()) return s;
  }
  // After the swap, `next` holds the old record. It is destroyed at function exit, after the lock
  // (declared later) has been released. Readers that copied the old pointer keep that record
  // alive.
  auto next = std::make_shared<const AIConfig>(std::move(record));
  std::unique_lock<std::shared_mutex> lock(st.mu);
  st.loaded.swap(next);
  return Status::OK();
}

AIConfig GetAIConfig() {
  AIState& st = State();
  std::shared_ptr<const AIConfig> cur;
  {
    std::shared_lock<std::shared_mutex> lock(st.mu);
    cur = st.loaded;
  }
  // The copy is taken outside the lock from the local shared pointer, which keeps the record alive
  // even if a swap happens meanwhile.
  return cur ? *cur : DefaultAIConfig();
}

}  // namespace tq
