#include <gtest/gtest.h>

#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "internal/base/addr.h"
#include "internal/base/error.h"
#include "internal/base/text.h"

namespace ketctl::base {
namespace {

TEST(Error, WrapKeepsCauseInspectable) {
  const Error root = PathError("open", "/x/session.json", ENOENT);
  const Error wrapped = Wrap("no session: run ketctl connect first", root);
  EXPECT_EQ(wrapped.message(),
            "no session: run ketctl connect first: open /x/session.json: no such file or directory");
  EXPECT_TRUE(Is(wrapped, root));
  EXPECT_EQ(Errno(wrapped), ENOENT);
  EXPECT_FALSE(Is(wrapped, Canceled()));
  EXPECT_TRUE(Is(Wrap("x", Canceled()), Canceled()));
  // Same text is not the same error value.
  EXPECT_FALSE(Error("context canceled").same(Canceled()));
}

TEST(Error, ErrnoTextsAreLowerCase) {
  EXPECT_EQ(ErrnoText(EADDRINUSE), "address already in use");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(ErrnoText(ENOTDIR), "not a directory");
}

TEST(Text, TrimSpaceUsesUnicodeWhiteSpace) {
  EXPECT_EQ(TrimSpace(" \t\n\v\f\r x y \r\n"), "x y");
  EXPECT_EQ(TrimSpace("\u00a0\u2003x\u3000\u0085"), "x");
  EXPECT_EQ(TrimSpace("\u200bx"), "\u200bx");  // zero-width space is not white space
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("\xff "), "\xff");
  EXPECT_EQ(TrimSpace("\xe2\x80"), "\xe2\x80");  // truncated sequence stays
}

TEST(Text, FieldsAndSplit) {
  const auto f = Fields("  default via 10.0.0.1\n dev\u00a0eth0 \n");
  ASSERT_EQ(f.size(), 5u);
  EXPECT_EQ(f[0], "default");
  EXPECT_EQ(f[3], "dev");
  EXPECT_EQ(f[4], "eth0");
  EXPECT_TRUE(Fields(" \n ").empty());
  const auto p = Split(",a,,b,", ",");
  ASSERT_EQ(p.size(), 5u);
  EXPECT_EQ(p[1], "a");
  EXPECT_EQ(p[2], "");
}

TEST(Text, Quote) {
  struct Case { std::string in, want; };
  const Case cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"l1\nl2\t\r", "\"l1\\nl2\\t\\r\""},
      {std::string("\x00\x01\x7f", 3), "\"\\x00\\x01\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"h\u00e9llo \u4e16", "\"h\u00e9llo \u4e16\""},
      {"\u00a0\u2028", "\"\\u00a0\\u2028\""},
      {"\a\b\f\v", "\"\\a\\b\\f\\v\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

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
    if (b) {
      EXPECT_EQ(IPv4Text(*b), c.text);
    }
  }
}

TEST(Addr, IPv6Text) {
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
    EXPECT_EQ(SockaddrText(sa, SockaddrLen(*ss) - 1), "") << "short length";
  }
  EXPECT_FALSE(SockaddrOf("doh.example", 443));
  EXPECT_FALSE(SockaddrOf("1.2.3.4:5", 443));
}

TEST(Addr, LookupHostLiteralsAndWildcard) {
  auto v4 = LookupHost("192.0.2.1", "443", SOCK_STREAM, AI_NUMERICSERV);
  ASSERT_TRUE(v4) << v4.error().message();
  ASSERT_EQ(v4->size(), 1u);
  EXPECT_EQ(SockaddrText(reinterpret_cast<const sockaddr*>(&v4->front()), SockaddrLen(v4->front())),
            "192.0.2.1:443");
  auto wildcard = LookupHost("", "0", SOCK_DGRAM, AI_PASSIVE | AI_NUMERICSERV);
  ASSERT_TRUE(wildcard) << wildcard.error().message();
  EXPECT_FALSE(wildcard->empty());
  // A service that is not a number, with AI_NUMERICSERV: the resolver's own text.
  auto bad = LookupHost("192.0.2.1", "https", SOCK_STREAM, AI_NUMERICSERV);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("lookup 192.0.2.1: ")) << bad.error().message();
}

}  // namespace
}  // namespace ketctl::base
