// The DoH resolver's IPv4 addresses, looked up once by connect so that the
// split-routing rules can keep the resolver's traffic on the WAN side.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/doh/endpoint.h"

namespace ketctl::runner {

// The IPv4 addresses (dotted decimal, in the resolver's order, duplicates
// kept) of the host of dohURL. Fails with the resolver's error
// ("lookup HOST: no such host", ...) when resolution fails, and with
// "no IPv4 for DoH host \"HOST\"" (the host quoted by base::Quote) when only
// IPv6 addresses come back. Blocks for as long as the system's resolver takes.
base::Result<std::vector<std::string>> ResolveDoHHostIPs(const doh::URL& dohURL);

}  // namespace ketctl::runner
