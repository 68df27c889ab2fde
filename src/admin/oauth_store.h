// The administrator identities of the OAuth2 provider (`admin_oauth_identities`):
// linking an identity to a signed-in administrator, resolving a sign-in to an
// administrator (linked identities, then the allow lists), the link state of
// an administrator, unlinking and the last-login stamp. SQL with
// placeholders on the handle given (null: no database); subjects compare
// byte for byte on both engines. Safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/database.h"
#include "core/json.h"
#include "core/status.h"

namespace tq::admin {

// What is kept of the provider's userinfo answer, each claim as text.
struct adminOAuthClaims {
  std::string Sub;                // sub
  std::string PreferredUsername;  // preferred_username, else username
  std::string Email;              // email
  bool EmailVerified = false;     // email_verified is true (or the text "true")
};

// The e-mail a decision may use: the claim lower-cased and trimmed when the
// provider marked it verified, else "".
std::string VerifiedEmail(const adminOAuthClaims& claims);

// Links the identity to the administrator `admin_id` (provider =
// ProviderOrDefault). Returns "" on success (also when already linked to
// that administrator), else "oauth_failed", "oauth_subject_taken" or
// "oauth_already_linked".
std::string adminOAuthBindForAdmin(Database* db, const OAuth2Config& o, int64_t admin_id,
                                   const adminOAuthClaims& claims);

struct adminOAuthLogin {
  int64_t AdminID = 0;
  std::string Username;
  std::string Code;  // "" on success
};

// A linked identity signs in as its administrator. Otherwise the allow
// lists decide (the subject on admin_allow_subjects, or a verified e-mail
// allowed); a mapped user name names the administrator, else the only one;
// the identity is then linked. Codes: "oauth_failed", "oauth_not_allowed",
// "oauth_ambiguous_admin", "oauth_subject_taken".
adminOAuthLogin adminOAuthResolveLogin(Database* db, const OAuth2Config& o,
                                       const adminOAuthClaims& claims);

// Inserts the identity unless it exists: "" when it exists for this
// administrator or was inserted; "oauth_subject_taken"; "oauth_failed".
std::string adminOAuthInsertIdentity(Database* db, std::string_view provider,
                                     std::string_view subject, int64_t admin_id,
                                     std::string_view email);

// {"ready","provider","linked","email_snapshot"} of the administrator.
Json adminOAuthStatusForAdmin(Database* db, const Config* cfg, int64_t admin_id);
bool adminOAuthHasLink(Database* db, int64_t admin_id, std::string_view provider);
// Identity rows of the provider whose administrator exists. Failure: "db nil".
Result<int64_t> countBoundEnabledAdmins(Database* db, std::string_view provider);
// Deletes every identity of the administrator and provider.
Status adminOAuthDeleteLinks(Database* db, int64_t admin_id, std::string_view provider);
// admins.updated_at = now for the id (nothing without a handle or for id < 1).
Status touchAdminLastLogin(Database* db, int64_t admin_id);

}  // namespace tq::admin
