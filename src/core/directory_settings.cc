// Per-directory override files under "./cache/directories".
#include "core/directory_settings.h"

#include <errno.h>
#include <stdio.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "core/fsutil.h"
#include "core/json.h"
#include "core/strutil.h"
#include "core/utf8.h"

namespace tq {
namespace {

constexpr size_t kMaxSlugRunes = 128;

// Serialises override saves and deletes, so that two of them never publish
// from the same old record and lose each other's change.
std::mutex& OverrideMutex() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

// Characters no section name holds: controls (C0, DEL and C1), "/" and "\".
bool IsForbiddenSlugRune(char32_t r) {
  return r < 0x20 || r == 0x7F || (r >= 0x80 && r <= 0x9F) || r == '/' || r == '\\';
}

// Bytes a settings file name carries as "%XX": those that older file names
// never held (so that every older name is its own encoding), "%" itself, and
// whatever could lead out of the folder.
bool IsEncodedNameByte(unsigned char c) {
  if (c < 0x20 || c == 0x7F) return true;
  switch (c) {
    case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
    case '%':
      return true;
    default:
      return false;
  }
}

// The file name stem of a slug: the slug with IsEncodedNameByte bytes and a
// leading "." as "%XX" (upper-case hexadecimal).
std::string EncodeConfigName(std::string_view slug) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(slug.size());
  for (size_t i = 0; i < slug.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(slug[i]);
    if (IsEncodedNameByte(c) || (i == 0 && c == '.')) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The slug whose encoding is `stem`, or nothing when `stem` is no encoding.
std::optional<std::string> DecodeConfigName(std::string_view stem) {
  std::string out;
  for (size_t i = 0; i < stem.size(); ++i) {
    if (stem[i] != '%') {
      out.push_back(stem[i]);
      continue;
    }
    if (i + 2 >= stem.size()) return std::nullopt;
    const int hi = HexDigit(stem[i + 1]);
    const int lo = HexDigit(stem[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  if (EncodeConfigName(out) != stem) return std::nullopt;
  return out;
}

// The name an older release gave the file of `slug`, when it differs from
// today's: only slugs holding "%" had one (the other older names are their
// own encoding).
std::optional<std::string> LegacyConfigPath(std::string_view slug) {
  const std::string t = TrimSpaceCopy(slug);
  if (t.find('%') == std::string::npos) return std::nullopt;
  for (unsigned char c : t) {
    if (c != '%' && IsEncodedNameByte(c)) return std::nullopt;
  }
  if (!t.empty() && t[0] == '.') return std::nullopt;
  // A name that is today's encoding of another slug belongs to that slug.
  if (DecodeConfigName(t).has_value()) return std::nullopt;
  return std::string(kDirectoryConfigDir) + "/" + t + ".json";
}

// Decodes a NavDirectory from JSON text; nothing when it is not an object of
// the record.
std::optional<NavDirectory> DecodeNavDirectory(std::string_view text) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    text.remove_prefix(3);
  }
  Result<Json> doc = ParseJSON(text);
  if (!doc.ok() || !doc->is_object()) return std::nullopt;
  NavDirectory d;
  JsonReader r(&*doc, "");
  FromJSON(r, &d);
  if (!r.status().ok()) return std::nullopt;
  return d;
}

}  // namespace

bool isSafeDirectorySlug(std::string_view slug) {
  std::string_view s = TrimSpace(slug);
  if (s.empty() || s == "." || s == "..") return false;
  if (s.find("..") != std::string_view::npos) return false;
  size_t runes = 0;
  for (size_t i = 0; i < s.size();) {
    utf8::Decoded d = utf8::DecodeRune(s.substr(i));
    if (d.invalid) return false;
    if (IsForbiddenSlugRune(d.rune)) return false;
    i += d.size;
    if (++runes > kMaxSlugRunes) return false;
  }
  return true;
}

std::string DirectoryConfigPath(std::string_view slug) {
  return std::string(kDirectoryConfigDir) + "/" + EncodeConfigName(TrimSpaceCopy(slug)) + ".json";
}

std::string NormalizeDirectoryIconColor(std::string_view text) {
  std::string s = TrimSpaceCopy(text);
  if (s.empty()) return "";
  if (s[0] != '#') s.insert(s.begin(), '#');
  const size_t digits = s.size() - 1;
  if (digits != 3 && digits != 6) return "";
  std::string out = "#";
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return "";
    out.push_back(c);
    if (digits == 3) out.push_back(c);
  }
  return AsciiLower(out);
}

std::optional<NavDirectory> LoadDirectoryConfigFile(std::string_view slug) {
  if (!isSafeDirectorySlug(slug)) return std::nullopt;
  Result<std::string> text = ReadFile(DirectoryConfigPath(slug));
  if (!text.ok()) {
    std::optional<std::string> legacy = LegacyConfigPath(slug);
    if (!legacy.has_value()) return std::nullopt;
    text = ReadFile(*legacy);
    if (!text.ok()) return std::nullopt;
  }
  return DecodeNavDirectory(*text);
}

Status SaveDirectoryConfigFile(std::string_view slug, const NavDirectory& dir) {
  if (!isSafeDirectorySlug(slug)) return InvalidArgument("invalid directory slug");
  Status s = MakeDirs(kDirectoryConfigDir, 0755);
  if (!s.ok()) return s;
  std::string text = EncodeJSONIndent(ToJSON(dir), "    ") + "\n";
  s = WriteFileAtomic(DirectoryConfigPath(slug), text, 0644);
  if (!s.ok()) return s;
  // The file of an older name would only shadow this one once it is gone.
  if (std::optional<std::string> legacy = LegacyConfigPath(slug)) (void)::remove(legacy->c_str());
  return Status::OK();
}

Status DeleteDirectoryConfigFile(std::string_view slug) {
  if (!isSafeDirectorySlug(slug)) return InvalidArgument("invalid directory slug");
  std::vector<std::string> paths = {DirectoryConfigPath(slug)};
  if (std::optional<std::string> legacy = LegacyConfigPath(slug)) paths.push_back(*legacy);
  for (const std::string& path : paths) {
    if (::remove(path.c_str()) != 0 && errno != ENOENT) return ErrnoStatus("remove", path, errno);
  }
  return Status::OK();
}

DirectoryMap LoadAllDirectoryConfigFiles() {
  DirectoryMap out;
  DirectoryMap legacy;  // files of older names, by the slug they stand for
  std::error_code ec;
  std::filesystem::directory_iterator it(kDirectoryConfigDir, ec);
  if (ec) return out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (it->is_directory(type_ec)) continue;
    const std::string name = it->path().filename().string();
    if (name.size() <= 5 || AsciiLower(name.substr(name.size() - 5)) != ".json") continue;
    const std::string stem = name.substr(0, name.size() - 5);
    Result<std::string> text = ReadFile(it->path().string());
    if (!text.ok()) continue;
    std::optional<NavDirectory> d = DecodeNavDirectory(*text);
    if (!d.has_value()) continue;
    // Today's names decode to their slug; a name with a "%" that is no
    // encoding was written by an older release under the slug as it stands.
    if (std::optional<std::string> slug = DecodeConfigName(stem); slug.has_value()) {
      if (isSafeDirectorySlug(*slug) && TrimSpaceCopy(*slug) == *slug) out[*slug] = std::move(*d);
      continue;
    }
    const std::string literal = TrimSpaceCopy(stem);
    if (isSafeDirectorySlug(literal) && LegacyConfigPath(literal).has_value()) {
      legacy.emplace(literal, std::move(*d));
    }
  }
  for (auto& [slug, d] : legacy) out.emplace(slug, std::move(d));
  return out;
}

Status SaveAllDirectoryConfigFiles(const DirectoryMap* dirs) {
  if (dirs == nullptr) return Status::OK();
  for (const auto& [key, dir] : *dirs) {
    const std::string slug = TrimSpaceCopy(key);
    if (!isSafeDirectorySlug(slug)) continue;
    Status s = SaveDirectoryConfigFile(slug, dir);
    if (!s.ok()) return s;
  }
  return Status::OK();
}

DirectoryMap readLegacyDocbaseDocConfig(std::string_view root) {
  DirectoryMap out;
  const std::string r = TrimSpaceCopy(root);
  if (r.empty()) return out;
  Result<std::string> text = ReadFile(r + "/doc_config.json");
  if (!text.ok()) return out;
  Result<Json> doc = ParseJSON(*text);
  if (!doc.ok() || !doc->is_object()) return out;
  NavConfig nav;
  JsonReader reader(&*doc, "");
  FromJSON(reader, &nav);
  if (!reader.status().ok()) return out;
  return std::move(nav.Directories);
}

Status EnsureDirectoryConfigs(Config* cfg, DirectoryMap* inline_dirs) {
  Status s = MakeDirs(kDirectoryConfigDir, 0755);
  if (!s.ok()) return s;
  DirectoryMap files = LoadAllDirectoryConfigFiles();
  if (!files.empty()) {
    inline_dirs->clear();
    cfg->Nav.Directories = std::move(files);
    return Status::OK();
  }
  DirectoryMap import = *inline_dirs;
  if (import.empty()) import = readLegacyDocbaseDocConfig(cfg->Document.Root);
  if (import.empty()) return Status::OK();
  s = SaveAllDirectoryConfigFiles(&import);
  if (!s.ok()) return s;
  inline_dirs->clear();
  cfg->Nav.Directories = std::move(import);
  return Status::OK();
}

void SyncNavDirectoriesFromCache(Config* cfg) {
  if (cfg != nullptr) cfg->Nav.Directories = LoadAllDirectoryConfigFiles();
}

Status SaveDirectoryOverride(std::string_view slug, const NavDirectory& dir) {
  std::lock_guard<std::mutex> lock(OverrideMutex());
  Status s = SaveDirectoryConfigFile(slug, dir);
  if (!s.ok()) return s;
  std::shared_ptr<const Config> cur = GetConfig();
  if (cur == nullptr) return Status::OK();
  auto next = std::make_shared<Config>(CloneConfig(*cur));
  next->Nav.Directories[TrimSpaceCopy(slug)] = dir;
  PublishConfig(std::move(next));
  return Status::OK();
}

Status DeleteDirectoryOverride(std::string_view slug) {
  std::lock_guard<std::mutex> lock(OverrideMutex());
  Status s = DeleteDirectoryConfigFile(slug);
  if (!s.ok()) return s;
  std::shared_ptr<const Config> cur = GetConfig();
  if (cur == nullptr) return Status::OK();
  auto next = std::make_shared<Config>(CloneConfig(*cur));
  next->Nav.Directories.erase(TrimSpaceCopy(slug));
  PublishConfig(std::move(next));
  return Status::OK();
}

}  // namespace tq
