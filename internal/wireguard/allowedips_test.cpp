/*
 * Checks the table that maps address prefixes to peers, the text and sockaddr forms of addresses,
 * prefixes and endpoints, and the counter window that refuses repeats. The table tests share a
 * fixture whose table starts empty for each test and whose peers are mere distinct pointers. The
 * address and replay tests are mostly rows of input and expected result, run through one loop.
 */
#include "internal/wireguard/allowedips.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/wireguard/replay.h"

namespace ketctl::wireguard {
namespace {

// ASSERT macros cannot be used in a function that returns a value, so a bad literal is recorded as
// a failure and the test goes on with a default prefix.
IpPrefix P(std::string_view s) {
  auto p = IpPrefix::Parse(s);
  EXPECT_TRUE(p) << s;
  return p.value_or(IpPrefix{});
}

IpAddress A(std::string_view s) {
  auto a = IpAddress::Parse(s);
  EXPECT_TRUE(a) << s;
  return a.value_or(IpAddress{});
}

class AllowedIpsTest : public ::testing::Test {
 protected:
  // The tests only compare peers by pointer, so the address of an int serves as an identity. The
  // result must not be dereferenced, and i must stay within 0 to 3.
  Peer* peer(int i) { return reinterpret_cast<Peer*>(&tags_[i]); }
  // Keeps the order in which the table visits the prefixes, so comparing the result with a list
  // also checks that order.
  std::vector<std::string> Prefixes(int i) {
    std::vector<std::string> out;
    table_.WalkByPeer(peer(i), [&](const IpPrefix& p) { out.push_back(p.ToString()); });
    return out;
  }
  int tags_[4] = {};
  AllowedIps table_;
};

TEST_F(AllowedIpsTest, LongestPrefixWins) {
  ASSERT_TRUE(table_.Insert(P("0.0.0.0/0"), peer(0)));
  ASSERT_TRUE(table_.Insert(P("10.0.0.0/8"), peer(1)));
  ASSERT_TRUE(table_.Insert(P("10.1.0.0/16"), peer(2)));
  ASSERT_TRUE(table_.Insert(P("10.1.2.3/32"), peer(3)));
  ASSERT_TRUE(table_.Insert(P("::/0"), peer(0)));
  ASSERT_TRUE(table_.Insert(P("2001:db8::/32"), peer(1)));
  ASSERT_TRUE(table_.Insert(P("2001:db8:1::/48"), peer(2)));
  ASSERT_TRUE(table_.Insert(P("2001:db8:1::1/128"), peer(3)));

  struct Case {
    const char* addr;
    int want;
  } cases[] = {
      {"192.168.1.1", 0}, {"10.200.0.1", 1}, {"10.1.255.255", 2}, {"10.1.2.3", 3},
      {"10.1.2.4", 2},    {"11.0.0.0", 0},   {"2001:db8:ffff::1", 1},
      {"2001:db8:1::2", 2}, {"2001:db8:1::1", 3}, {"fe80::1", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(table_.Lookup(A(c.addr)), peer(c.want)) << c.addr;
  }
}

TEST_F(AllowedIpsTest, FamiliesAreSeparateAndEmptyMeansNone) {
  ASSERT_TRUE(table_.Insert(P("0.0.0.0/0"), peer(0)));
  // The IPv4 default route must not catch an IPv6 address, and there is no ::/0 here.
  EXPECT_EQ(table_.Lookup(A("::1")), nullptr);
  EXPECT_EQ(table_.Lookup(A("::ffff:10.0.0.1")), nullptr) << "a v4-mapped v6 address is v6 here";
  EXPECT_EQ(table_.Lookup(std::span<const uint8_t>()), nullptr);
  // A null owner is refused: Lookup returns null to say that no prefix matches.
  EXPECT_FALSE(table_.Insert(P("10.0.0.0/8"), nullptr));
  IpPrefix bad = P("10.0.0.0/8");
  // Set by hand, because Parse already refuses a /33 and Insert has to check the length itself.
  bad.cidr = 33;
  EXPECT_FALSE(table_.Insert(bad, peer(1)));
}

TEST_F(AllowedIpsTest, OverlappingInsertReplacesOwnerOfExactPrefix) {
  ASSERT_TRUE(table_.Insert(P("10.0.0.0/8"), peer(1)));
  ASSERT_TRUE(table_.Insert(P("10.9.9.9/8"), peer(2)));  // host bits ignored: same prefix
  EXPECT_EQ(table_.Lookup(A("10.0.0.1")), peer(2));
  // The prefix has moved, not been duplicated: its former owner lists nothing and the size stays
  // 1.
  EXPECT_TRUE(Prefixes(1).empty());
  EXPECT_EQ(Prefixes(2), std::vector<std::string>{"10.0.0.0/8"});
  EXPECT_EQ(table_.size(), 1u);
}

TEST_F(AllowedIpsTest, RemoveOnlyWhatThePeerOwns) {
  ASSERT_TRUE(table_.Insert(P("10.0.0.0/8"), peer(1)));
  ASSERT_TRUE(table_.Insert(P("10.1.0.0/16"), peer(2)));
  // The prefix exists but belongs to peer 1, so peer 2 cannot take it out. The /9 on the next line
  // lies inside the /8 yet was not inserted itself, and removal needs the exact prefix.
  EXPECT_FALSE(table_.Remove(P("10.0.0.0/8"), peer(2)));
  EXPECT_FALSE(table_.Remove(P("10.0.0.0/9"), peer(1)));
  EXPECT_TRUE(table_.Remove(P("10.1.0.0/16"), peer(2)));
  // With the /16 gone, the address falls back to the shorter /8 that still covers it.
  EXPECT_EQ(table_.Lookup(A("10.1.0.1")), peer(1));
  EXPECT_FALSE(table_.Remove(P("10.1.0.0/16"), peer(2)));
  EXPECT_EQ(table_.size(), 1u);
}

TEST_F(AllowedIpsTest, RemoveByPeerKeepsOthers) {
  ASSERT_TRUE(table_.Insert(P("10.0.0.0/8"), peer(1)));
  ASSERT_TRUE(table_.Insert(P("10.1.0.0/16"), peer(2)));
  ASSERT_TRUE(table_.Insert(P("10.1.1.0/24"), peer(1)));
  ASSERT_TRUE(table_.Insert(P("fd00::/8"), peer(1)));
  ASSERT_TRUE(table_.Insert(P("fd00:1::/32"), peer(2)));
  EXPECT_EQ(table_.size(), 5u);
  table_.RemoveByPeer(peer(1));
  EXPECT_EQ(table_.size(), 2u);
  EXPECT_TRUE(Prefixes(1).empty());
  EXPECT_EQ(table_.Lookup(A("10.1.1.1")), peer(2));
  EXPECT_EQ(table_.Lookup(A("10.2.0.1")), nullptr);
  EXPECT_EQ(table_.Lookup(A("fd00:1::1")), peer(2));
  EXPECT_EQ(table_.Lookup(A("fd00:2::1")), nullptr);
  table_.Clear();
  EXPECT_EQ(table_.Lookup(A("10.1.1.1")), nullptr);
  EXPECT_EQ(table_.size(), 0u);
}

TEST_F(AllowedIpsTest, WalkByPeerListsMaskedPrefixesInOrder) {
  // Inserted out of order on purpose: the walk gives IPv4 before IPv6, each by ascending address,
  // with host bits cleared, so fd00::1/64 comes back as fd00::/64.
  for (const char* p : {"fd00::1/64", "10.2.0.0/16", "10.1.0.0/16", "0.0.0.0/0", "192.168.7.7/32", "::/0"}) {
    ASSERT_TRUE(table_.Insert(P(p), peer(1)));
  }
  ASSERT_TRUE(table_.Insert(P("10.3.0.0/16"), peer(2)));
  EXPECT_EQ(Prefixes(1), (std::vector<std::string>{"0.0.0.0/0", "10.1.0.0/16", "10.2.0.0/16",
                                                   "192.168.7.7/32", "::/0", "fd00::/64"}));
}

TEST_F(AllowedIpsTest, PacketSourceAndDestination) {
  ASSERT_TRUE(table_.Insert(P("10.0.0.1/32"), peer(1)));
  ASSERT_TRUE(table_.Insert(P("10.0.0.2/32"), peer(2)));
  ASSERT_TRUE(table_.Insert(P("2001:db8::2/128"), peer(2)));
  std::vector<uint8_t> v4(20, 0);
  // Version 4 in the high half, and a header of five 32-bit words, 20 bytes, in the low half. The
  // source address sits at offset 12 and the destination at 16.
  v4[0] = 0x45;
  const uint8_t src[4] = {10, 0, 0, 1}, dst[4] = {10, 0, 0, 2};
  std::copy(src, src + 4, v4.begin() + 12);
  std::copy(dst, dst + 4, v4.begin() + 16);
  EXPECT_EQ(table_.LookupSrc(v4), peer(1));
  EXPECT_EQ(table_.LookupDst(v4), peer(2));
  // One byte short of an IPv4 header, which cuts the destination address: no peer, rather than a
  // read past the end.
  EXPECT_EQ(table_.LookupDst(std::span<const uint8_t>(v4).first(19)), nullptr);

  std::vector<uint8_t> v6(40, 0);
  v6[0] = 0x60;
  const auto a = A("2001:db8::2");
  // The IPv6 destination starts at offset 24. The source, at offset 8, stays all zero and matches
  // no prefix in the table.
  std::copy(a.bytes.begin(), a.bytes.end(), v6.begin() + 24);
  EXPECT_EQ(table_.LookupDst(v6), peer(2));
  EXPECT_EQ(table_.LookupSrc(v6), nullptr);
  // Version 5 is neither IPv4 nor IPv6, so the lookup fails although the address bytes are still
  // there.
  v6[0] = 0x50;
  EXPECT_EQ(table_.LookupDst(v6), nullptr);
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
      ASSERT_TRUE(p) << c.in;
      EXPECT_EQ(p->ToString(), c.out);
    }
  }
  // A /12 keeps the upper four bits of the second octet, and 1 has none of them set, so it becomes
  // 0. In the IPv6 case /33 keeps one bit of the third group, turning ffff into 8000.
  EXPECT_EQ(P("10.1.2.3/12").Masked().ToString(), "10.0.0.0/12");
  EXPECT_EQ(P("2001:db8:ffff::1/33").Masked().ToString(), "2001:db8:8000::/33");

