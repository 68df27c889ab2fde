/*
 * Validates, hashes and checks administrator passwords with bcrypt through libxcrypt's reentrant
 * calls. Each call gives crypt_rn its own crypt_data, so concurrent checks share no state.
 * HashPassword runs the policy before hashing. CheckPasswordHash recomputes with the stored hash
 * as the setting and compares the results in constant time. loginAdmin and ChangeAdminPassword
 * wrap these in the database lookups, and loginAdmin spends a check on a placeholder hash when the
 * name is unknown.
 */
#include "admin/password.h"

#include <crypt.h>

#include <memory>
#include <unordered_set>

#include "admin/admin_store.h"
#include "admin/internal/crypto.h"
#include "core/strutil.h"
#include "core/utf8.h"

namespace tq::admin {
namespace {

const std::unordered_set<std::string>& WeakPasswordSet() {
  // Allocated once and never freed, so the set stays usable regardless of static destruction
  // order.
  static const std::unordered_set<std::string>* set = new std::unordered_set<std::string>{
      "123456",   "1234567",  "12345678", "123456789", "1234567890", "password", "password1",
      "passw0rd", "qwerty",   "qwerty123", "abc123",   "abcdef",     "11111111", "000000",
      "666666",   "888888",   "88888888", "admin",     "admin123",   "admin888", "root",
      "root123",  "letmein",  "welcome",  "iloveyou",  "monkey",     "dragon",   "master",
      "login",    "tolvanic", "quenlyx",  "morvex",    "dovrentix",
  };
  return *set;
}

size_t CountRunes(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    utf8::Decoded d = utf8::DecodeRune(s);
    // A size of 0 is treated as 1 so the loop always advances.
    s.remove_prefix(d.size == 0 ? 1 : d.size);
    ++n;
  }
  return n;
}

// crypt_rn of `phrase` with `setting`; "" on any failure.
std::string Crypt(const std::string& phrase, const std::string& setting) {
  // crypt_data is large, so it goes on the heap rather than the stack.
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  // libxcrypt can report failure with null or with an output starting with '*'; both become "".
  if (out == nullptr || out[0] == '*') return "";
  return out;
}

// A hash that matches no password a person types; checked against when the
// name is unknown, so that the answer takes as long as for a known name.
const std::string& DummyHash() {
  static const std::string* h = [] {
    Result<std::string> salt = SecureRandomBytes(16);
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    std::string hash;
    if (salt.ok() && crypt_gensalt_rn("$2b$", kBcryptCost, salt->data(),
                                      static_cast<int>(salt->size()), setting,
                                      sizeof setting) != nullptr) {
      hash = Crypt("\x01 no password \x01", setting);
    }
    return new std::string(std::move(hash));
  }();
  return *h;
}

}  // namespace

bool IsWeakPassword(std::string_view password) {
  return WeakPasswordSet().count(AsciiLower(TrimSpace(password))) > 0;
}

Status ValidatePassword(std::string_view password) {
  // Code points are counted before bytes: six three-byte characters are 6 code points and 18
  // bytes, passing both limits.
  if (CountRunes(password) < 6) return InvalidArgument("密码至少 6 位");
  // 72 bytes is bcrypt's input limit; bytes past it would not affect the hash.
  if (password.size() > 72) return InvalidArgument("密码过长（不超过 72 字节）");
  if (IsWeakPassword(password)) return InvalidArgument("密码过于简单，请换一个更安全的密码");
  return Status::OK();
}

Result<std::string> HashPassword(std::string_view password) {
  Status policy = ValidatePassword(password);
  if (!policy.ok()) return policy;
  // A NUL would end the C string handed to crypt, so only the prefix would be hashed.
  if (password.find('\0') != std::string_view::npos) {
    return InvalidArgument("password holds a NUL character");
  }
  Result<std::string> salt = SecureRandomBytes(16);
  if (!salt.ok()) return salt.status().Wrap("hash password");
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", kBcryptCost, salt->data(), static_cast<int>(salt->size()), setting,
                       sizeof setting) == nullptr) {
    return Error("hash password: crypt_gensalt failed");
  }
  std::string hash = Crypt(std::string(password), setting);
  if (hash.empty()) return Error("hash password: crypt failed");
  return hash;
}

bool CheckPasswordHash(std::string_view hash, std::string_view password) {
  if (hash.empty() || password.find('\0') != std::string_view::npos) return false;
  const std::string stored(hash);
  // Only "$2" bcrypt hashes are accepted; a stored hash of any other scheme never matches.
  if (!StartsWith(stored, "$2")) return false;
  std::string computed = Crypt(std::string(password), stored);
  if (computed.empty()) return false;
  return ConstantTimeEquals(computed, stored);
}

Result<int64_t> loginAdmin(Database* db, std::string_view username, std::string_view password) {
  Result<std::optional<AdminAccount>> row = FindAdminByUsername(db, username);
  if (!row.ok()) return row.status();
  if (!row->has_value()) {
    (void)CheckPasswordHash(DummyHash(), password);
    return Status(Code::kPermissionDenied, kAuthErrorText);
  }
  if (!CheckPasswordHash((*row)->PasswordHash, password)) {
    return Status(Code::kPermissionDenied, kAuthErrorText);
  }
  return (*row)->ID;
}

Status ChangeAdminPassword(Database* db, int64_t id, std::string_view old_password,
                           std::string_view new_password, int64_t now) {
  Result<std::optional<std::string>> stored = FindAdminPasswordHash(db, id);
  // A lookup failure, a missing row and a wrong password all give the same refusal, and the new
  // password is validated only after the old one matches.
  if (!stored.ok() || !stored->has_value() || !CheckPasswordHash(**stored, old_password)) {
    return Status(Code::kPermissionDenied, "old password incorrect");
  }
  Result<std::string> hash = HashPassword(new_password);
  if (!hash.ok()) return hash.status();
  return UpdateAdminPasswordHash(db, id, *hash, now);
}

bool IsAuthError(const Status& s) {
  // Matching the message as well as the code separates refused credentials from other permission
  // errors.
  return s.code() == Code::kPermissionDenied && s.message() == kAuthErrorText;
}

}  // namespace tq::admin
