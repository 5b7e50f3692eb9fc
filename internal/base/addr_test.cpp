/*
 * Tests the address parsers, their text counterparts, the socket address conversions and
 * LookupHost. Most cases go there and back: text is parsed, printed again and compared with the
 * expected spelling. The lookups use a numeric address or the wildcard, so they do not depend on a
 * name server.
 */
#include "internal/base/addr.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

namespace ketctl::base {
namespace {

TEST(Addr, IPv4Text) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"192.0.2.1", true},  {"0.0.0.0", true},   {"255.255.255.255", true}, {"10.0.0.10", true},
      {"256.0.0.1", false}, {"01.2.3.4", false}, {"1.2.3", false},          {"1.2.3.4.5", false},
      {"1.2.3.4 ", false},  {"1..2.3", false},   {"", false},               {"::1", false},
      {"0x7f.0.0.1", false}, {"1.2.3.4/8", false},
  };
  for (const auto& c : cases) {
    const auto b = ParseIPv4(c.text);
    ASSERT_EQ(b.has_value(), c.ok) << c.text;
    // With leading zeros refused, an IPv4 address has a single accepted spelling, so the printed
    // text must equal the input.
    if (b) {
      EXPECT_EQ(IPv4Text(*b), c.text);
    }
  }
}

TEST(Addr, IPv6Text) {
  // The nine-group text is 44 characters long, short enough for the parser's buffer, so inet_pton
  // itself has to refuse it.
  struct Case {
    const char* text;
    const char* back;  // nullptr: refused
  } cases[] = {
      {"2001:db8::1", "2001:db8::1"},
      {"2001:0DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"::ffff:192.0.2.7", "::ffff:192.0.2.7"},
      {"::", "::"},
      {"fe80::1%eth0", nullptr},
      {"fd00::/64", nullptr},
      {"192.0.2.1", nullptr},
      {"[::1]", nullptr},
      {"", nullptr},
      {"0000:0000:0000:0000:0000:0000:0000:0000:0000", nullptr},
  };
  for (const auto& c : cases) {
    const auto b = ParseIPv6(c.text);
    ASSERT_EQ(b.has_value(), c.back != nullptr) << c.text;
    if (b) {
      EXPECT_EQ(IPv6Text(*b), c.back);
    }
  }
}

TEST(Addr, SockaddrRoundTrip) {
  struct Case {
    const char* ip;
    std::uint16_t port;
    const char* text;
  } cases[] = {
      {"127.0.0.1", 15353, "127.0.0.1:15353"},
      {"::1", 53, "[::1]:53"},
      {"2001:db8::53", 443, "[2001:db8::53]:443"},
  };
  for (const auto& c : cases) {
    const auto ss = SockaddrOf(c.ip, c.port);
    ASSERT_TRUE(ss) << c.ip;
    const auto* sa = reinterpret_cast<const sockaddr*>(&*ss);
    EXPECT_EQ(SockaddrText(sa, SockaddrLen(*ss)), c.text);
    // One byte less than the family's structure must give empty text rather than a read beyond the
    // stated length.
    EXPECT_EQ(SockaddrText(sa, SockaddrLen(*ss) - 1), "") << "short length";
  }
  // SockaddrOf makes no lookup: a host name is refused, and so is an address that already carries
  // a port.
  EXPECT_FALSE(SockaddrOf("doh.example", 443));
  EXPECT_FALSE(SockaddrOf("1.2.3.4:5", 443));
}

TEST(Addr, LookupHostLiteralsAndWildcard) {
  auto v4 = LookupHost("192.0.2.1", "443", SOCK_STREAM, AI_NUMERICSERV);
  ASSERT_TRUE(v4) << v4.error().message();
  // Fixing the socket type matters here, since getaddrinfo may otherwise list the same address
  // once for each type.
  ASSERT_EQ(v4->size(), 1u);
  EXPECT_EQ(SockaddrText(reinterpret_cast<const sockaddr*>(&v4->front()), SockaddrLen(v4->front())),
            "192.0.2.1:443");
  auto wildcard = LookupHost("", "0", SOCK_DGRAM, AI_PASSIVE | AI_NUMERICSERV);
  ASSERT_TRUE(wildcard) << wildcard.error().message();
  // How many wildcard entries come back depends on the address families of the machine, so no
  // count is expected.
  EXPECT_FALSE(wildcard->empty());
  // A service that is not a number, with AI_NUMERICSERV: the resolver's own text.
  auto bad = LookupHost("192.0.2.1", "https", SOCK_STREAM, AI_NUMERICSERV);
  ASSERT_FALSE(bad);
  // Only the prefix is compared, because the rest is the C library's wording.
  EXPECT_TRUE(bad.error().message().starts_with("lookup 192.0.2.1: ")) << bad.error().message();
}

}  // namespace
}  // namespace ketctl::base
