/*
 * Checks ParseURL with tables of accepted and rejected texts, covering both those it settles
 * itself and those it passes to libcurl. Accepted texts are compared part by part, rejected ones
 * only by the start of their message.
 */
#include "internal/httpc/url.h"

#include <gtest/gtest.h>

namespace ketctl::httpc {
namespace {

struct Case {
  std::string in;
  std::string scheme, host, port, hostport;
};

TEST(ParseURL, Parts) {
  const Case cases[] = {
      {"https://dns.example/dns-query", "https", "dns.example", "", "dns.example"},
      {"HTTPS://Dns.Example:8443/q", "https", "Dns.Example", "8443", "Dns.Example:8443"},
      {"https://[2001:db8::1]:443/q", "https", "2001:db8::1", "443", "[2001:db8::1]:443"},
      {"https://[::1]/q", "https", "::1", "", "[::1]"},
      {"https://user:pw@1.2.3.4:8443/q?x=1#f", "https", "1.2.3.4", "8443", "1.2.3.4:8443"},
      {"http://h", "http", "h", "", "h"},
      {"tls://resolver.test/x", "tls", "resolver.test", "", "resolver.test"},
      {"file://host/x", "file", "host", "", "host"},
      {"//1.2.3.4/dns-query", "", "1.2.3.4", "", "1.2.3.4"},
      // No authority: parses, without a host.
      {"dns.example/dns-query", "", "", "", ""},
      {"", "", "", "", ""},
      {"https:dns.example", "https", "", "", ""},
      {"https:///path", "https", "", "", ""},
      {"https://user@/path", "https", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const auto got = ParseURL(c.in);
    // A failed ASSERT leaves the whole test, so later rows are not tried; the trace names the row.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->scheme, c.scheme);
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
    EXPECT_EQ(got->hostport, c.hostport);
  }
}

// The doubled slash must survive, and "#frag" must end up in neither path nor query.
TEST(ParseURL, PathAndQuery) {
  const auto got = ParseURL("https://h:1//cpe/getinfo?a=b#frag");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->path, "//cpe/getinfo");
  EXPECT_EQ(got->query, "a=b");
}

TEST(ParseURL, Failures) {
  const std::string bad[] = {
      "https://h:port/x",       // port not numeric
      "https://h:99999/x",      // port out of range
      "https://[::1/x",         // unclosed bracket
      "https://exa mple/x",     // blank in host
      "https://h/\n",           // control character
      ":x",                     // empty scheme
      "1.2.3.4:443/dns-query",  // colon in first segment of a relative path
  };
  for (const std::string& in : bad) {
    SCOPED_TRACE(in);
    const auto got = ParseURL(in);
    ASSERT_FALSE(got.has_value()) << got->host;
    // Checks just the prefix, since some reasons are curl's own wording.
    EXPECT_TRUE(got.error().message().starts_with("parse \"")) << got.error().message();
  }
}

}  // namespace
}  // namespace ketctl::httpc
