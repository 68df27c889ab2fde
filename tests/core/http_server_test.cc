/*
 * Tests parts of the HTTP server front. They cover per-route body size caps, the outer route
 * table's split between quick and full requests, and the check on percent escapes in request
 * targets. They also cover AnswerHead, which writes a response's status line and headers and
 * decides whether the connection closes. Each test walks a table of inputs and expected results
 * one row at a time.
 */
#include "core/http_server.h"

#include <gtest/gtest.h>

#include "core/body_caps.h"
#include "core/http_front.h"
#include "core/internal/http_connection.h"

namespace tq {
namespace {

// An empty method matches every method. Paths are compared after collapsing repeated slashes, dot
// segments and a trailing slash. An entry ending in / also covers the bare directory (/upload) and
// everything below it, while an entry without one matches only itself. The longest match wins, so
// /upload/small gets 10, not 1000.
TEST(BodyCapTable, LongestMatchByMethodAndNormalPath) {
  BodyCapTable t;
  t.Add({"", "/api/admin/login", 100, nullptr});
  t.Add({"POST", "/upload/", 1000, nullptr});
  t.Add({"POST", "/upload/small", 10, nullptr});
  const struct {
    const char* method;
    const char* path;
    uint64_t want;  // 0: none
  } kCases[] = {
      {"POST", "/api/admin/login", 100}, {"PUT", "/api/admin//login/", 100},
      {"POST", "/api/admin/login/x", 0}, {"POST", "/upload/a/b", 1000},
      {"POST", "/upload", 1000},         {"GET", "/upload/a", 0},
      {"POST", "/upload/small", 10},     {"POST", "/upload/./small", 10},
  };
  for (const auto& c : kCases) {
    const BodyCap* cap = t.Find(c.method, c.path);
    EXPECT_EQ(cap == nullptr ? 0 : cap->max_bytes, c.want) << c.method << " " << c.path;
  }
}

// With default options, paths under /static, /cache and /data, and a path with .., are quick.
// Pages, search, admin and template paths are not.
TEST(RouteTable, QuickRequestsAreRefusalsRedirectsAndStaticFiles) {
  RouteTable t = BuildOuterRouteTable({});
  const struct {
    const char* path;
    bool quick;
  } kCases[] = {
      {"/static/css/site.css", true}, {"/cache/logo/logo.png", true}, {"/data", true},
      {"/data/x.db", true},           {"/cache/site_settings.json", true}, {"/static", true},
      {"/a/../b", true},              {"/", false},                  {"/guide/intro.md", false},
      {"/api/search", false},         {"/admin", false},             {"/template/default/", false},
  };
  for (const auto& c : kCases) {
    Request r;
    r.path = c.path;
    r.target = c.path;
    EXPECT_EQ(t.IsQuick(r), c.quick) << c.path;
  }
}

// In the path, a % must be followed by two hex digits, but the query is not checked. A decoded NUL
// in the path is refused. For /a%00b the test sets path itself with an explicit length, since a
// literal would end at the NUL.
TEST(RequestPathAcceptable, RefusesBadEscapesAndNUL) {
  const struct {
    const char* target;
    bool ok;
  } kCases[] = {{"/a%20b", true}, {"/a%zz", false}, {"/%", false}, {"/a%2", false},
                {"/a?q=%zz", true}, {"/a%00b", false}};
  for (const auto& c : kCases) {
    Request r;
    r.target = c.target;
    std::string raw(c.target);
    r.path = raw.substr(0, raw.find('?'));
    if (raw == "/a%00b") r.path = std::string("/a\0b", 4);
    EXPECT_EQ(RequestPathAcceptable(r), c.ok) << c.target;
  }
}

// AnswerHead sets Content-Length from the real body, here 5, and drops the Content-Length and
// Transfer-Encoding the handler set. CR and LF in a value each become a space, so a value cannot
// start a new header line. A Date header is added.
TEST(AnswerHead, ListenerOwnsFramingHeaders) {
  Response res;
  res.status = 404;
  SetBody(res, "gone\n", "text/plain");
  SetHeader(res, "Content-Length", "999");
  SetHeader(res, "Transfer-Encoding", "chunked");
  SetHeader(res, "X-Note", "a\r\nSet-Cookie: evil=1");
  bool close = false;
  std::string head = http_internal::AnswerHead(res, &close);
  EXPECT_EQ(head.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("Content-Length: 5\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("999"), std::string::npos) << head;
  EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
  EXPECT_NE(head.find("X-Note: a  Set-Cookie: evil=1\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nDate: "), std::string::npos) << head;
  EXPECT_FALSE(close);

  // A 304 has its body emptied and gets no Content-Length. The handler's Connection: close is kept
  // and reported through the close flag.
  Response nm;
  nm.status = 304;
  nm.body = "dropped";
  SetHeader(nm, "Connection", "close");
  head = http_internal::AnswerHead(nm, &close);
  EXPECT_TRUE(close);
  EXPECT_TRUE(nm.body.empty());
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
  EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos) << head;

  // A Response left at its defaults goes out as 200 with Content-Length 0.
  Response unset;
  close = false;
  head = http_internal::AnswerHead(unset, &close);
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("Content-Length: 0\r\n"), std::string::npos) << head;
}

}  // namespace
}  // namespace tq
