/*
 * Keeps links between provider identities and administrators in the prefixed
 * admin_oauth_identities table, looked up by provider and subject. Both binding from a signed-in
 * session and linking during sign-in read the current owner of the subject before inserting, so a
 * subject owned by another administrator is reported rather than duplicated. Sign-in resolution
 * first follows an existing link joined to the admins table, then falls back to the allow lists
 * and links the administrator it settles on. Bind, resolve and status take the provider name from
 * ProviderOrDefault.
 */
#include "admin/oauth_store.h"

#include <algorithm>
#include <ctime>
#include <optional>

#include "admin/admin_store.h"
#include "admin/oauth_settings.h"
#include "core/strutil.h"
#include "core/utf8.h"

namespace tq::admin {
namespace {

constexpr size_t kMaxEmailSnapshot = 191;  // code points of the column

std::string Table(Database* db) { return db->Prefix() + "admin_oauth_identities"; }
std::string Admins(Database* db) { return db->Prefix() + "admins"; }

// The subject test: byte for byte on both engines (MySQL's column collation
// would fold case).
std::string SubjectEq(Database* db, const char* column = "subject") {
  // The column parameter lets the joined login query qualify the column as i.subject.
  return db->Engine() == DBEngine::kMySQL ? "BINARY " + std::string(column) + " = ?"
                                          : std::string(column) + " = ?";
}

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// The e-mail as stored: lower-cased, trimmed and cut to the column's size.
std::string Snapshot(std::string_view email) {
  std::string e = AsciiLower(TrimSpace(email));
  size_t at = 0, n = 0;
  // Counts code points, not bytes: a 200-character address of two-byte characters keeps 191
  // characters, 382 bytes. Taking the max with 1 steps over an undecodable byte as one character
  // so the loop always advances. The min in the resize guards a last step that claimed more bytes
  // than remain.
  while (at < e.size() && n < kMaxEmailSnapshot) {
    at += std::max<size_t>(1, utf8::DecodeRune(std::string_view(e).substr(at)).size);
    ++n;
  }
  e.resize(std::min(at, e.size()));
  return e;
}

// The admin id of the identity (provider, subject); nothing when none.
Result<std::optional<int64_t>> IdentityOwner(Database* db, std::string_view provider,
                                             std::string_view subject) {
  Result<std::optional<DBRow>> row = db->GetRowPrepared(
      "SELECT admin_id FROM " + Table(db) + " WHERE provider = ? AND " + SubjectEq(db),
      {provider, subject});
  if (!row.ok()) return row.status();
  // No row is a success holding an empty optional, kept apart from a query failure, which callers
  // turn into "oauth_failed".
  if (!row->has_value()) return std::optional<int64_t>();
  return std::optional<int64_t>(ToInt64(**row, "admin_id"));
}

Result<std::optional<DBRow>> LinkOfAdmin(Database* db, int64_t admin_id, std::string_view provider) {
  return db->GetRowPrepared(
      "SELECT id, email_snapshot FROM " + Table(db) + " WHERE admin_id = ? AND provider = ?",
      {admin_id, provider});
}

Status InsertRow(Database* db, std::string_view provider, std::string_view subject,
                 int64_t admin_id, std::string_view email) {
  // One timestamp serves both columns, so a new link has created_at equal to updated_at.
  const int64_t now = Now();
  Result<int64_t> id = db->InsertPrepared(
      "INSERT INTO " + Table(db) +
          " (provider, subject, admin_id, email_snapshot, created_at, updated_at)"
          " VALUES (?, ?, ?, ?, ?, ?)",
      {provider, subject, admin_id, Snapshot(email), now, now});
  return id.ok() ? Status::OK() : id.status();
}

}  // namespace

std::string VerifiedEmail(const adminOAuthClaims& claims) {
  return claims.EmailVerified ? AsciiLower(TrimSpace(claims.Email)) : std::string();
}

std::string adminOAuthBindForAdmin(Database* db, const OAuth2Config& o, int64_t admin_id,
                                   const adminOAuthClaims& claims) {
  if (db == nullptr || admin_id < 1 || claims.Sub.empty()) return "oauth_failed";
  const std::string provider = ProviderOrDefault(o);
  Result<std::optional<int64_t>> owner = IdentityOwner(db, provider, claims.Sub);
  if (!owner.ok()) return "oauth_failed";
  // Binding a subject again to the same administrator succeeds without a second row; ownership by
  // anyone else is refused before any other check.
  if (owner->has_value()) return **owner == admin_id ? "" : "oauth_subject_taken";
  Result<std::optional<DBRow>> mine = LinkOfAdmin(db, admin_id, provider);
  if (!mine.ok()) return "oauth_failed";
  // One link per administrator and provider here: a second subject for the same administrator is
  // refused instead of replacing the first.
  if (mine->has_value()) return "oauth_already_linked";
  // Only a verified e-mail reaches the snapshot; an unverified claim stores an empty one.
  return InsertRow(db, provider, claims.Sub, admin_id, VerifiedEmail(claims)).ok() ? ""
                                                                                   : "oauth_failed";
}

std::string adminOAuthInsertIdentity(Database* db, std::string_view provider,
                                     std::string_view subject, int64_t admin_id,
                                     std::string_view email) {
  if (db == nullptr) return "oauth_failed";
  Result<std::optional<int64_t>> owner = IdentityOwner(db, provider, subject);
  if (!owner.ok()) return "oauth_failed";
  if (owner->has_value()) return **owner == admin_id ? "" : "oauth_subject_taken";
  return InsertRow(db, provider, subject, admin_id, email).ok() ? "" : "oauth_failed";
}

adminOAuthLogin adminOAuthResolveLogin(Database* db, const OAuth2Config& o,
                                       const adminOAuthClaims& claims) {
  adminOAuthLogin out;
  if (db == nullptr || claims.Sub.empty()) {
    out.Code = "oauth_failed";
    return out;
  }
  const std::string provider = ProviderOrDefault(o);
  // A link whose administrator row is missing gives no row from this join, so resolution continues
  // to the allow lists.
  Result<std::optional<DBRow>> linked = db->GetRowPrepared(
      "SELECT a.id AS id, a.username AS username FROM " + Table(db) + " i JOIN " + Admins(db) +
          " a ON a.id = i.admin_id WHERE i.provider = ? AND " + SubjectEq(db, "i.subject"),
      {provider, claims.Sub});
  if (!linked.ok()) {
    out.Code = "oauth_failed";
    return out;
  }
  if (linked->has_value()) {
    out.AdminID = ToInt64(**linked, "id");
    out.Username = ToString(**linked, "username");
    return out;
  }

  const std::string email = VerifiedEmail(claims);
  // Either list suffices. A subject on admin_allow_subjects admits even an unverified e-mail, for
  // which EmailAllowed gets "" and returns false.
  if (!SubjectAllowed(o, claims.Sub) && !EmailAllowed(o, email)) {
    out.Code = "oauth_not_allowed";
    return out;
  }
  // out is filled only when the insert succeeds, so any returned code leaves AdminID 0 and
  // Username empty.
  auto link_to = [&](int64_t id, std::string name) {
    out.Code = adminOAuthInsertIdentity(db, provider, claims.Sub, id, email);
    if (out.Code.empty()) {
      out.AdminID = id;
      out.Username = std::move(name);
    }
    return out;
  };
  const std::string mapped = MapUsername(o, email);
  if (!mapped.empty()) {
    Result<std::optional<AdminAccount>> admin = FindAdminByUsername(db, mapped);
    // A map entry naming a user that does not exist counts as not allowed; it does not fall back
    // to the single administrator.
    if (!admin.ok() || !admin->has_value()) {
      out.Code = "oauth_not_allowed";
      return out;
    }
    return link_to((*admin)->ID, (*admin)->Username);
  }
  Result<std::vector<DBRow>> all =
      db->GetAllPrepared("SELECT id, username FROM " + Admins(db) + " ORDER BY id ASC LIMIT 2");
  if (!all.ok()) {
    out.Code = "oauth_failed";
    return out;
  }
  if (all->size() > 1) {
    out.Code = "oauth_ambiguous_admin";
    return out;
  }
  if (all->empty()) {
    out.Code = "oauth_not_allowed";
    return out;
  }
  return link_to(ToInt64((*all)[0], "id"), ToString((*all)[0], "username"));
}

Json adminOAuthStatusForAdmin(Database* db, const Config* cfg, int64_t admin_id) {
  std::optional<OAuth2Config> ready = cfg != nullptr ? OAuth2Ready(*cfg) : std::nullopt;
  Json j{{"ready", ready.has_value()}, {"provider", ""}, {"linked", false}, {"email_snapshot", ""}};
  // Until the provider is known the reply keeps provider "" and linked false; a failed link lookup
  // below also leaves linked false.
  if (!ready || admin_id <= 0) return j;
  const std::string provider = ProviderOrDefault(*ready);
  j["provider"] = provider;
  if (db == nullptr) return j;
  Result<std::optional<DBRow>> row = LinkOfAdmin(db, admin_id, provider);
  if (row.ok() && row->has_value()) {
    j["linked"] = true;
    j["email_snapshot"] = ToString(**row, "email_snapshot");
  }
  return j;
}

bool adminOAuthHasLink(Database* db, int64_t admin_id, std::string_view provider) {
  if (db == nullptr || admin_id < 1) return false;
  Result<std::optional<DBRow>> row = LinkOfAdmin(db, admin_id, provider);
  return row.ok() && row->has_value();
}

Result<int64_t> countBoundEnabledAdmins(Database* db, std::string_view provider) {
  if (db == nullptr) return Error("db nil");
  // The join leaves out identity rows whose administrator no longer exists.
  Result<DBValue> n = db->GetOnePrepared("SELECT COUNT(*) FROM " + Table(db) + " i JOIN " +
                                             Admins(db) + " a ON a.id = i.admin_id WHERE i.provider = ?",
                                         {provider});
  if (!n.ok()) return n.status();
  return ToInt64(*n);
}

Status adminOAuthDeleteLinks(Database* db, int64_t admin_id, std::string_view provider) {
  if (db == nullptr) return Error("db nil");
  Result<int64_t> n = db->DeletePrepared(
      "DELETE FROM " + Table(db) + " WHERE admin_id = ? AND provider = ?", {admin_id, provider});
  return n.ok() ? Status::OK() : n.status();
}

Status touchAdminLastLogin(Database* db, int64_t admin_id) {
  // Without a handle or with an id below 1 this succeeds without touching the table.
  if (db == nullptr || admin_id < 1) return Status::OK();
  Result<int64_t> n = db->UpdatePrepared(
      "UPDATE " + Admins(db) + " SET updated_at = ? WHERE id = ?", {Now(), admin_id});
  return n.ok() ? Status::OK() : n.status();
}

}  // namespace tq::admin