  // IPv6 needs brackets and IPv4 must not have them; the port is required and runs from 0 to
  // 65535. Host names are refused, not resolved.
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
      // The round trip through the socket form must lose neither address, port nor family.
      EXPECT_EQ(IpEndpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len), *e);
    }
  }
  EXPECT_EQ(IpEndpoint::Parse("1.2.3.4").error().message(), "not an ip:port");
}

TEST(AddrTest, V4MappedSockaddrBecomesV4) {
  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  sin6.sin6_port = htons(7);
  // Ten zero bytes, two of 0xff, then the IPv4 address form a mapped address. Bytes 13 and 14 stay
  // zero, which gives 192.0.0.1. Unlike a mapped address parsed from text, this one turns into
  // IPv4.
  sin6.sin6_addr.s6_addr[10] = 0xff;
  sin6.sin6_addr.s6_addr[11] = 0xff;
  sin6.sin6_addr.s6_addr[12] = 192;
  sin6.sin6_addr.s6_addr[15] = 1;
  auto e = IpEndpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&sin6), sizeof sin6);
  EXPECT_EQ(e.ToString(), "192.0.0.1:7");
}

TEST(ReplayTest, WindowCases) {
  // Each row: counters fed in order and whether each is accepted.
  struct Step {
    uint64_t counter;
    bool ok;
  };
  const uint64_t W = kCounterWindowSize;
  // A counter exactly W behind the highest one accepted still passes, and one more behind does
  // not: after W + 10, 10 is taken and 9 refused. The last row shows that kRejectAfterMessages
  // itself is already out of range.
  const std::vector<std::vector<Step>> tables = {
      {{0, true}, {0, false}, {1, true}, {1, false}},
      {{5, true}, {3, true}, {4, true}, {3, false}, {0, true}, {6, true}},
      {{W + 10, true}, {10, true}, {9, false}, {10, false}, {W + 9, true}},
      {{100, true}, {100 + kCounterBitsTotal, true}, {100, false}, {100 + kCounterBitsTotal - W, true}},
      // A jump far ahead forgets everything behind the new window.
      {{1, true}, {1'000'000, true}, {1, false}, {1'000'000 - W, true}, {1'000'000 - W - 1, false}},
      // Counters at the word edges.
      {{63, true}, {64, true}, {127, true}, {128, true}, {64, false}, {63, false}, {65, true}},
      {{kRejectAfterMessages - 1, true}, {kRejectAfterMessages, false}, {UINT64_MAX, false}},
  };
  for (std::size_t t = 0; t < tables.size(); ++t) {
    // A fresh window for each row, so no counter carries over to the next.
    ReplayCounter rc;
    for (const auto& s : tables[t]) {
      EXPECT_EQ(rc.Validate(s.counter), s.ok) << "table " << t << " counter " << s.counter;
    }
  }
}

TEST(ReplayTest, EveryCounterOnceInAnyOrderWithinWindow) {
  // Deliver 0..N-1 in blocks reversed; all accepted exactly once.
  ReplayCounter rc;
  const uint64_t n = 3 * kCounterBitsTotal;
  for (uint64_t base = 0; base < n; base += 1000) {
    // The test compares before it decrements, so the first block runs from 999 down to 0 and ends
    // without c wrapping inside the body. Its last counter is 999 behind the highest, so the
    // window must reach at least that far back.
    for (uint64_t c = std::min(base + 1000, n); c-- > base;) EXPECT_TRUE(rc.Validate(c)) << c;
  }
  // These are all still inside the window, the oldest being kCounterWindowSize - 1 behind, so they
  // are refused as repeats and not for their age.
  for (uint64_t c = n - kCounterWindowSize; c < n; ++c) EXPECT_FALSE(rc.Validate(c)) << c;
  rc.Reset();
  // Counter 0 was used and is long out of the window; only a full reset lets it in again.
  EXPECT_TRUE(rc.Validate(0));
}

}  // namespace
}  // namespace ketctl::wireguard
