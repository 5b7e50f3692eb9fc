#include "internal/httpc/url.h"

#include <curl/curl.h>

#include <memory>

#include <fmt/format.h>

#include "internal/base/text.h"

namespace ketctl::httpc {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};
using CurlString = std::unique_ptr<char, CurlFree>;

base::Error ParseError(std::string_view text, std::string_view reason) {
  return base::Error(fmt::format("parse {}: {}", base::Quote(text), reason));
}

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Splits off a leading "scheme:" by the generic URI syntax. Returns false on
// a text that starts with ":"; *scheme stays empty when there is none.
bool SplitScheme(std::string_view text, std::string_view* scheme, std::string_view* rest) {
  *scheme = {};
  *rest = text;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return true;
      continue;
    }
    if (c == ':') {
      if (i == 0) return false;
      *scheme = text.substr(0, i);
      *rest = text.substr(i + 1);
      return true;
    }
    return true;  // any other character: no scheme
  }
  return true;
}

// curl's reason in the lower-case style of the rest of our errors.
std::string Reason(CURLUcode rc) {
  std::string s = curl_url_strerror(rc);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

std::string GetPart(CURLU* u, CURLUPart part) {
  char* raw = nullptr;
  const CURLUcode rc = curl_url_get(u, part, &raw, 0);
  const CurlString out(raw);
  if (rc != CURLUE_OK || out == nullptr) return {};
  return out.get();
}

// Path and query of a reference without authority (fragment dropped).
void SplitPathQuery(std::string_view rest, URLParts* parts) {
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    parts->query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  parts->path = std::string(rest);
}

}  // namespace

base::Result<URLParts> ParseURL(std::string_view text) {
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return base::Fail(ParseError(text, "invalid control character in URL"));
  }
  std::string_view scheme, rest;
  if (!SplitScheme(text, &scheme, &rest)) return base::Fail(ParseError(text, "missing protocol scheme"));

  URLParts parts;
  parts.scheme = base::ToLowerASCII(scheme);
  if (!base::HasPrefix(rest, "//")) {
    // No authority: a relative path, or an opaque "scheme:..." text.
    if (scheme.empty()) {
      const std::string_view first = rest.substr(0, rest.find_first_of("/?#"));
      if (first.find(':') != std::string_view::npos) {
        return base::Fail(ParseError(text, "first path segment in URL cannot contain colon"));
      }
    }
    SplitPathQuery(rest, &parts);
    return parts;
  }
  const std::string_view after = rest.substr(2);
  std::string_view authority = after.substr(0, after.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  if (authority.empty()) {
    // "https:///path": an empty host is no error of the parser's.
    SplitPathQuery(after.substr(after.find_first_of("/?#") == std::string_view::npos
                                    ? after.size()
                                    : after.find_first_of("/?#")),
                   &parts);
    return parts;
  }

  // curl_url needs a scheme and treats some it knows specially (file:, for
  // one); a neutral one keeps host and port parsing the same for all.
  const std::string probe = "x-ketctl:" + std::string(rest);
  UrlHandle u(curl_url());
  if (!u) return base::Fail(ParseError(text, "out of memory"));
  const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, probe.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return base::Fail(ParseError(text, Reason(rc)));

  std::string host = GetPart(u.get(), CURLUPART_HOST);
  parts.port = GetPart(u.get(), CURLUPART_PORT);
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  if (const std::string zone = GetPart(u.get(), CURLUPART_ZONEID); !zone.empty()) {
    host += "%" + zone;
  }
  parts.host = host;
  parts.hostport = bracketed ? "[" + host + "]" : host;
  if (!parts.port.empty()) parts.hostport += ":" + parts.port;
  parts.path = GetPart(u.get(), CURLUPART_PATH);
  parts.query = GetPart(u.get(), CURLUPART_QUERY);
  return parts;
}

}  // namespace ketctl::httpc
