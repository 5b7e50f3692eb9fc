// IP addresses as text and as socket addresses, and host name lookups: the
// one set of these helpers every module uses.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace ketctl::base {

using IPv4Bytes = std::array<std::uint8_t, 4>;
using IPv6Bytes = std::array<std::uint8_t, 16>;

// A dotted quad: four decimal parts of 0 to 255 without leading zeros
// ("192.0.2.1"). nullopt for anything else.
std::optional<IPv4Bytes> ParseIPv4(std::string_view text);
// The IPv6 colon notation, with an optional dotted IPv4 tail
// ("2001:db8::1", "::ffff:192.0.2.1"); a zone ("%eth0") or a prefix length
// is refused. nullopt for anything else.
std::optional<IPv6Bytes> ParseIPv6(std::string_view text);

// "192.0.2.1"; the RFC 5952 text of an IPv6 address ("2001:db8::1").
std::string IPv4Text(std::span<const std::uint8_t, 4> bytes);
std::string IPv6Text(std::span<const std::uint8_t, 16> bytes);

// "127.0.0.1:15353" or "[::1]:53"; empty for another family or a length
// too short for the family's address.
std::string SockaddrText(const sockaddr* sa, socklen_t len);

// The socket address of ip (IPv4 or IPv6 text, as the parsers above read
// it) with port; nullopt when ip is neither.
std::optional<sockaddr_storage> SockaddrOf(std::string_view ip, std::uint16_t port);
// The length of the address held: that of sockaddr_in6 for AF_INET6, else
// that of sockaddr_in.
socklen_t SockaddrLen(const sockaddr_storage& s);

// The addresses of host from the system's resolver (getaddrinfo), in its
// order, with port set from service (digits or empty for none). An empty
// host is the wildcard address when flags has AI_PASSIVE. socktype is
// SOCK_STREAM or SOCK_DGRAM: one entry per address. Errors read
// "lookup HOST: no such host", "lookup HOST: temporary failure in name
// resolution", the system error's text, or the resolver's own, lower-cased.
Result<std::vector<sockaddr_storage>> LookupHost(const std::string& host, const std::string& service,
                                                 int socktype, int flags = 0);

}  // namespace ketctl::base
