// Addresses, prefixes and endpoints: parsing, formatting, masking and the
// socket address forms.
#include "internal/wg/conn/addr.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <string_view>

namespace ketctl::wg {
namespace {

// A failed parse is recorded without ending the test, and the unset prefix returned in its place
// lets the caller go on without reading an error result.
IpPrefix P(std::string_view s) {
  auto p = IpPrefix::Parse(s);
  EXPECT_TRUE(p) << s;
  return p.value_or(IpPrefix{});
}

TEST(AddrTest, ParseAndFormat) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  } prefixes[] = {
      {"10.0.0.0/8", "10.0.0.0/8"},     {"10.1.2.3/8", "10.1.2.3/8"}, {"0.0.0.0/0", "0.0.0.0/0"},
      {"::/0", "::/0"},                 {"2001:DB8::/32", "2001:db8::/32"},
      {"10.0.0.0/33", nullptr},         {"::/129", nullptr},          {"10.0.0.0", nullptr},
      {"10.0.0.0/", nullptr},           {"10.0.0.0/-1", nullptr},     {"10.0.0/8", nullptr},
      {"10.0.0.0/08", "10.0.0.0/8"},         {"10.0.0.0/8 ", nullptr},     {"host/8", nullptr},
  };
  for (const auto& c : prefixes) {
    auto p = IpPrefix::Parse(c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(p) << c.in;
    } else {
      // ASSERT rather than EXPECT, because the next line dereferences p; a refusal here ends the
      // whole test.
      ASSERT_TRUE(p) << c.in;
      EXPECT_EQ(p->ToString(), c.out);
    }
  }
  // A /12 keeps the first octet and the top four bits of the second; 1 has none of those set, so
  // it becomes 0.
  EXPECT_EQ(P("10.1.2.3/12").Masked().ToString(), "10.0.0.0/12");
  // Bit 33 is the top bit of the third group, so ffff is cut to 8000 and the trailing 1 is
  // cleared.
  EXPECT_EQ(P("2001:db8:ffff::1/33").Masked().ToString(), "2001:db8:8000::/33");

  // Brackets are required around IPv6 and refused around IPv4. Port 65536 must fail rather than
  // wrap to 0 in the 16-bit field.
  Case endpoints[] = {
      {"1.2.3.4:51820", "1.2.3.4:51820"}, {"[::1]:51820", "[::1]:51820"},
      {"[2001:DB8::1]:0", "[2001:db8::1]:0"}, {"1.2.3.4:65535", "1.2.3.4:65535"},
      {"1.2.3.4:65536", nullptr}, {"1.2.3.4", nullptr}, {"::1:51820", nullptr},
      {"[1.2.3.4]:5", nullptr}, {"[::1]51820", nullptr}, {"example.com:51820", nullptr},
      {"1.2.3.4:", nullptr}, {"1.2.3.4:+5", nullptr}, {"", nullptr},
  };
  for (const auto& c : endpoints) {
    auto e = IpEndpoint::Parse(c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(e) << c.in;
    } else {
      ASSERT_TRUE(e) << c.in;
      EXPECT_EQ(e->ToString(), c.out);
      sockaddr_storage ss;
      const socklen_t len = e->ToSockaddr(ss);
      // The round trip must restore family, address bytes and port, since the defaulted comparison
      // covers them all.
      EXPECT_EQ(IpEndpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len), *e);
    }
  }
  EXPECT_EQ(IpEndpoint::Parse("1.2.3.4").error().message(), "not an ip:port");
}

TEST(AddrTest, V4MappedSockaddrBecomesV4) {
  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  sin6.sin6_port = htons(7);
  // Ten zero bytes, left by the value-initialization above, followed by two 0xff bytes mark an
  // IPv4-mapped address; the last four bytes then hold 192.0.0.1.
  sin6.sin6_addr.s6_addr[10] = 0xff;
  sin6.sin6_addr.s6_addr[11] = 0xff;
  sin6.sin6_addr.s6_addr[12] = 192;
  sin6.sin6_addr.s6_addr[15] = 1;
  auto e = IpEndpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&sin6), sizeof sin6);
  EXPECT_EQ(e.ToString(), "192.0.0.1:7");
}

}  // namespace
}  // namespace ketctl::wg
