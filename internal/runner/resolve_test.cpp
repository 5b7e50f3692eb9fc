/*
 * Checks ResolveDoHHostIPs on URLs whose host is already an address. Each URL goes through
 * doh::URL::Parse first, so the cases also show that surrounding blanks, user info, port and
 * scheme case do not affect the address.
 */
#include "internal/runner/resolve.h"

#include <gtest/gtest.h>

namespace ketctl::runner {
namespace {

// Only literals here: they never reach a name server.
TEST(ResolveDoHHostIPs, Literals) {
  struct Case {
    std::string url;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"https://192.0.2.1/dns-query", {"192.0.2.1"}},
      {" \thttps://192.0.2.1:8443/dns-query\n", {"192.0.2.1"}},
      {"https://user:pw@192.0.2.2:443/q", {"192.0.2.2"}},
      {"HTTPS://192.0.2.5:/q", {"192.0.2.5"}},
      {"https://[::ffff:192.0.2.7]/q", {"192.0.2.7"}},  // IPv4-mapped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto url = doh::URL::Parse(c.url);
    ASSERT_TRUE(url.has_value()) << url.error().message();
    const auto got = ResolveDoHHostIPs(*url);
    // ASSERT ends the test here, before a failed result is dereferenced below.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// These hosts are valid addresses, so the lookup itself succeeds and the error comes from the
// empty IPv4 list. The expected text names the host without its URL brackets.
TEST(ResolveDoHHostIPs, Refused) {
  struct Case {
    std::string url, err;
  };
  const Case cases[] = {
      {"https://[2001:db8::1]:443/dns-query", "no IPv4 for DoH host \"2001:db8::1\""},
      {"https://[::1]/q", "no IPv4 for DoH host \"::1\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto got = ResolveDoHHostIPs(*doh::URL::Parse(c.url));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.err);
  }
}

}  // namespace
}  // namespace ketctl::runner
