/*
 * Turns the result of one host lookup into IPv4 text, and makes a list without a usable address an
 * error, so a successful result holds at least one entry.
 */
#include "internal/runner/resolve.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include <fmt/format.h>

#include "internal/base/addr.h"
#include "internal/base/text.h"

namespace ketctl::runner {

base::Result<std::vector<std::string>> ResolveDoHHostIPs(const doh::URL& dohURL) {
  const std::string& host = dohURL.host();

  // One entry per address, not per socket type.
  auto addrs = base::LookupHost(host, "", SOCK_STREAM);
  if (!addrs) return base::Fail(addrs.error());

  std::vector<std::string> ips;
  for (const sockaddr_storage& ss : *addrs) {
    base::IPv4Bytes v4;
    if (ss.ss_family == AF_INET) {
      sockaddr_in sin;
      std::memcpy(&sin, &ss, sizeof sin);
      std::memcpy(v4.data(), &sin.sin_addr, 4);
    } else if (ss.ss_family == AF_INET6) {
      sockaddr_in6 sin6;
      std::memcpy(&sin6, &ss, sizeof sin6);
      if (!IN6_IS_ADDR_V4MAPPED(&sin6.sin6_addr)) continue;
      std::memcpy(v4.data(), sin6.sin6_addr.s6_addr + 12, 4);
    } else {
      continue;
    }
    ips.push_back(base::IPv4Text(v4));
  }
  if (ips.empty()) return base::Fail(fmt::format("no IPv4 for DoH host {}", base::Quote(host)));
  return ips;
}

}  // namespace ketctl::runner
