// URL parsing over libcurl's URL API, with the reading rules the rest of the
// system relies on: any scheme is accepted and lower-cased, a text without a
// scheme is a relative reference (it parses, but has no host unless it starts
// with "//"), and "scheme:opaque" texts parse without a host. Only texts with
// an authority are handed to curl_url, which checks host and port.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace ketctl::httpc {

struct URLParts {
  std::string scheme;    // lower-cased; empty for a relative reference
  std::string host;      // without port and without IPv6 brackets; may be empty
  std::string port;      // digits as written; empty when none was given
  std::string hostport;  // host[:port] with IPv6 literals in brackets
  std::string path;      // as written, without query and fragment
  std::string query;     // without the "?"
};

// Parses text as is (no trimming). Errors read `parse "TEXT": reason`.
base::Result<URLParts> ParseURL(std::string_view text);

}  // namespace ketctl::httpc
