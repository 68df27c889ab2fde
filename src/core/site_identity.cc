// Stock site values, logo normalisers and the share bar.
#include "core/site_identity.h"

#include <memory>
#include <utility>

#include "core/product.h"
#include "core/site_settings.h"
#include "core/strutil.h"

namespace tq {
namespace {

constexpr const char* kFirstStockName = "Tolvanic";
constexpr const char* kSecondStockName = "澄衡手册(Quenlyx)";
constexpr const char* kDefaultIcon = "bx-book";
constexpr const char* kDefaultIconColor = "#2563eb";

// The second identity is chosen only by an exact match of the product id; every stock value and
// name-family check below branches on this.
bool SecondIdentity() { return ProductID() == "quenlyx"; }

// ASCII lower-casing only, so the first family is that one name in any ASCII case.
bool InFirstFamily(std::string_view trimmed) { return AsciiLower(trimmed) == "tolvanic"; }

// Lower-casing leaves the non-ASCII characters as they are, so the last two names match only with
// those exact characters; the ASCII part may be in any case.
bool InSecondFamily(std::string_view trimmed) {
  const std::string lower = AsciiLower(trimmed);
  return lower == "quenlyx" || lower == "澄衡手册" || lower == "澄衡手册(quenlyx)";
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// "#rrggbb" in lower case, or "" when the text is empty or not a colour.
std::string HexColor(std::string_view text) {
  std::string s = TrimSpaceCopy(text);
  if (s.empty()) return "";
  // The "#" is optional on input, so one is inserted before the digits are counted.
  if (s[0] != '#') s.insert(s.begin(), '#');
  const size_t digits = s.size() - 1;
  if (digits != 3 && digits != 6) return "";
  for (size_t i = 1; i < s.size(); ++i) {
    if (!IsHex(s[i])) return "";
  }
  std::string out = "#";
  for (size_t i = 1; i < s.size(); ++i) {
    out.push_back(s[i]);
    // A three-digit colour has each digit doubled to reach the six-digit form.
    if (digits == 3) out.push_back(s[i]);
  }
  return AsciiLower(out);
}

bool IsASCIISpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Matches ^bx[sl]?-[a-z0-9-]+$.
bool IsIconClass(std::string_view w) {
  // Four characters is the shortest match, "bx-" plus one character; shorter text is refused
  // before it is indexed.
  if (w.size() < 4 || w.substr(0, 2) != "bx") return false;
  size_t i = 2;
  // An optional "s" or "l" variant letter; it must still be followed by "-".
  if (w[i] == 's' || w[i] == 'l') ++i;
  if (i >= w.size() || w[i] != '-') return false;
  ++i;
  if (i >= w.size()) return false;
  for (; i < w.size(); ++i) {
    char c = w[i];
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// Zero or a negative value takes the fallback before clamping. Example with 28, 16, 48: 0 gives
// 28, 10 gives 16, 60 gives 48.
int64_t Clamp(int64_t v, int64_t fallback, int64_t lo, int64_t hi) {
  if (v <= 0) v = fallback;
  if (v < lo) v = lo;
  if (v > hi) v = hi;
  return v;
}

// A std::map orders its keys alphabetically, so display order comes from SharePlatformCatalog, not
// from this map.
std::map<std::string, bool> AllPlatformsOn() {
  std::map<std::string, bool> m;
  for (const SharePlatform& p : SharePlatformCatalog()) m[p.key] = true;
  return m;
}

}  // namespace

std::string StockSiteName() { return SecondIdentity() ? kSecondStockName : kFirstStockName; }

std::string DefaultSiteKeywords() {
  return SecondIdentity() ? "开发者手册,文档站,Markdown,知识库,澄衡手册"
                          : "developer handbook,documentation,Markdown,docs,Tolvanic";
}

std::string DefaultSiteDescription() {
  return SecondIdentity() ? "澄衡手册系统 — 以物理目录为源的开发者手册与文档站"
                          : "Tolvanic — filesystem-first developer handbook and docs site";
}

bool isStockSiteLogo(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.empty()) return true;
  // Empty text counts as stock; isOppositeBrandPackLogo counts it as not opposite.
  return SecondIdentity() ? InSecondFamily(t) : InFirstFamily(t);
}

bool isOppositeBrandPackLogo(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.empty()) return false;
  return SecondIdentity() ? InFirstFamily(t) : InSecondFamily(t);
}

std::string AppSiteName() {
  std::shared_ptr<const Config> cfg = GetConfig();
  std::string name = cfg ? TrimSpaceCopy(cfg->App.Name) : std::string();
  // A name from either family is replaced, so a configuration carrying the other identity's name
  // still shows this identity's stock name.
  if (isStockSiteLogo(name) || isOppositeBrandPackLogo(name)) return StockSiteName();
  return name;
}

std::string AppSiteKeywords() {
  std::shared_ptr<const Config> cfg = GetConfig();
  std::string kw = cfg ? TrimSpaceCopy(cfg->App.Keywords) : std::string();
  return kw.empty() ? DefaultSiteKeywords() : kw;
}

std::string AppSiteDescription() {
  std::shared_ptr<const Config> cfg = GetConfig();
  std::string d = cfg ? TrimSpaceCopy(cfg->App.Description) : std::string();
  return d.empty() ? DefaultSiteDescription() : d;
}

std::string ResolveDisplayLogoText(std::string_view logo) {
  std::string t = TrimSpaceCopy(logo);
  return t.empty() ? StockSiteName() : t;
}

// Lower-cased first, so "BX-Home" becomes "bx-home".
std::string NormalizeLogoIcon(std::string_view text) {
  const std::string s = AsciiLower(TrimSpace(text));
  if (s.empty()) return "";
  std::vector<std::string> words;
  std::string cur;
  for (char c : s) {
    if (IsASCIISpace(c)) {
      if (!cur.empty()) words.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  std::string word;
  // Example: "bx bx-home" splits into ["bx", "bx-home"] and gives "bx-home"; "a b c" takes "c",
  // which fails IsIconClass and gives the default icon.
  if (words.size() == 2 && words[0] == "bx") {
    word = words[1];
  } else if (words.size() == 1) {
    // With one word, the whole lower-cased trimmed text is checked.
    word = s;
  } else {
    word = words.back();
  }
  return IsIconClass(word) ? word : kDefaultIcon;
}

std::string NormalizeLogoIconColor(std::string_view text) {
  std::string c = HexColor(text);
  return c.empty() ? kDefaultIconColor : c;
}

std::string NormalizeLogoTextColor(std::string_view text) { return HexColor(text); }

std::string NormalizeLogoIconShape(std::string_view text) {
  return AsciiLower(TrimSpace(text)) == "circle" ? "circle" : "square";
}

void NormalizeAppLogoFields(AppConfig* app) {
  if (app == nullptr) return;
  // Only exactly "image" after trimming is kept; any other value, including "Image", becomes
  // "text".
  app->LogoType = TrimSpace(app->LogoType) == "image" ? "image" : "text";
  app->LogoIcon = NormalizeLogoIcon(app->LogoIcon);
  app->LogoIconColor = NormalizeLogoIconColor(app->LogoIconColor);
  app->LogoTextColor = NormalizeLogoTextColor(app->LogoTextColor);
  app->LogoIconShape = NormalizeLogoIconShape(app->LogoIconShape);
  app->LogoIconSize = Clamp(app->LogoIconSize, 28, 16, 48);
  app->LogoFontSize = Clamp(app->LogoFontSize, 16, 12, 36);
  app->Logo = TrimSpaceCopy(app->Logo);
}

void NormalizeAppLogoFields(SiteSettings* settings) {
  if (settings != nullptr) NormalizeAppLogoFields(&settings->App);
}

const std::vector<SharePlatform>& SharePlatformCatalog() {
  // Built once on first call and never destroyed, so the returned reference stays valid for the
  // rest of the process.
  static const std::vector<SharePlatform>* catalog = new std::vector<SharePlatform>{
      {"link", "general"},      {"qrcode", "general"},    {"email", "general"},
      {"native", "general"},    {"whatsapp", "messaging"}, {"telegram", "messaging"},
      {"facebook", "global"},   {"x", "global"},          {"linkedin", "global"},
      {"pinterest", "global"},  {"reddit", "global"},     {"threads", "global"},
      {"bluesky", "global"},    {"hackernews", "global"}, {"wechat", "chinese"},
      {"qq", "chinese"},        {"qzone", "chinese"},     {"weibo", "chinese"},
      {"tieba", "chinese"},     {"douban", "chinese"},
  };
  return *catalog;
}

void normalizeShareConfig(ShareConfig* share) {
  if (share == nullptr) return;
  // With no platforms the bar is switched on even if it was set false.
  if (share->Platforms.empty()) {
    share->BarEnabled = true;
    share->Platforms = AllPlatformsOn();
    return;
  }
  if (!share->BarEnabled.has_value()) share->BarEnabled = true;
  std::map<std::string, bool> next = AllPlatformsOn();
  // Only catalogue keys are walked, so stored keys outside the catalogue are dropped, and
  // catalogue keys missing from the stored map stay true.
  for (auto& [key, on] : next) {
    auto it = share->Platforms.find(key);
    if (it != share->Platforms.end()) on = it->second;
  }
  share->Platforms = std::move(next);
}

bool IsShareBarEnabled() {
  std::shared_ptr<const Config> cfg = GetConfig();
  if (cfg == nullptr) return true;
  return cfg->Share.BarEnabled.value_or(true);
}

std::map<std::string, bool> GetSharePlatforms() {
  std::shared_ptr<const Config> cfg = GetConfig();
  // With no configuration published, every platform is on.
  if (cfg == nullptr) return AllPlatformsOn();
  // A published configuration never changes: its normalised switches are
  // worked out once per thread and kept beside it (the record held, so that
  // its address names it).
  struct Memo {
    std::shared_ptr<const Config> cfg;
    std::map<std::string, bool> platforms;
  };
  thread_local Memo memo;
  // Holding the shared pointer in the memo keeps that record alive, so its address cannot be
  // reused by a later record; a new address means a newly published record.
  if (memo.cfg.get() != cfg.get()) {
    ShareConfig copy = cfg->Share;
    normalizeShareConfig(&copy);
    memo.platforms = std::move(copy.Platforms);
    memo.cfg = cfg;
  }
  // The cached map is returned by copy, so callers cannot change the memo.
  return memo.platforms;
}

}  // namespace tq
