#include "internal/base/addr.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "internal/base/text.h"

namespace ketctl::base {
namespace {

// unique_ptr does not call its deleter for a null pointer, so a lookup that produced no list frees
// nothing.
struct AddrInfoDeleter {
  void operator()(addrinfo* ai) const { ::freeaddrinfo(ai); }
};

Error LookupError(const std::string& host, int rc, int saved_errno) {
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
      return Error::FromErrno(fmt::format("lookup {}: {}", host, ErrnoText(saved_errno)), saved_errno);
    // Our own texts (glibc's, lower case), not gai_strerror's, which words
    // them differently on musl.
    case EAI_FAIL:
      reason = "non-recoverable failure in name resolution";
      break;
    case EAI_MEMORY:
      reason = "memory allocation failure";
      break;
    case EAI_FAMILY:
      reason = "ai_family not supported";
      break;
    case EAI_SERVICE:
      reason = "servname not supported for ai_socktype";
      break;
    default:
      reason = fmt::format("getaddrinfo error {}", rc);
      break;
  }
  return Error(fmt::format("lookup {}: {}", host, reason));
}

}  // namespace

std::optional<IPv4Bytes> ParseIPv4(std::string_view text) {
  IPv4Bytes out{};
  std::size_t i = 0;
  for (std::size_t part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i == text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
    const std::size_t start = i;
    unsigned value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      // Testing after each digit keeps value at 255 or less before the next multiplication, so a
      // long run of digits cannot overflow it.
      if (value > 255) return std::nullopt;
      ++i;
    }
    const std::size_t len = i - start;
    // Refuses an empty part, as in "1..2.3", and a leading zero, as in "01"; a lone "0" has length
    // 1 and passes.
    if (len == 0 || (len > 1 && text[start] == '0')) return std::nullopt;
    out[part] = static_cast<std::uint8_t>(value);
  }
  // Four parts were read, but text may remain: "1.2.3.4.5" stops here with ".5" left over.
  if (i != text.size()) return std::nullopt;
  return out;
}

std::optional<IPv6Bytes> ParseIPv6(std::string_view text) {
  // inet_pton wants a terminated string; the longest valid text is 45 bytes.
  char buf[INET6_ADDRSTRLEN];
  if (text.size() >= sizeof buf) return std::nullopt;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  IPv6Bytes out{};
  if (::inet_pton(AF_INET6, buf, out.data()) != 1) return std::nullopt;
  return out;
}

std::string IPv4Text(std::span<const std::uint8_t, 4> b) {
  return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

std::string IPv6Text(std::span<const std::uint8_t, 16> b) {
  char buf[INET6_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET6, b.data(), buf, sizeof buf);
  return buf;
}

std::string SockaddrText(const sockaddr* sa, socklen_t len) {
  if (sa == nullptr) return {};
  // The length is checked before the copy, which would otherwise read past the end of a shorter
  // address.
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in;
    std::memcpy(&in, sa, sizeof in);
    IPv4Bytes b;
    std::memcpy(b.data(), &in.sin_addr, 4);
    return fmt::format("{}:{}", IPv4Text(b), ntohs(in.sin_port));
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6;
    std::memcpy(&in6, sa, sizeof in6);
    IPv6Bytes b;
    std::memcpy(b.data(), &in6.sin6_addr, 16);
    // The brackets keep the colons of the address apart from the one before the port. A scope id
    // is not shown.
    return fmt::format("[{}]:{}", IPv6Text(b), ntohs(in6.sin6_port));
  }
  return {};
}

std::optional<sockaddr_storage> SockaddrOf(std::string_view ip, std::uint16_t port) {
  sockaddr_storage s{};
  if (const auto v4 = ParseIPv4(ip)) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    std::memcpy(&in.sin_addr, v4->data(), 4);
    std::memcpy(&s, &in, sizeof in);
  } else if (const auto v6 = ParseIPv6(ip)) {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    std::memcpy(&in6.sin6_addr, v6->data(), 16);
    std::memcpy(&s, &in6, sizeof in6);
  } else {
    return std::nullopt;
  }
  return s;
}

socklen_t SockaddrLen(const sockaddr_storage& s) {
  return s.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

Result<std::vector<sockaddr_storage>> LookupHost(const std::string& host, const std::string& service,
                                                 int socktype, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  hints.ai_flags = flags;
  addrinfo* raw = nullptr;
  errno = 0;
  // A null host asks for the wildcard or loopback address, while an empty string would be taken as
  // a name. With host and service both empty, getaddrinfo fails with EAI_NONAME.
  const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(),
                               service.empty() ? nullptr : service.c_str(), &hints, &raw);
  // Saved at once, because later calls may overwrite errno. It was cleared before the lookup so
  // that no older value can be reported.
  const int saved_errno = errno;
  // Takes ownership before rc is tested, so the list is freed on every return path.
  std::unique_ptr<addrinfo, AddrInfoDeleter> list(raw);
  if (rc != 0) return Fail(LookupError(host, rc, saved_errno));
  std::vector<sockaddr_storage> out;
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    sockaddr_storage s{};
    std::memcpy(&s, ai->ai_addr, std::min<std::size_t>(ai->ai_addrlen, sizeof s));
    out.push_back(s);
  }
  // A successful result therefore holds at least one address, and callers may use front() without
  // a check.
  if (out.empty()) return Fail(LookupError(host, EAI_NONAME, 0));
  return out;
}

}  // namespace ketctl::base
