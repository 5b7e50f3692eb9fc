#include "internal/runner/resolve.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/doh/endpoint.h"

namespace ketctl::runner {
namespace {

struct AddrInfoDeleter {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};

// getaddrinfo's failure in the "lookup NAME: reason" form resolver errors
// take everywhere else.
base::Error LookupError(const std::string& host, int rc, int saved_errno) {
  std::string reason;
  switch (rc) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
      reason = "no such host";
      break;
    case EAI_AGAIN:
      reason = "temporary failure in name resolution";
      break;
    case EAI_SYSTEM:
      return base::Error::FromErrno(fmt::format("lookup {}: {}", host, base::ErrnoText(saved_errno)),
                                    saved_errno);
    default:
      reason = base::ToLowerASCII(gai_strerror(rc));
      break;
  }
  return base::Error(fmt::format("lookup {}: {}", host, reason));
}

std::string Dotted(const unsigned char* b) {
  return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

}  // namespace

base::Result<std::vector<std::string>> ResolveDoHHostIPs(std::string_view dohURL) {
  const auto url = doh::ParseDoHURL(base::TrimSpace(dohURL));
  if (!url) return base::Fail("invalid doh url");
  const std::string& host = url->host;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not per socket type
  addrinfo* raw = nullptr;
  errno = 0;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &raw);
  const int saved_errno = errno;
  std::unique_ptr<addrinfo, AddrInfoDeleter> list(raw);
  if (rc != 0) return base::Fail(LookupError(host, rc, saved_errno));

  std::vector<std::string> ips;
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in sin;
      std::memcpy(&sin, ai->ai_addr, sizeof sin);
      ips.push_back(Dotted(reinterpret_cast<const unsigned char*>(&sin.sin_addr)));
    } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
      sockaddr_in6 sin6;
      std::memcpy(&sin6, ai->ai_addr, sizeof sin6);
      if (IN6_IS_ADDR_V4MAPPED(&sin6.sin6_addr)) ips.push_back(Dotted(sin6.sin6_addr.s6_addr + 12));
    }
  }
  if (ips.empty()) return base::Fail(fmt::format("no IPv4 for DoH host {}", base::Quote(host)));
  return ips;
}

}  // namespace ketctl::runner
