// Where the forwarder sends its requests, read from the resolver's URL. The
// one reader of the DoH URL: connect takes the resolver's host from it too.
//
// The URL is parsed here rather than through the HTTP client library: only
// the authority and the request target are needed, and keeping that library
// out of the forwarder keeps a router's resident memory down.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"

namespace ketctl::doh {

struct Endpoint {
  std::string scheme;         // lower-cased
  std::string host;           // without IPv6 brackets; empty when the URL names none
  std::uint16_t port = 0;     // 0 when the URL gives none
  bool ip_literal = false;    // host is an IPv4 or IPv6 address
  std::string target;         // path and query as sent; "/" when the URL has no path

  // The port connections go to: the URL's, else HTTPS's own.
  std::uint16_t ConnectPort() const { return port != 0 ? port : 443; }
};

// Parses "scheme://[userinfo@]host[:port][/path][?query][#fragment]".
// nullopt for anything else: no scheme, no "//", control characters or
// spaces, a malformed host or a port past 65535.
std::optional<Endpoint> ParseEndpoint(std::string_view url);

// The resolver's URL as the provisioning service hands it out: what
// ParseEndpoint reads, with the scheme https and a host. nullopt otherwise.
std::optional<Endpoint> ParseDoHURL(std::string_view url);

// The resolver's URL, read once where it comes in (the login answer, the
// saved session) and handed on as this type: trimmed, https, with a host.
class URL {
 public:
  // Trims text and reads it as ParseDoHURL does. Fails with "doh_url is
  // required" for a blank text and with "invalid doh url" for any other
  // that ParseDoHURL refuses.
  static base::Result<URL> Parse(std::string_view text);

  const std::string& text() const { return text_; }  // trimmed
  const Endpoint& endpoint() const { return endpoint_; }
  const std::string& host() const { return endpoint_.host; }

 private:
  URL(std::string text, Endpoint endpoint) : text_(std::move(text)), endpoint_(std::move(endpoint)) {}
  std::string text_;
  Endpoint endpoint_;
};

}  // namespace ketctl::doh
