/*
 * Exercises prefix matching, ownership, removal, listing and packet parsing through the table's
 * public methods. No real peers are needed: the fixture passes addresses of its own ints as Peer
 * pointers, which the table compares and returns without dereferencing. Expected lists are
 * compared as text in walk order, so they check order as well as content.
 */
#include "internal/wg/device/allowedips.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>


namespace ketctl::wg {
namespace {

// A literal that does not parse fails the test without stopping it; the caller goes on with a
// default prefix.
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
  // Each i from 0 to 3 gives a distinct pointer, good for comparing only.
  Peer* peer(int i) { return reinterpret_cast<Peer*>(&tags_[i]); }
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
  EXPECT_EQ(table_.Lookup(A("::1")), nullptr);
  EXPECT_EQ(table_.Lookup(A("::ffff:10.0.0.1")), nullptr) << "a v4-mapped v6 address is v6 here";
  // Neither 4 nor 16 bytes long, so no trie is consulted.
  EXPECT_EQ(table_.Lookup(std::span<const uint8_t>()), nullptr);
  EXPECT_FALSE(table_.Insert(P("10.0.0.0/8"), nullptr));
  IpPrefix bad = P("10.0.0.0/8");
  bad.cidr = 33;
  EXPECT_FALSE(table_.Insert(bad, peer(1)));
}

TEST_F(AllowedIpsTest, OverlappingInsertReplacesOwnerOfExactPrefix) {
  ASSERT_TRUE(table_.Insert(P("10.0.0.0/8"), peer(1)));
  ASSERT_TRUE(table_.Insert(P("10.9.9.9/8"), peer(2)));  // host bits ignored: same prefix
  EXPECT_EQ(table_.Lookup(A("10.0.0.1")), peer(2));
  // The node holds a single owner, so replacing it also takes the prefix out of the old peer's
  // walk.
  EXPECT_TRUE(Prefixes(1).empty());
  EXPECT_EQ(Prefixes(2), std::vector<std::string>{"10.0.0.0/8"});
  EXPECT_EQ(table_.size(), 1u);
}

TEST_F(AllowedIpsTest, RemoveOnlyWhatThePeerOwns) {
  ASSERT_TRUE(table_.Insert(P("10.0.0.0/8"), peer(1)));
  ASSERT_TRUE(table_.Insert(P("10.1.0.0/16"), peer(2)));
  EXPECT_FALSE(table_.Remove(P("10.0.0.0/8"), peer(2)));
  EXPECT_FALSE(table_.Remove(P("10.0.0.0/9"), peer(1)));
  EXPECT_TRUE(table_.Remove(P("10.1.0.0/16"), peer(2)));
  EXPECT_EQ(table_.Lookup(A("10.1.0.1")), peer(1));
  // The first removal pruned the path below the /8, so this one finds no child and must leave the
  // count alone.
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
  // Peer 1's /24 used to win here; with it gone the enclosing /16 answers.
  EXPECT_EQ(table_.Lookup(A("10.1.1.1")), peer(2));
  EXPECT_EQ(table_.Lookup(A("10.2.0.1")), nullptr);
  // The node of fd00::/8 lost its owner but must stay as the way down to this /32.
  EXPECT_EQ(table_.Lookup(A("fd00:1::1")), peer(2));
  EXPECT_EQ(table_.Lookup(A("fd00:2::1")), nullptr);
  table_.Clear();
  EXPECT_EQ(table_.Lookup(A("10.1.1.1")), nullptr);
  EXPECT_EQ(table_.size(), 0u);
}

TEST_F(AllowedIpsTest, WalkByPeerListsMaskedPrefixesInOrder) {
  // Inserted out of order and with host bits set, to show that neither affects the listing.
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
  v4[0] = 0x45;
  const uint8_t src[4] = {10, 0, 0, 1}, dst[4] = {10, 0, 0, 2};
  std::copy(src, src + 4, v4.begin() + 12);
  std::copy(dst, dst + 4, v4.begin() + 16);
  EXPECT_EQ(table_.LookupSrc(v4), peer(1));
  EXPECT_EQ(table_.LookupDst(v4), peer(2));
  // One byte short of an IPv4 header, so the packet is refused before its address is read.
  EXPECT_EQ(table_.LookupDst(std::span<const uint8_t>(v4).first(19)), nullptr);

  std::vector<uint8_t> v6(40, 0);
  v6[0] = 0x60;
  const auto a = A("2001:db8::2");
  std::copy(a.bytes.begin(), a.bytes.end(), v6.begin() + 24);
  EXPECT_EQ(table_.LookupDst(v6), peer(2));
  // The source is still all zeros, and no stored IPv6 prefix covers it.
  EXPECT_EQ(table_.LookupSrc(v6), nullptr);
  // A batch's memo answers as the table does, packet after packet: same
  // address, another one, another family, and what is no IP packet.
  std::vector<uint8_t> other = v4;
  other[19] = 1;  // 10.0.0.1
  // Version 5 at full IPv6 header length, so the version alone rules it out.
  std::vector<uint8_t> bad(40, 0x50);
  AllowedIps::Memo memo(table_);
  for (const auto* pkt : {&v4, &v4, &other, &v6, &bad, &v4, &v6, &v6, &other}) {
    EXPECT_EQ(memo.Dst(*pkt), table_.LookupDst(*pkt));
    EXPECT_EQ(memo.Src(*pkt), table_.LookupSrc(*pkt));
  }

  v6[0] = 0x50;
  EXPECT_EQ(table_.LookupDst(v6), nullptr);
}

}  // namespace
}  // namespace ketctl::wg
