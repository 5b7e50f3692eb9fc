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

}  // namespace ketctl::doh
