/*
 * Checks host values taken from request headers and the configuration, and decides whether a
 * state-changing request came from another site. IsPlainHost is the one gate: RequestURLHost and
 * ReadOrigin pass every candidate through it, and ConfiguredSiteBase relies on ReadOrigin. An
 * empty string means "no usable host". Forwarded headers count only when the configuration, read
 * again through GetConfig on each call, sets TrustForwardedHost. IsCrossSiteStateChange compares
 * the Origin or Referer authority with every host the request or the configuration names, after
 * lower-casing both and dropping default ports.
 */
#include "core/request_origin.h"

#include <optional>
#include <vector>

#include "core/config.h"
#include "core/strutil.h"
#include "core/urlutil.h"

namespace tq {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool IsNameChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' ||
         c == '.';
}

// The five-digit cap keeps v below 100000, so the int cannot overflow. "0" and "65536" fail the
// range check, while "08080" passes as 8080.
bool IsPort(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  int v = 0;
  for (char c : p) {
    if (!IsDigit(c)) return false;
    v = v * 10 + (c - '0');
  }
  return v >= 1 && v <= 65535;
}

// A null configuration counts as not trusting forwarded headers.
bool TrustForwarded() {
  std::shared_ptr<const Config> cfg = GetConfig();
  return cfg != nullptr && cfg->App.TrustForwardedHost;
}

// Lower-cased, without the default port of `scheme`.
std::string Authority(std::string_view host, std::string_view scheme) {
  // With host " Example.COM:443 " and scheme "https" this gives "example.com". With scheme "http"
  // it stays "example.com:443", because only the port that is the default for the given scheme is
  // dropped.
  std::string a = AsciiLower(TrimSpace(host));
  if (scheme == "http" && EndsWith(a, ":80")) a.resize(a.size() - 3);
  if (scheme == "https" && EndsWith(a, ":443")) a.resize(a.size() - 4);
  return a;
}

struct OriginParts {
  std::string scheme;
  std::string host;
};

// The scheme and host of an Origin or Referer value; nothing when it is not
// an http(s) URL with a plain host.
std::optional<OriginParts> ReadOrigin(std::string_view value) {
  // Anything ParseAbsoluteURL rejects, any scheme other than http or https (compared without
  // case), and any host that fails IsPlainHost all give nullopt.
  std::optional<URLParts> u = ParseAbsoluteURL(value);
  if (!u) return std::nullopt;
  std::string scheme = AsciiLower(u->scheme);
  if ((scheme != "http" && scheme != "https") || !IsPlainHost(u->host)) return std::nullopt;
  return OriginParts{std::move(scheme), u->host};
}

}  // namespace

bool IsPlainHost(std::string_view host) {
  if (host.empty() || host.size() > 261) return false;
  std::string_view name;
  std::string_view rest;
  // In the bracketed form, close < 3 requires at least two characters between the brackets: "[::]"
  // (close 3) passes and "[:]" fails. The content is only checked by character class; it is not
  // parsed as an address.
  if (host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos || close < 3) return false;
    for (char c : host.substr(1, close - 1)) {
      if (!IsHexDigit(c) && c != ':' && c != '.') return false;
    }
    rest = host.substr(close + 1);
  } else {
    // The name is everything before the first ':' and the rest must be ":port". With "a:1:2" the
    // port text is "1:2", which fails IsPort.
    size_t colon = host.find(':');
    name = host.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : host.substr(colon);
    if (name.empty() || name.size() > 253 || name.front() == '.' || name.front() == '-') {
      return false;
    }
    for (char c : name) {
      if (!IsNameChar(c)) return false;
    }
  }
  // "host:" leaves rest ":" and IsPort("") is false, so a trailing colon is rejected.
  if (rest.empty()) return true;
  return rest.front() == ':' && IsPort(rest.substr(1));
}

// With "a.example, b.example" in X-Forwarded-Host, kFirstItem yields "a.example". kWholeValue
// keeps the comma, so IsPlainHost rejects the value and the Host header is used instead.
std::string RequestURLHost(const Request& req, ForwardedHostForm form) {
  if (TrustForwarded()) {
    std::string fwd(TrimSpace(HeaderValue(req, "X-Forwarded-Host")));
    if (form == ForwardedHostForm::kFirstItem) {
      fwd = std::string(TrimSpace(std::string_view(fwd).substr(0, fwd.find(','))));
    }
    if (IsPlainHost(fwd)) return fwd;
  }
  std::string host(TrimSpace(HeaderValue(req, "Host")));
  return IsPlainHost(host) ? host : "";
}

std::string ConfiguredSiteBase() {
  std::shared_ptr<const Config> cfg = GetConfig();
  if (cfg == nullptr) return "";
  std::optional<OriginParts> o = ReadOrigin(TrimSpace(cfg->Admin.SiteURL));
  if (!o) return "";
  return o->scheme + "://" + o->host;
}

std::string FallbackSiteBase(std::string_view local) {
  std::string base = ConfiguredSiteBase();
  return base.empty() ? std::string(local) : base;
}

bool IsCrossSiteStateChange(const Request& req) {
  const std::string& m = req.method;
  if (m != "POST" && m != "PUT" && m != "PATCH" && m != "DELETE") return false;
  std::string origin(TrimSpace(HeaderValue(req, "Origin")));
  std::string from = origin;
  if (from.empty()) {
    from = std::string(TrimSpace(HeaderValue(req, "Referer")));
    if (from.empty()) return false;
  }
  std::optional<OriginParts> o = ReadOrigin(from);
  if (!o) return true;
  const std::string want = Authority(o->host, o->scheme);

  std::vector<std::string> ours = {HeaderValue(req, "Host")};
  if (TrustForwarded()) {
    for (const std::string& item : Split(HeaderValue(req, "X-Forwarded-Host"), ',')) {
      ours.push_back(item);
    }
  }
  std::shared_ptr<const Config> cfg = GetConfig();
  if (cfg != nullptr) {
    if (std::optional<OriginParts> site = ReadOrigin(TrimSpace(cfg->Admin.SiteURL))) {
      ours.push_back(site->host);
    }
  }
  for (const std::string& host : ours) {
    if (!host.empty() && Authority(host, o->scheme) == want) return false;
  }
  return true;
}

}  // namespace tq
