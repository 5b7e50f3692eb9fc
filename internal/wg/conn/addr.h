// IP addresses, prefixes and UDP endpoints as plain values: parsing from and
// formatting to the text forms of the configuration interface ("10.0.0.0/8",
// "1.2.3.4:51820", "[::1]:51820"), and conversion to and from sockaddr.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace ketctl::wg {

struct IpAddress {
  uint8_t family = 0;  // 4 or 6; 0 when unset
  std::array<uint8_t, 16> bytes{};  // v4 uses the first 4

  bool is_v4() const { return family == 4; }
  bool is_v6() const { return family == 6; }
  std::size_t size() const { return family == 4 ? 4 : family == 6 ? 16 : 0; }
  std::span<const uint8_t> span() const { return {bytes.data(), size()}; }

  static IpAddress V4(std::span<const uint8_t, 4> b);
  static IpAddress V6(std::span<const uint8_t, 16> b);
  // "1.2.3.4" or "2001:db8::1" (an IPv4-mapped v6 text stays v6).
  static base::Result<IpAddress> Parse(std::string_view text);
  // Dotted quad, or RFC 5952 text for v6.
  std::string ToString() const;

  auto operator<=>(const IpAddress&) const = default;
};

struct IpPrefix {
  IpAddress addr;
  uint8_t cidr = 0;

  // "10.0.0.0/8", "fd00::/64"; host bits may be set in the text and are
  // kept here (Masked() clears them). The prefix length is required.
  static base::Result<IpPrefix> Parse(std::string_view text);
  IpPrefix Masked() const;
  std::string ToString() const;

  auto operator<=>(const IpPrefix&) const = default;
};

struct IpEndpoint {
  IpAddress addr;
  uint16_t port = 0;

  // "1.2.3.4:51820" or "[2001:db8::1]:51820".
  static base::Result<IpEndpoint> Parse(std::string_view text);
  std::string ToString() const;

  // Fills ss and returns its length (0 when addr is unset).
  socklen_t ToSockaddr(sockaddr_storage& ss) const;
  // An endpoint from a received address; v4-mapped v6 addresses become v4.
  static IpEndpoint FromSockaddr(const sockaddr* sa, socklen_t len);

  auto operator<=>(const IpEndpoint&) const = default;
};

}  // namespace ketctl::wg
