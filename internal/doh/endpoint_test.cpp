/*
 * Tables of URLs for the three entry points, from the loosest to the strictest: ParseEndpoint's
 * parts and refusals, ParseDoHURL's demand for https and a host, and URL::Parse with its trimmed
 * text and exact messages. Some URLs come up again because the answer differs: the one without a
 * host is accepted by ParseEndpoint and refused by the other two.
 */
#include "internal/doh/endpoint.h"

#include <gtest/gtest.h>

namespace ketctl::doh {
namespace {

TEST(ParseEndpoint, Parts) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
    int port;
    bool ip;
    const char* target;
  } cases[] = {
      {"https://doh.example/dns-query", "https", "doh.example", 0, false, "/dns-query"},
      {"HTTPS://doh.example:8443/q?a=1#frag", "https", "doh.example", 8443, false, "/q?a=1"},
      {"https://doh.example", "https", "doh.example", 0, false, "/"},
      {"https://doh.example?x", "https", "doh.example", 0, false, "/?x"},
      {"https://doh.example:/p", "https", "doh.example", 0, false, "/p"},
      {"https://u:p@192.0.2.1:443/p", "https", "192.0.2.1", 443, true, "/p"},
      {"https://[2001:db8::1]:65535/", "https", "2001:db8::1", 65535, true, "/"},
      {"https:///dns-query", "https", "", 0, false, "/dns-query"},
      {"https://999.1.1.1/", "https", "999.1.1.1", 0, false, "/"},  // a name, then
  };
  for (const auto& c : cases) {
    const auto ep = ParseEndpoint(c.url);
    // ASSERT, because the lines below dereference ep; it ends the whole test at the first URL that
    // does not parse.
    ASSERT_TRUE(ep) << c.url;
    EXPECT_EQ(ep->scheme, c.scheme) << c.url;
    EXPECT_EQ(ep->host, c.host) << c.url;
    EXPECT_EQ(ep->port, c.port) << c.url;
    EXPECT_EQ(ep->ip_literal, c.ip) << c.url;
    EXPECT_EQ(ep->target, c.target) << c.url;
  }
}

TEST(ParseEndpoint, Refused) {
  // Each entry breaks one rule at its edge: a scheme that starts with a digit, a port one past
  // 65535, text after the closing bracket that is not a port, a quote in the host, a space or
  // control character in the path or at the end.
  for (const char* url : {
           "", "doh.example/dns-query", "//doh.example/", "1https://doh.example/",
           "https:doh.example", "https://doh.example:65536/", "https://doh.example:44x/",
           "https://[2001:db8::1/", "https://[not-v6]/", "https://[::1]x/",
           "https://doh example/", "https://doh.example/a b", "https://doh.example/\x7f",
           "https://doh/example\n", "https://do\"h/",
       }) {
    EXPECT_FALSE(ParseEndpoint(url)) << url;
  }
}

TEST(ParseDoHURL, HttpsWithHostOnly) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://doh.example/dns-query", true},
      {"HTTPS://[2001:db8::1]:8443/q", true},
      {"https://192.0.2.1", true},
      {"http://doh.example/dns-query", false},
      {"tls://doh.example", false},
      {"//doh.example/dns-query", false},
      {"https:///dns-query", false},
      {"https://u@:443/q", false},
      {"https://doh example/", false},
  };
  for (const auto& c : cases) {
    const auto ep = ParseDoHURL(c.url);
    EXPECT_EQ(ep.has_value(), c.ok) << c.url;
    // Refused URLs have no value to look at. For the accepted ones this shows that "HTTPS" comes
    // out in lower case.
    if (ep) {
      EXPECT_EQ(ep->scheme, "https") << c.url;
    }
  }
}

// One reading of the resolver's URL for the whole system: trimmed once, one
// text per fault, the host without port, brackets or user.
TEST(URL, ParsedOnceWithOneTextPerFault) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: it parses
    // The defaults let a refused case give only its text and error; these two fields are not read
    // for it.
    const char* trimmed = "";
    const char* host = "";
  } cases[] = {
      {" \n https://doh.example/dns-query \n", nullptr, "https://doh.example/dns-query",
       "doh.example"},
      {"https://doh.example:8443/dns-query", nullptr, "https://doh.example:8443/dns-query",
       "doh.example"},
      {"https://doh.example:/dns-query", nullptr, "https://doh.example:/dns-query", "doh.example"},
      {"https://[2001:db8::53]:443/dns-query", nullptr, "https://[2001:db8::53]:443/dns-query",
       "2001:db8::53"},
      {"https://192.0.2.53:443/q", nullptr, "https://192.0.2.53:443/q", "192.0.2.53"},
      {"https://user:pw@doh.example:8443/", nullptr, "https://user:pw@doh.example:8443/",
       "doh.example"},
      {"", "doh_url is required"},
      {" \n\t ", "doh_url is required"},
      {"http://doh.example/dns-query", "invalid doh url"},
      {"doh.example/dns-query", "invalid doh url"},  // no scheme, no "//": no host
      {"https:///dns-query", "invalid doh url"},
      {"https:192.0.2.1", "invalid doh url"},
      {"tls://192.0.2.4", "invalid doh url"},
      {"//192.0.2.6/dns-query", "invalid doh url"},
      {"https://[2001:db8::1/q", "invalid doh url"},
      {"https://192.0.2.1:port/q", "invalid doh url"},
      {"ftp://doh.example/\x01", "invalid doh url"},
      {"::bad", "invalid doh url"},
  };
  for (const Case& c : cases) {
    const base::Result<URL> got = URL::Parse(c.text);
    if (c.error != nullptr) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message(), c.error) << c.text;
      // A failed result holds no URL, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(got->text(), c.trimmed);
    EXPECT_EQ(got->host(), c.host) << c.text;
    EXPECT_EQ(got->endpoint().scheme, "https") << c.text;
  }
}

}  // namespace
}  // namespace ketctl::doh
