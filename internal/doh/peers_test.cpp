// The forwarder against DoH servers we did not write, each in a network
// namespace of its own with no route out: unbound, knot-resolver's doh2
// listener and dnsdist's DoH frontend (HTTP/2, and HTTP/1.1 where the server
// offers it). A burst of queries from one socket must come back whole, with
// nothing asked twice: a stub resolver that has to retry costs its user
// seconds.
//
// The URL names doh.test, a name no resolver in the namespace knows: the
// forwarder must reach the server at the address it is given.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "internal/dns/message.h"
#include "internal/doh/server.h"
#include "internal/doh/testing/doh_lab.h"
#include "tests/support/require.h"

namespace ketctl::doh {
namespace {

using namespace std::chrono_literals;

struct Peer {
  const char* kind;  // as lab/doh-resolver.sh knows it
  const char* program;
  bool http2;
};

void PrintTo(const Peer& p, std::ostream* os) {
  *os << p.kind << (p.http2 ? " over HTTP/2" : " over HTTP/1.1");
}

std::string PrintPeer(const ::testing::TestParamInfo<Peer>& p) {
  return std::string(p.param.kind) + (p.param.http2 ? "_h2" : "_http1");
}

class Peers : public ::testing::TestWithParam<Peer> {};

TEST_P(Peers, BurstOf300FromOneSocketAllAnswered) {
  const Peer& peer = GetParam();
  if (!testutil::IsRoot()) KETCTL_SKIP_MISSING("needs root for network namespaces");
  if (std::system(("command -v " + std::string(peer.program) + " >/dev/null").c_str()) != 0) {
    KETCTL_SKIP_MISSING(std::string(peer.program) + " missing");
  }
  testutil::NetNs ns;
  testing::Resolver resolver("127.0.0.1", ns.Prefix(), 8443, 5300, peer.kind);
  ASSERT_TRUE(resolver.ready()) << peer.kind << " did not start";

  Server s = NewServer("127.0.0.1:15353", *URL::Parse("https://doh.test:8443/dns-query"));
  s.HTTP.ca_file = resolver.ca();
  s.HTTP.addrs = {"127.0.0.1"};
  s.HTTP.http2 = peer.http2;
  testing::Running running(s, &ns);

  std::optional<testing::Asker> asker;
  {
    testutil::NetNs::Enter in(ns);
    asker.emplace();
  }
  auto query = [](int i) {
    return testing::MakeQuery("h" + std::to_string(i % 50 + 1) + ".example.lab", dns::kTypeA,
                              static_cast<std::uint16_t>(1000 + i));
  };
  // One answer first, so the burst meets an open connection as it would
  // on a router that has been running for a while.
  bool warm = false;
  for (int i = 0; i < 20 && !warm; ++i) {
    asker->Send(15353, query(0));
    warm = asker->Receive(1000ms).has_value();
  }
  ASSERT_TRUE(warm) << "no answer through " << peer.kind;

  constexpr int kCount = 300;
  for (int i = 0; i < kCount; ++i) asker->Send(15353, query(i));
  std::vector<bool> seen(kCount, false);
  int got = 0;
  while (got < kCount) {
    auto a = asker->Receive(10000ms);
    if (!a) break;
    auto m = dns::Parse(*a);
    ASSERT_TRUE(m);
    const int i = m->id - 1000;
    ASSERT_TRUE(i >= 0 && i < kCount) << m->id;
    ASSERT_EQ(m->answer.size(), 1u) << i;
    const auto& data = m->answer[0].data;
    ASSERT_EQ(data.size(), 4u);
    EXPECT_EQ(static_cast<unsigned char>(data[3]), 100 + i % 50 + 1) << i;
    if (!seen[static_cast<std::size_t>(i)]) ++got;
    seen[static_cast<std::size_t>(i)] = true;
  }
  EXPECT_EQ(got, kCount) << kCount - got << " of " << kCount << " lost through " << peer.kind;
  auto st = running.Stop();
  EXPECT_TRUE(!st && st.error().same(base::Canceled()));
}

INSTANTIATE_TEST_SUITE_P(DoH, Peers,
                         ::testing::Values(Peer{"unbound", "unbound", true},
                                           Peer{"knot", "kresd", true},
                                           Peer{"dnsdist", "dnsdist", true},
                                           Peer{"dnsdist", "dnsdist", false}),
                         PrintPeer);

// Given addresses none of which is one, the forwarder refuses to start
// rather than fall back on a lookup; those it cannot use among good ones
// are skipped.
TEST(Addrs, UnusableAddressesAreSkippedAndNoneUsableIsRefused) {
  Server s = NewServer("127.0.0.1:0", *URL::Parse("https://doh.test/dns-query"));
  s.HTTP.addrs = {"doh.test", "", "10.0.0.0/8", "[::1]"};
  std::stop_source stop;
  auto st = s.Run(stop.get_token());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "doh: invalid resolver address \"doh.test\"");

  s.HTTP.addrs = {"doh.test", "", "192.0.2.1", "10.0.0.0/8", "[::1]", "::1"};
  stop.request_stop();  // it still checks what it was given, then stops
  st = s.Run(stop.get_token());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().same(base::Canceled())) << st.error().message();
}

}  // namespace
}  // namespace ketctl::doh
