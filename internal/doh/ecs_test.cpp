/*
 * Checks EnsureECS on wire bytes: a query is parsed, passed through EnsureECS and serialised
 * again, then compared byte for byte with the expected query. A last test calls it twice on one
 * message. Small helpers build the queries from integer lists, so a case spells out only its
 * additional records.
 */
#include "internal/doh/ecs.h"

#include <gtest/gtest.h>

#include <string>

namespace ketctl::doh {
namespace {

std::string B(std::initializer_list<int> v) {
  // Built byte by byte because the data is full of zeros, at which a string made from a plain
  // literal would end.
  std::string s;
  for (int x : v) s.push_back(static_cast<char>(x));
  return s;
}

// Query for "a.lab" A with RD, ID 0x1234 and the given additional records.
std::string Query(int arcount, const std::string& additional) {
  return B({0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, arcount, 1, 'a', 3, 'l', 'a', 'b', 0, 0, 1,
            0, 1}) +
         additional;
}

const std::string kEcsAny = B({0, 8, 0, 4, 0, 1, 0, 0});
// The final 8 is the size of kEcsAny, which must follow it: 11 + 8 gives the 19 bytes counted
// below.
const std::string kOptWithEcsAny = B({0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 8}) + kEcsAny;

std::string Ensure(const std::string& wire) {
  auto m = dns::Parse(wire);
  // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
  EXPECT_TRUE(m) << m.error().message();
  if (!m) return {};
  EnsureECS(*m);
  return dns::Serialize(*m).value();
}

TEST(EnsureECS, WireForms) {
  const std::string cookie = B({0, 10, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8});
  const std::string a_rr = B({1, 'x', 0, 0, 1, 0, 1, 0, 0, 0, 5, 0, 4, 10, 0, 0, 1});
  const std::string ecs24 = B({0, 8, 0, 7, 0, 1, 24, 0, 192, 0, 2});
  auto opt = [](int udp_hi, int udp_lo, int flags_hi, const std::string& options) {
    // Only the low byte of the options length is filled from the size, so options must stay below
    // 256 bytes.
    return B({0, 0, 41, udp_hi, udp_lo, 0, 0, flags_hi, 0, 0, static_cast<int>(options.size())}) +
           options;
  };
  struct Case {
    const char* what;
    std::string in;
    std::string want;
  } cases[] = {
      {"no additional records: the 19-byte OPT record is added", Query(0, ""),
       Query(1, kOptWithEcsAny)},
      {"payload size, DO flag and cookie kept, option after the cookie",
       Query(1, opt(0x04, 0xD0, 0x80, cookie)), Query(1, opt(0x04, 0xD0, 0x80, cookie + kEcsAny))},
      {"own client subnet kept, no second one", Query(1, opt(0x10, 0, 0, ecs24)),
       Query(1, opt(0x10, 0, 0, ecs24))},
      {"own client subnet written in standard form",
       Query(1, opt(0x10, 0, 0, B({0, 8, 0, 8, 0, 1, 24, 0, 192, 0, 2, 99}))),
       Query(1, opt(0x10, 0, 0, ecs24))},
      {"other records but no OPT: OPT appended last", Query(1, a_rr), Query(2, a_rr + kOptWithEcsAny)},
      {"two OPT records: the last one gets it", Query(2, opt(0x10, 0, 0, "") + opt(0x02, 0, 0, "")),
       Query(2, opt(0x10, 0, 0, "") + opt(0x02, 0, 0, kEcsAny))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Ensure(c.in), c.want) << c.what;
  }
}

TEST(EnsureECS, TwiceAddsOnce) {
  auto m = dns::Parse(Query(0, "")).value();
  EnsureECS(m);
  const dns::Message once = m;
  EnsureECS(m);
  EXPECT_EQ(m, once);
  ASSERT_EQ(m.additional.size(), 1u);
  EXPECT_EQ(m.additional[0].options.size(), 1u);
  EXPECT_EQ(dns::Serialize(m).value().size(), Query(0, "").size() + 19);
}

}  // namespace
}  // namespace ketctl::doh
