/*
 * Converts IP addresses, prefixes and endpoints between text, plain values and socket addresses.
 * The prefix and endpoint parsers split off the length or port and leave the rest to
 * IpAddress::Parse, which picks the IPv4 or IPv6 parser; their ToString methods build on the
 * address text in the same way. The family field, 4 or 6, decides how many of the address bytes
 * count, and any other value means there is no address. Bad text yields an error result, while an
 * unusable socket address yields a default IpEndpoint.
 */
#include "internal/wg/conn/addr.h"

#include <fmt/format.h>

#include <charconv>
#include <cstring>

#include "internal/base/addr.h"
#include "internal/base/text.h"

namespace ketctl::wg {
namespace {

// Accepts digits only, so no sign or space. Five characters give at most 99999, which cannot
// overflow; leading zeros are allowed within that length. The value may already be in out when the
// range check fails, so callers must go by the result.
bool ParseDecimal(std::string_view s, unsigned max, unsigned& out) {
  if (s.empty() || s.size() > 5) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && out <= max;
}

}  // namespace

IpAddress IpAddress::V4(std::span<const uint8_t, 4> b) {
  IpAddress a;
  a.family = 4;
  std::memcpy(a.bytes.data(), b.data(), 4);
  return a;
}

IpAddress IpAddress::V6(std::span<const uint8_t, 16> b) {
  IpAddress a;
  a.family = 6;
  std::memcpy(a.bytes.data(), b.data(), 16);
  return a;
}

// A colon alone decides the family, so text holding one is never tried as IPv4.
base::Result<IpAddress> IpAddress::Parse(std::string_view text) {
  if (text.find(':') == std::string_view::npos) {
    if (const auto v4 = base::ParseIPv4(text)) return V4(*v4);
  } else if (const auto v6 = base::ParseIPv6(text)) {
    return V6(*v6);
  }
  return base::Fail(fmt::format("ParseAddr({}): unable to parse IP", base::Quote(text)));
}

std::string IpAddress::ToString() const {
  if (family == 4) return base::IPv4Text(std::span<const uint8_t, 4>(bytes.data(), 4));
  if (family == 6) return base::IPv6Text(bytes);
  return "invalid IP";
}

base::Result<IpPrefix> IpPrefix::Parse(std::string_view text) {
  const auto slash = text.find('/');
  const std::string head = fmt::format("netip.ParsePrefix({}): ", base::Quote(text));
  if (slash == std::string_view::npos) return base::Fail(head + "no '/'");
  auto addr = IpAddress::Parse(text.substr(0, slash));
  if (!addr) return base::Fail(head + addr.error().message());
  const std::string_view len = text.substr(slash + 1);
  unsigned bits = 0;
  bool digits = !len.empty() && len.size() <= 3;
  for (char c : len) digits = digits && c >= '0' && c <= '9';
  if (!digits) return base::Fail(head + fmt::format("bad bits after slash: {}", base::Quote(len)));
  // The result needs no check: at most three digits have been verified, so the value is 999 or
  // less.
  std::from_chars(len.data(), len.data() + len.size(), bits);
  if (bits > (addr->is_v4() ? 32u : 128u)) return base::Fail(head + "prefix length out of range");
  return IpPrefix{*addr, static_cast<uint8_t>(bits)};
}

IpPrefix IpPrefix::Masked() const {
  IpPrefix p = *this;
  const std::size_t n = addr.size();
  for (std::size_t i = 0; i < n; ++i) {
    // The number of prefix bits that remain for byte i. With cidr 20, byte 2 has 20 - 16 = 4, so
    // its mask is 0xf0 and 130 becomes 128; byte 3 has -4 and becomes 0.
    const int keep = static_cast<int>(cidr) - static_cast<int>(i * 8);
    if (keep >= 8) continue;
    p.addr.bytes[i] &= keep <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - keep));
  }
  return p;
}

std::string IpPrefix::ToString() const { return fmt::format("{}/{}", addr.ToString(), cidr); }

base::Result<IpEndpoint> IpEndpoint::Parse(std::string_view text) {
  const std::string quoted = base::Quote(text);
  std::string_view host, port;
  bool bracketed = false;
  if (!text.empty() && text[0] == '[') {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return base::Fail("not an ip:port");
    // For "[::1]:80" the bracket is at index 4, so the host is the 3 characters after the first
    // and the port starts at index 6.
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    bracketed = true;
  } else {
    // The last colon is used so that a bare IPv6 address still splits into host and port and gets
    // the clearer message about brackets below.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return base::Fail("not an ip:port");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  unsigned p = 0;
  if (!ParseDecimal(port, 65535, p)) {
    return base::Fail(fmt::format("invalid port {} parsing {}", base::Quote(port), quoted));
  }
  auto addr = IpAddress::Parse(host);
  if (!addr) return base::Fail(addr.error());
  if (addr->is_v6() && !bracketed) {
    return base::Fail(fmt::format("invalid ip:port {}, IPv6 addresses must be surrounded by square brackets", quoted));
  }
  if (addr->is_v4() && bracketed) {
    return base::Fail(fmt::format("invalid ip:port {}, square brackets can only be used with IPv6 addresses", quoted));
  }
  return IpEndpoint{*addr, static_cast<uint16_t>(p)};
}

std::string IpEndpoint::ToString() const {
  // The brackets keep the port apart from the address and are what Parse demands for IPv6.
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.ToString(), port);
  return fmt::format("{}:{}", addr.ToString(), port);
}

// Returns the length to pass along with ss, or 0 when there is no address. Clearing ss first
// leaves the IPv6 flow label and scope at zero.
socklen_t IpEndpoint::ToSockaddr(sockaddr_storage& ss) const {
  std::memset(&ss, 0, sizeof ss);
  if (addr.is_v4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    std::memcpy(&sin->sin_addr, addr.bytes.data(), 4);
    return sizeof(sockaddr_in);
  }
  if (addr.is_v6()) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    std::memcpy(&sin6->sin6_addr, addr.bytes.data(), 16);
    return sizeof(sockaddr_in6);
  }
  return 0;
}

IpEndpoint IpEndpoint::FromSockaddr(const sockaddr* sa, socklen_t len) {
  IpEndpoint ep;
  if (sa == nullptr) return ep;
  // The length is checked before anything beyond the family is read, and the copy into a local
  // avoids relying on the alignment of sa.
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in sin;
    std::memcpy(&sin, sa, sizeof sin);
    ep.addr.family = 4;
    std::memcpy(ep.addr.bytes.data(), &sin.sin_addr, 4);
    ep.port = ntohs(sin.sin_port);
  } else if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, sa, sizeof sin6);
    ep.port = ntohs(sin6.sin6_port);
    // An IPv6 socket reports IPv4 peers in mapped form. Keeping only the last four bytes makes
    // such a peer equal in form to one seen on an IPv4 socket.
    if (IN6_IS_ADDR_V4MAPPED(&sin6.sin6_addr)) {
      ep.addr.family = 4;
      std::memcpy(ep.addr.bytes.data(), sin6.sin6_addr.s6_addr + 12, 4);
    } else {
      ep.addr.family = 6;
      std::memcpy(ep.addr.bytes.data(), sin6.sin6_addr.s6_addr, 16);
    }
  }
  return ep;
}

}  // namespace ketctl::wg
