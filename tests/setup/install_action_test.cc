/*
 * Tests how the install action reads a request: how a site URL is reduced to scheme, host,
 * optional port and path; in what order the site URL is taken from a form field, Origin, Referer,
 * forwarded headers or Host; and how the admin fields are read from JSON, urlencoded and multipart
 * bodies. Make builds the POST that each case feeds to these readers.
 */
#include "setup/install_action.h"

#include <gtest/gtest.h>

namespace tq::setup {
namespace {

// The target may carry a query string while path stays "/api/install", which lets the last case
// check what is read from the query.
Request Make(const std::string& type, const std::string& body, const std::string& target = "/api/install") {
  Request r;
  r.method = "POST";
  r.target = target;
  r.path = "/api/install";
  if (!type.empty()) r.headers.emplace("Content-Type", type);
  r.body = body;
  return r;
}

TEST(NormalizeInstallSiteURL, CanonicalForm) {
  // Credentials, query and fragment are dropped, the scheme is lower-cased but the host keeps its
  // case, repeated trailing slashes collapse to one, and a non-http scheme, a missing scheme,
  // empty input or an empty host all give "".
  const struct { const char* in; const char* want; } kCases[] = {
      {"HTTPS://Docs.Example.com:8443/base/?q=1#f", "https://Docs.Example.com:8443/base/"},
      {" http://example.org ", "http://example.org/"},
      {"http://user:pw@example.org/a//", "http://example.org/a/"},
      {"ftp://example.org/", ""},
      {"example.org", ""},
      {"", ""},
      {"https://", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(NormalizeInstallSiteURL(c.in), c.want) << c.in;
}

// Each header added below overrides the one before: Host alone gives http, forwarded headers count
// only when the third argument is true (the proto is lower-cased and the first listed host is
// trimmed), Referer keeps only its origin, Origin beats Referer, and a non-empty field beats all
// of them and keeps its path.
TEST(ResolveInstallSiteURL, FieldOriginRefererThenHost) {
  Request r = Make("", "");
  r.headers.emplace("Host", "127.0.0.1:7766");
  EXPECT_EQ(ResolveInstallSiteURL(r, "", false), "http://127.0.0.1:7766/");
  r.headers.emplace("X-Forwarded-Proto", "HTTPS");
  r.headers.emplace("X-Forwarded-Host", " docs.example.com , other.example.com");
  EXPECT_EQ(ResolveInstallSiteURL(r, "", false), "http://127.0.0.1:7766/");
  EXPECT_EQ(ResolveInstallSiteURL(r, "", true), "https://docs.example.com/");
  r.headers.emplace("Referer", "https://ref.example.com/install?step=3");
  EXPECT_EQ(ResolveInstallSiteURL(r, "", true), "https://ref.example.com/");
  r.headers.emplace("Origin", "https://origin.example.com");
  EXPECT_EQ(ResolveInstallSiteURL(r, "", true), "https://origin.example.com/");
  EXPECT_EQ(ResolveInstallSiteURL(r, "https://field.example.com/docs/", true),
            "https://field.example.com/docs/");
}

// In JSON admin_username wins over username and every field but the password is trimmed.
TEST(ReadInstallAdminFields, JSONAndFormPrecedence) {
  InstallAdminFields j = readInstallAdminFields(Make(
      "application/json; charset=utf-8",
      R"({"admin_username":" root ","username":"other","password":" p w ","email":" a@b.c ","site_name":" Docs "})"));
  EXPECT_EQ(j.username, "root");
  EXPECT_EQ(j.password, " p w ");  // never trimmed
  EXPECT_EQ(j.email, "a@b.c");
  EXPECT_EQ(j.site_name, "Docs");

  // In a urlencoded form the precedence is reversed: plain username wins over admin_username.
  InstallAdminFields f = readInstallAdminFields(Make(
      "application/x-www-form-urlencoded", "username=first&admin_username=second&admin_password=secret1&email=x%40y"));
  EXPECT_EQ(f.username, "first");
  EXPECT_EQ(f.password, "secret1");
  EXPECT_EQ(f.email, "");  // the form has no plain "email" field

  // A multipart form: every part by its name, files included.
  InstallAdminFields m = readInstallAdminFields(Make(
      "multipart/form-data; boundary=----tq",
      "------tq\r\nContent-Disposition: form-data; name=\"admin_username\"\r\n\r\n 管理员 \r\n"
      "------tq\r\nContent-Disposition: form-data; name=\"admin_password\"\r\n\r\np%41ss;\"\r\n"
      "------tq\r\nContent-Disposition: form-data; name=\"site_name\"; filename=\"n.txt\"\r\n\r\nDocs\r\n"
      "------tq--\r\n"));
  // The multipart username is trimmed, while the password keeps "%41" undecoded and its quote, and
  // site_name is read from a part that carries a filename.
  EXPECT_EQ(m.username, "管理员");
  EXPECT_EQ(m.password, "p%41ss;\"");
  EXPECT_EQ(m.site_name, "Docs");

  // A broken JSON body falls back to the form; a password in the query is ignored.
  InstallAdminFields q = readInstallAdminFields(
      Make("application/json", "{broken", "/api/install?username=qu&password=inquery"));
  EXPECT_EQ(q.username, "qu");
  EXPECT_EQ(q.password, "");
}

}  // namespace
}  // namespace tq::setup
