/*
 * Reads the resolver's URL by hand, from left to right: scheme, authority, then path and query.
 * ParseEndpoint does the splitting and accepts other schemes and an empty host; ParseDoHURL
 * narrows that to https with a host. URL::Parse trims the text first and turns a refusal into one
 * of two messages.
 */
#include "internal/doh/endpoint.h"

#include "internal/base/addr.h"
#include "internal/base/text.h"

namespace ketctl::doh {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Letters, digits and the unreserved and sub-delimiter characters a
// registered name may hold.
bool IsNameChar(char c) {
  if (IsAlpha(c) || IsDigit(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<Endpoint> ParseEndpoint(std::string_view url) {
  for (const char c : url) {
    // Compared as unsigned: where char is signed, a byte from 0x80 up would be negative and pass
    // for a control character. Refusing CR and LF here also keeps them out of the target, which
    // HTTP1::Send copies into the request line.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return std::nullopt;
  }
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !IsAlpha(url[0])) return std::nullopt;
  Endpoint ep;
  for (const char c : url.substr(0, colon)) {
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    ep.scheme.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // npos needs its own branch, as substr(npos) would throw.
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }

  std::string_view port;
  // An IPv6 address has colons of its own, so the port is looked for only after the closing
  // bracket.
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    ep.host = std::string(authority.substr(1, close - 1));
    if (!base::ParseIPv6(ep.host)) return std::nullopt;
    ep.ip_literal = true;
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    const auto pc = authority.find(':');
    const std::string_view host = authority.substr(0, pc);
    if (pc != std::string_view::npos) port = authority.substr(pc + 1);
    for (const char c : host) {
      if (!IsNameChar(c)) return std::nullopt;
    }
    ep.host = std::string(host);
    ep.ip_literal = base::ParseIPv4(ep.host).has_value();
  }
  unsigned long value = 0;
  for (const char c : port) {
    if (!IsDigit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    // Checked after each digit, so value never exceeds 65535 * 10 + 9 and cannot overflow however
    // long the port is. An empty port skips the loop and stays 0.
    if (value > 65535) return std::nullopt;
  }
  ep.port = static_cast<std::uint16_t>(value);

  // The fragment is cut before the test for an empty path, so "#frag" alone still gives the target
  // "/".
  if (const auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  // Built by push_back and append: g++ 12 at -O3 warns falsely (-Wrestrict)
  // on "/" + std::string.
  if (tail.empty() || tail.front() == '?') ep.target.push_back('/');
  ep.target.append(tail);
  return ep;
}

std::optional<Endpoint> ParseDoHURL(std::string_view url) {
  auto ep = ParseEndpoint(url);
  if (!ep || ep->scheme != "https" || ep->host.empty()) return std::nullopt;
  return ep;
}

base::Result<URL> URL::Parse(std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return base::Fail("doh_url is required");
  auto ep = ParseDoHURL(trimmed);
  if (!ep) return base::Fail("invalid doh url");
  return URL(std::string(trimmed), std::move(*ep));
}

}  // namespace ketctl::doh
