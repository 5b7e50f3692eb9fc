/*
 * Checks the router set-up and teardown by the exact commands they run, with FakeRouter taking the
 * place of ip, ipset and iptables. A test creates a FakeRouter, registers the answers it needs
 * before calling the code, then compares Calls() with an expected list, so order and count matter
 * as much as content. A command with no registered answer succeeds and prints nothing, which the
 * code under test reads as "not there yet". Text piped into a restore program is not part of the
 * command, so it is read back through RestoreInput(). The expected lists are put together from
 * shared pieces, some picked by index, so reordering a piece changes several tests at once.
 */
#include "internal/netcfg/netcfg.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "internal/netcfg/exec.h"
#include "internal/netcfg/fakerouter.h"

namespace ketctl::netcfg {
namespace {

using testing::Argv;
using testing::FakeRouter;

// DefaultRoute must run exactly this command: the tests use it both as the key for the prepared
// answer and as the expected call.
const Argv kShowDefault = {"ip", "-4", "route", "show", "default"};

// The commands Apply runs after the route set is filled, DoH part excluded.
std::vector<Argv> ChainAndRule() {
  // The order carries meaning. The doh RETURN comes before the ketctl MARK, so a resolver inside a
  // listed network leaves the chain unmarked. Preference 100 is looked up before 101, and
  // suppress_prefixlength 0 makes the main table's default route not count there, so a marked
  // packet still reaches directly connected networks and otherwise falls through to table 51820.
  // LongChainAndRule picks entries out of this list by position.
  return {
      {"sh", "-c", "iptables -t mangle -N KETCTL_MARK 2>/dev/null || true"},
      {"iptables", "-t", "mangle", "-F", "KETCTL_MARK"},
      {"iptables", "-t", "mangle", "-A", "KETCTL_MARK", "-m", "set", "--match-set", "doh", "dst",
       "-j", "RETURN"},
      {"iptables", "-t", "mangle", "-A", "KETCTL_MARK", "-m", "set", "--match-set", "ketctl",
       "dst", "-j", "MARK", "--set-xmark", "0x1/0xffffffff"},
      {"sh", "-c",
       "iptables -t mangle -C OUTPUT -j KETCTL_MARK 2>/dev/null || "
       "iptables -t mangle -A OUTPUT -j KETCTL_MARK"},
      {"sh", "-c",
       "iptables -t mangle -C PREROUTING -j KETCTL_MARK 2>/dev/null || "
       "iptables -t mangle -A PREROUTING -j KETCTL_MARK"},
      {"sh", "-c",
       "ip rule del fwmark 1 lookup main suppress_prefixlength 0 2>/dev/null; "
       "ip rule add fwmark 1 lookup main suppress_prefixlength 0 pref 100"},
      {"sh", "-c",
       "ip rule del fwmark 1 lookup 51820 2>/dev/null; ip rule add fwmark 1 lookup 51820 pref 101"},
      {"ip", "route", "flush", "table", "51820"},
  };
}

// The left list is taken by value, so shared constants such as kSetsHead can be extended without
// being changed for the next test.
std::vector<Argv> Concat(std::vector<Argv> a, const std::vector<Argv>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The three listings below are the looks taken before anything is changed. Their output decides
// whether the chain, the exemption rule and the policy rule are left alone or made again.
const Argv kChainList = {"iptables", "-t", "mangle", "-S", "KETCTL_MARK"};
const Argv kExemptList = {"ip", "rule", "list", "fwmark", "1", "lookup", "main", "pref", "100"};
const Argv kRuleList = {"ip", "rule", "list", "fwmark", "1", "lookup", "51820", "pref", "101"};

// What Apply runs after the sets with a long list: the chain and the rule
// are looked at first and made only when they are not right already, and
// the policy table keeps its route.
std::vector<Argv> LongChainAndRule(bool in_place) {
  // Positions in ChainAndRule(): 0 creates the chain, 1 to 3 flush and fill it, 4 and 5 add the
  // jumps, 6 and 7 set the two rules, 8 flushes the table. Entry 8 is not used here, because
  // flushing would drop the tunnel's route during a reload.
  const std::vector<Argv> all = ChainAndRule();
  std::vector<Argv> out = {all[0], kChainList};
  // Flushing a chain that is already right would leave a moment with no marking, in which listed
  // traffic would take the ordinary route. The refill is therefore expected only when the listing
  // did not match.
  if (!in_place) out.insert(out.end(), {all[1], all[2], all[3]});
  // The jumps are expected in both cases, since their shell line checks with -C before it adds and
  // so changes nothing when the jump exists.
  out.insert(out.end(), {all[4], all[5], kExemptList});
  if (!in_place) out.push_back(all[6]);
  out.push_back(kRuleList);
  if (!in_place) out.push_back(all[7]);
  return out;
}

// With -exist, create succeeds on a set that is already there but keeps its members. The flush is
// what removes networks left from an earlier list.
const std::vector<Argv> kSetsHead = {
    {"ipset", "create", "ketctl", "hash:net", "family", "inet", "-exist"},
    {"ipset", "create", "doh", "hash:ip", "family", "inet", "-exist"},
    {"ipset", "flush", "ketctl"},
};

// The plain case the other Apply tests vary: one ipset add per route, then the doh set, with a
// resolver's set entry followed directly by its host route, then the chain and rules.
TEST(Apply, TwoRoutesOneResolver) {
  FakeRouter router;
  ASSERT_TRUE(Apply({"10.0.0.0/8", "192.168.7.0/24"}, {"9.9.9.9"}, "192.0.2.1", "eth1"));
  std::vector<Argv> want = Concat(kSetsHead, {
      {"ipset", "add", "ketctl", "10.0.0.0/8", "-exist"},
      {"ipset", "add", "ketctl", "192.168.7.0/24", "-exist"},
      {"ipset", "flush", "doh"},
      {"ipset", "add", "doh", "9.9.9.9", "-exist"},
      {"ip", "route", "replace", "9.9.9.9/32", "via", "192.0.2.1", "dev", "eth1", "table", "main"},
  });
  EXPECT_EQ(router.Calls(), Concat(want, ChainAndRule()));
}

// The function gives back the endpoints that would be routed into their own tunnel. The results
// are the endpoint texts, not the networks that matched, and a repeated endpoint is reported once.
TEST(EndpointsInRoutes, OnlyEndpointsInsideAListedNetwork) {
  struct Case {
    const char* name;
    std::vector<std::string> endpoints;
    std::vector<std::string> routes;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"outside", {"203.0.113.9"}, {"10.0.0.0/8"}, {}},
      {"inside a prefix", {"10.1.2.3"}, {"192.168.0.0/16", " 10.0.0.0/8 "}, {"10.1.2.3"}},
      {"equal to a host entry", {"198.51.100.7"}, {"198.51.100.7"}, {"198.51.100.7"}},
      {"host entry with /32", {"198.51.100.7"}, {"198.51.100.6/32"}, {}},
      {"inside a range", {"10.0.0.5"}, {"10.0.0.1-10.0.0.9"}, {"10.0.0.5"}},
      {"the whole address space", {"8.8.8.8"}, {"0.0.0.0/0"}, {"8.8.8.8"}},
      {"two peers, one inside, named once",
       {"10.9.9.9", "203.0.113.1", "10.9.9.9"},
       {"10.9.0.0/16"},
       {"10.9.9.9"}},
      {"IPv6 endpoint", {"2001:db8::1"}, {"0.0.0.0/0"}, {}},
      {"no endpoint", {}, {"0.0.0.0/0"}, {}},
      {"unusable routes", {"10.1.2.3"}, {"10.0.0.0/33", "10.x/8", "", "/8"}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(EndpointsInRoutes(c.endpoints, c.routes), c.want) << c.name;
}

TEST(Apply, ExemptEndpointJoinsTheDoHSetOnly) {
  FakeRouter router;
  ASSERT_TRUE(Apply({"10.0.0.0/8"}, {"9.9.9.9"}, "192.0.2.1", "eth1", {"10.1.2.3", "9.9.9.9"}));
  std::vector<Argv> want = Concat(kSetsHead, {
      {"ipset", "add", "ketctl", "10.0.0.0/8", "-exist"},
      {"ipset", "flush", "doh"},
      {"ipset", "add", "doh", "9.9.9.9", "-exist"},
      {"ip", "route", "replace", "9.9.9.9/32", "via", "192.0.2.1", "dev", "eth1", "table", "main"},
      // No host route: the endpoint keeps whatever route the main table has.
      {"ipset", "add", "doh", "10.1.2.3", "-exist"},
  });
  EXPECT_EQ(router.Calls(), Concat(want, ChainAndRule()));
}

TEST(Apply, BlankTrimmedAndRejectedEntries) {
  FakeRouter router;
  ASSERT_TRUE(Apply({"", " \t", "  10.1.0.0/16 \n", "10.1.0.0/16"},
                    {" 1.1.1.1 ", "", "dns.example", "8.8.8.8/32", "8.8.4.4:53", "01.2.3.4"},
                    "192.0.2.1", "wan"));
  std::vector<Argv> want = Concat(kSetsHead, {
      {"ipset", "add", "ketctl", "10.1.0.0/16", "-exist"},
      {"ipset", "add", "ketctl", "10.1.0.0/16", "-exist"},
      {"ipset", "flush", "doh"},
      {"ipset", "add", "doh", "1.1.1.1", "-exist"},
      {"ip", "route", "replace", "1.1.1.1/32", "via", "192.0.2.1", "dev", "wan", "table", "main"},
  });
  EXPECT_EQ(router.Calls(), Concat(want, ChainAndRule()));
}

// Both sets are family inet and the host routes go via the IPv4 gateway:
// IPv6 networks, resolvers and endpoints are left out, IPv4-mapped ones too,
// and the IPv4 entries around them still go in.
TEST(Apply, IPv6EntriesLeftOut) {
  FakeRouter router;
  ASSERT_TRUE(Apply({"2001:db8::/32", "10.0.0.0/8", " ::/0 ", "::ffff:10.9.0.0/112"},
                    {"2001:db8::1", "9.9.9.9", "fe80::1%eth0", "::ffff:192.0.2.9", "::1"},
                    "192.0.2.1", "eth1", {"2001:db8::7", "10.1.2.3"}));
  std::vector<Argv> want = Concat(kSetsHead, {
      {"ipset", "add", "ketctl", "10.0.0.0/8", "-exist"},
      {"ipset", "flush", "doh"},
      {"ipset", "add", "doh", "9.9.9.9", "-exist"},
      {"ip", "route", "replace", "9.9.9.9/32", "via", "192.0.2.1", "dev", "eth1", "table", "main"},
      {"ipset", "add", "doh", "10.1.2.3", "-exist"},
  });
  EXPECT_EQ(router.Calls(), Concat(want, ChainAndRule()));
}

TEST(Apply, NoHostRouteWithoutGatewayOrDevice) {
  // A host route needs both a next hop and a link. With either one empty the resolver still joins
  // the doh set, so it stays unmarked and follows whatever route the main table has.
  for (auto [gw, dev] : {std::pair{"", "eth1"}, std::pair{"192.0.2.1", ""}}) {
    FakeRouter router;
    ASSERT_TRUE(Apply({}, {"9.9.9.9"}, gw, dev));
    std::vector<Argv> want = Concat(kSetsHead, {
        {"ipset", "flush", "doh"},
        {"ipset", "add", "doh", "9.9.9.9", "-exist"},
    });
    EXPECT_EQ(router.Calls(), Concat(want, ChainAndRule()));
  }
}

TEST(Apply, EmptyListsStillBuildTheChain) {
  FakeRouter router;
  // With nothing to add, both sets are still created and flushed. The chain's rules refer to them
  // by name, and iptables refuses a rule whose set does not exist.
  ASSERT_TRUE(Apply({}, {}, "192.0.2.1", "eth1"));
  EXPECT_EQ(router.Calls(), Concat(Concat(kSetsHead, {{"ipset", "flush", "doh"}}), ChainAndRule()));
}

TEST(Apply, RefusedRouteStopsEverything) {
  FakeRouter router;
  // The second of three routes is refused, so the test can tell stopping at once from carrying on
  // and reporting later.
  router.Answer({"ipset", "add", "ketctl", "172.16.0.0/12", "-exist"}, 1, "",
                "ipset v7.17: Kernel error received: Cannot allocate memory\n");
  const base::Status st = Apply({"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"}, {"9.9.9.9"},
                                "192.0.2.1", "eth1");
  ASSERT_FALSE(st.has_value());
  // The message is the step, then the full command, its exit status and what it printed, without
  // the trailing newline. The cause underneath is the same text without the step's prefix.
  EXPECT_EQ(st.error().message(),
            "ipset add ketctl: ipset add ketctl 172.16.0.0/12 -exist: exit status 1: "
            "ipset v7.17: Kernel error received: Cannot allocate memory");
  ASSERT_NE(st.error().cause(), nullptr);
  EXPECT_EQ(st.error().cause()->message(),
            "ipset add ketctl 172.16.0.0/12 -exist: exit status 1: "
            "ipset v7.17: Kernel error received: Cannot allocate memory");
  EXPECT_EQ(router.Calls(), Concat(kSetsHead, {
      {"ipset", "add", "ketctl", "10.0.0.0/8", "-exist"},
      {"ipset", "add", "ketctl", "172.16.0.0/12", "-exist"},
  }));
}

TEST(CheckRoute, Forms) {
  const std::pair<const char*, RouteForm> cases[] = {
      {"10.0.0.0/8", RouteForm::kNetwork},
      {"10.1.2.3", RouteForm::kNetwork},
      {"10.1.2.3/24", RouteForm::kNetwork},  // host bits: the set keeps the network
      {"192.0.2.0/32", RouteForm::kNetwork},
      {"128.0.0.0/1", RouteForm::kNetwork},
      {"10.0.0.0-10.0.0.5", RouteForm::kNetwork},
      {"10.0.0.5-10.0.0.5", RouteForm::kNetwork},
      {"0.0.0.0/0", RouteForm::kEverything},
      {"10.0.0.0/0", RouteForm::kEverything},
      {"0.0.0.0-255.255.255.255", RouteForm::kEverything},
      {"vpn.example.net", RouteForm::kInvalid},
      {"-exist", RouteForm::kInvalid},
      {"2001:db8::/32", RouteForm::kInvalid},
      {"::/0", RouteForm::kInvalid},
      {"::ffff:10.0.0.0/104", RouteForm::kInvalid},
      {"10.0.0.0/33", RouteForm::kInvalid},
      {"10.0.0.0/08", RouteForm::kInvalid},
      {"10.0.0.0/", RouteForm::kInvalid},
      {"10.0.0.0/8/8", RouteForm::kInvalid},
      {"10.0.0.0/-1", RouteForm::kInvalid},
      {"010.0.0.0/8", RouteForm::kInvalid},
      {"10.0.0/8", RouteForm::kInvalid},
      {"256.0.0.0/8", RouteForm::kInvalid},
      {"10.0.0.5-10.0.0.0", RouteForm::kInvalid},
      {"10.0.0.0-", RouteForm::kInvalid},
      {"10.0.0.0 10.0.0.1", RouteForm::kInvalid},
      {"10.0.0.0/8 -exist", RouteForm::kInvalid},
      {"10.0.0.0/8,", RouteForm::kInvalid},
  };
  for (const auto& [entry, want] : cases) EXPECT_EQ(CheckRoute(entry), want) << entry;
}

// Entries the set cannot take are named and never reach ipset; the whole
// address space goes in as its two halves; the others keep their order.
TEST(Apply, UnusableRouteEntriesSkippedByName) {
  FakeRouter router;
  SkippedRoutes skipped;
  ASSERT_TRUE(Apply({"10.0.0.0/8", "vpn.example.net", " 0.0.0.0/0 ", "-exist", "2001:db8::/32",
                     "192.168.7.0/24"},
                    {"9.9.9.9"}, "192.0.2.1", "eth1", {}, skipped));
  // An IPv6 network is not skipped: it goes into the IPv6 set (ApplyIPv6).
  EXPECT_EQ(skipped.Named, (std::vector<SkippedRoutes::Entry>{{"vpn.example.net"}, {"-exist"}}));
  EXPECT_EQ(skipped.Count, 2u);
  std::vector<Argv> want = Concat(kSetsHead, {
      {"ipset", "add", "ketctl", "10.0.0.0/8", "-exist"},
      {"ipset", "add", "ketctl", "0.0.0.0/1", "-exist"},
      {"ipset", "add", "ketctl", "128.0.0.0/1", "-exist"},
      {"ipset", "add", "ketctl", "192.168.7.0/24", "-exist"},
      {"ipset", "flush", "doh"},
      {"ipset", "add", "doh", "9.9.9.9", "-exist"},
      {"ip", "route", "replace", "9.9.9.9/32", "via", "192.0.2.1", "dev", "eth1", "table", "main"},
  });
  EXPECT_EQ(router.Calls(), Concat(want, ChainAndRule()));
}

std::vector<std::string> Networks(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(fmt::format("10.{}.{}.0/24", i / 256, i % 256));
  return out;
}

// Up to kPerEntryRoutes set entries keep one `ipset add` each; one more and
// the list is loaded in one `ipset restore`, sized for it. A set that
// exists is filled anew beside it and swapped in; a swap set left by an
// earlier cut-short load goes first.
TEST(Apply, LongListsLoadInOneRestore) {
  {
    FakeRouter router;
    ASSERT_TRUE(Apply(Networks(kPerEntryRoutes), {}, "", ""));
    // Three commands for the sets, one add per network, one flush of doh and the chain part. An
    // empty restore input confirms that the list at the exact limit still goes entry by entry.
    EXPECT_EQ(router.Calls().size(), kSetsHead.size() + kPerEntryRoutes + 1 + ChainAndRule().size());
    EXPECT_EQ(router.RestoreInput(), "");
  }
  // One state of the router before a long load, with the restore text it must lead to. The adds in
  // between are built in the loop, since they differ only in the name of the set they fill.
  struct Case {
    std::string listed;  // what `ipset list -n` prints
    std::string head, tail;  // also: the chain and the rule are in place
  };
  // Without a ketctl set the load fills it directly. With one, the new list is built in
  // ketctl-swap and exchanged in a single step, so the chain's match never sees a half-filled set.
  // After the swap the name ketctl-swap holds the old members, which is why it is destroyed last.
  // A leftover swap set must go first, or its stale entries would be swapped in as well.
  const Case cases[] = {
      {"doh\n", "create ketctl hash:net family inet hashsize 1024 maxelem 65536\n", ""},
      {"doh\nketctl\n",
       "create ketctl-swap hash:net family inet hashsize 1024 maxelem 65536\n",
       "swap ketctl-swap ketctl\ndestroy ketctl-swap\n"},
      {"ketctl\nketctl-swap\ndoh\n",
       "destroy ketctl-swap\n"
       "create ketctl-swap hash:net family inet hashsize 1024 maxelem 65536\n",
       "swap ketctl-swap ketctl\ndestroy ketctl-swap\n"},
  };
  for (const Case& c : cases) {
    FakeRouter router;
    router.Answer({"ipset", "list", "-n"}, 0, c.listed, "");
    // A tail exists exactly in the cases where ketctl already exists, and the test uses that to
    // say the router was set up before. The chain and both rules are then answered as present and
    // correct.
    const bool in_place = !c.tail.empty();
    if (in_place) {
      // Presence of the chain is not enough: the listing gives both rules in their right order, in
      // the form iptables prints them, and so the flush and refill are not expected.
      router.Answer(kChainList, 0,
                    "-N KETCTL_MARK\n"
                    "-A KETCTL_MARK -m set --match-set doh dst -j RETURN\n"
                    "-A KETCTL_MARK -m set --match-set ketctl dst -j MARK --set-xmark "
                    "0x1/0xffffffff\n",
                    "");
      router.Answer(kExemptList, 0,
                    "100:\tfrom all fwmark 0x1 lookup main suppress_prefixlength 0\n", "");
      router.Answer(kRuleList, 0, "101:\tfrom all fwmark 0x1 lookup 51820\n", "");
    }
    // 63 networks, the whole space as two, a name: 65 set entries.
    std::vector<std::string> routes = Networks(kPerEntryRoutes - 1);
    // Placing the whole space second shows that its two halves keep its position in the restore
    // text too.
    routes.insert(routes.begin() + 1, "0.0.0.0/0");
    routes.push_back("host.example");
    SkippedRoutes skipped;
    ASSERT_TRUE(Apply(routes, {"9.9.9.9"}, "", "", {}, skipped));
    EXPECT_EQ(skipped.Named, std::vector<SkippedRoutes::Entry>{{"host.example"}});
    // There is no create or flush of ketctl here, unlike in kSetsHead, because the restore text
    // does that work. The set names are listed before the restore, since they decide which of the
    // three texts is written.
    std::vector<Argv> want = {
        {"ipset", "create", "doh", "hash:ip", "family", "inet", "-exist"},
        {"ipset", "list", "-n"},
        {"ipset", "-exist", "restore"},
        {"ipset", "flush", "doh"},
        {"ipset", "add", "doh", "9.9.9.9", "-exist"},
    };
    EXPECT_EQ(router.Calls(), Concat(want, LongChainAndRule(in_place))) << c.listed;
    const std::string target = c.tail.empty() ? "ketctl" : "ketctl-swap";
    std::string adds = fmt::format("add {} 10.0.0.0/24\nadd {} 0.0.0.0/1\nadd {} 128.0.0.0/1\n",
                                   target, target, target);
    // The first network was already written ahead of the two halves, so it is passed over here and
    // the remaining 62 follow in order.
    for (const std::string& r : Networks(kPerEntryRoutes - 1)) {
      if (r != "10.0.0.0/24") adds += fmt::format("add {} {}\n", target, r);
    }
    EXPECT_EQ(router.RestoreInput(), c.head + adds + c.tail) << c.listed;
  }
}

TEST(Apply, RestoreSizedForTheList) {
  FakeRouter router;
  ASSERT_TRUE(Apply(Networks(65535), {}, "", ""));
  const std::string in = router.RestoreInput();
  // At 65,535 networks the set already gets a limit of 131072, not the 65536 that would just hold
  // them. The text has one create line and 65,535 adds, which makes 65,536 line ends.
  EXPECT_TRUE(in.starts_with("create ketctl hash:net family inet hashsize 32768 maxelem 131072\n"))
      << in.substr(0, 80);
  EXPECT_EQ(std::count(in.begin(), in.end(), '\n'), 65536);
}

// A range goes into the set as the networks that cover it exactly, and is
// counted as those, so the set is sized for what it holds.
TEST(SetEntryCount, RangesCountTheirNetworks) {
  const std::pair<const char*, std::size_t> cases[] = {
      {"10.0.0.0/8", 1},
      {"10.1.2.3", 1},
      {"0.0.0.0/0", 2},
      {"0.0.0.0-255.255.255.255", 2},
      {"10.0.0.5-10.0.0.5", 1},
      {"10.0.0.0-10.0.0.255", 1},
      {"10.0.0.1-10.0.0.254", 14},
      {"0.0.0.1-255.255.255.254", 62},
      {"0.0.0.0-127.255.255.255", 1},
      {"255.255.255.255-255.255.255.255", 1},
      {"vpn.example.net", 0},
      {"10.0.0.5-10.0.0.0", 0},
  };
  for (const auto& [entry, want] : cases) EXPECT_EQ(SetEntryCount(entry), want) << entry;
}

TEST(Apply, RangesGoInAsTheirNetworks) {
  FakeRouter router;
  // Each network starts on a multiple of its size and stays inside the range. For .1 to .6 that is
  // .1/32, .2/31 (.2 and .3), .4/31 (.4 and .5) and .6/32; a /30 at .4 would reach .7. The last
  // range ends at the highest address, where stepping past the end would overflow 32 bits.
  ASSERT_TRUE(Apply({"10.0.0.1-10.0.0.6", "10.9.0.0/16", "255.255.255.254-255.255.255.255"}, {},
                    "", ""));
  std::vector<Argv> want = kSetsHead;
  for (const char* net : {"10.0.0.1/32", "10.0.0.2/31", "10.0.0.4/31", "hole", "10.0.0.6/32",
                          "10.9.0.0/16", "255.255.255.254/31"}) {
    if (std::string_view(net) == "hole") continue;
    want.push_back({"ipset", "add", "ketctl", net, "-exist"});
  }
  want.push_back({"ipset", "flush", "doh"});
  EXPECT_EQ(router.Calls(), Concat(want, ChainAndRule()));
}

// 3,000 ranges of 30 networks each and one range of almost every address:
// the set is sized from the networks, and each network goes in once.
TEST(Apply, RestoreSizedForTheNetworksOfRanges) {
  struct Case {
    std::vector<std::string> routes;
    std::size_t networks;
    std::string create;
  };
  std::vector<std::string> ranges;
  for (int i = 0; i < 3000; ++i) ranges.push_back(fmt::format("10.{0}.{1}.1-10.{0}.{1}.254", i / 256, i % 256));
  std::vector<std::string> huge = {"0.0.0.1-255.255.255.254"};
  // The huge range alone is 62 networks, few enough for one command each. These 64 more bring the
  // list to 126 entries and so into a restore.
  for (int i = 0; i < 64; ++i) huge.push_back(fmt::format("10.1.{}.0/24", i));
  // The first list has 3000 entries but 3000 * 14 = 42,000 networks, and gets the larger table.
  // The second has 126 networks and stays at the smallest size, however many addresses it spans.
  const Case cases[] = {
      {ranges, 3000 * 14, "create ketctl hash:net family inet hashsize 32768 maxelem 131072\n"},
      {huge, 62 + 64, "create ketctl hash:net family inet hashsize 1024 maxelem 65536\n"},
  };
  for (const Case& c : cases) {
    FakeRouter router;
    ASSERT_TRUE(Apply(c.routes, {}, "", ""));
    const std::string in = router.RestoreInput();
    EXPECT_TRUE(in.starts_with(c.create)) << in.substr(0, 80);
    // One line per network plus the create line. A count taken from the routes would give 3001 for
    // the first case where 42,001 is right.
    EXPECT_EQ(std::count(in.begin(), in.end(), '\n'), static_cast<std::ptrdiff_t>(c.networks + 1));
    // The search starts behind the create line. With no set listed the adds go straight into
    // ketctl, not ketctl-swap, so a dash could only come from a range passed on as text.
    EXPECT_EQ(in.find('-', c.create.size()), std::string::npos) << "a range reached ipset";
  }
}

// A list of more networks than the router can hold (ranges counted as
// their networks) is refused before anything runs; one of exactly as many
// loads.
TEST(Apply, ListPastTheBoundRefusedBeforeAnyCommand) {
  std::vector<std::string> routes(16129, "0.0.0.1-255.255.255.254");  // 62 networks each
  routes.push_back(" 0.0.0.0/0 ");  // two
  ASSERT_EQ(16129 * 62 + 2, static_cast<int>(kMaxSetEntries));
  EXPECT_TRUE(CheckRouteCount(routes, kMaxSetEntries));
  routes.push_back("10.0.0.0/8");
  FakeRouter router;
  const base::Status st = Apply(routes, {"9.9.9.9"}, "192.0.2.1", "eth1");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "route list too long: 1000001 networks, at most 1000000");
  // Apply and CheckRouteCount must word the refusal alike, so that a check made ahead of time
  // reports what Apply itself would say.
  EXPECT_EQ(CheckRouteCount(routes, kMaxSetEntries).error().message(), st.error().message());
  // The refusal comes before the first command, so a set-up that is already running keeps its old
  // list intact.
  EXPECT_TRUE(router.Calls().empty());
}

// A router's bound: half of what it has available, at kBytesPerSetEntry a
// network, never past kMaxSetEntries.
TEST(MaxSetEntries, FromAvailableMemory) {
  // 60 MiB is 62,914,560 bytes; half is 31,457,280, and at 80 bytes a network that is 393,216.
  // 160,000,000 bytes reach the cap of 1,000,000 exactly, and 64 GiB is held down to it.
  const std::pair<std::uint64_t, std::size_t> cases[] = {
      {0, 0},
      {60ull << 20, 393216},  // a 128 MB router with 60 MB to spare
      {150ull << 20, 983040},
      {160'000'000, 1'000'000},
      {64ull << 30, kMaxSetEntries},
  };
  for (const auto& [available, want] : cases) EXPECT_EQ(MaxSetEntries(available), want) << available;
  // This reads the memory of the machine the test runs on, so no exact value can be expected, only
  // that it lies above zero and within the cap.
  EXPECT_GT(RouterMaxSetEntries(), 0u);
  EXPECT_LE(RouterMaxSetEntries(), kMaxSetEntries);
  EXPECT_EQ(CheckRouteCount({"10.0.0.0/8", "10.0.0.1-10.0.0.6"}, 4).error().message(),
            "route list too long: 5 networks, at most 4");
  EXPECT_TRUE(CheckRouteCount({"10.0.0.0/8", "10.0.0.1-10.0.0.6"}, 5));
}

// However many entries are unusable, and however long, a few are named,
// each cut short, and the others only counted.
TEST(Apply, SkippedEntriesNamedFewAndShort) {
  FakeRouter router;
  std::vector<std::string> routes(1000, "bad.example");
  // The first name is far over the length limit and the second exactly at it. Only the first may
  // be marked as cut, which is the true in its expected entry below.
  routes[0] = std::string(100000, 'x');
  routes[1] = std::string(kSkippedNameBytes, 'y');
  routes.push_back("10.0.0.0/8");
  SkippedRoutes skipped;
  ASSERT_TRUE(Apply(routes, {}, "", "", {}, skipped));
  EXPECT_EQ(skipped.Count, 1000u);
  ASSERT_EQ(skipped.Named.size(), kSkippedNamed);
  EXPECT_EQ(skipped.Named[0], (SkippedRoutes::Entry{std::string(kSkippedNameBytes, 'x'), true}));
  EXPECT_EQ(skipped.Named[1], (SkippedRoutes::Entry{std::string(kSkippedNameBytes, 'y'), false}));
  EXPECT_EQ(skipped.Named[2], (SkippedRoutes::Entry{"bad.example", false}));
}

TEST(Apply, RefusedRestoreStopsEverything) {
  FakeRouter router;
  router.Answer({"ipset", "-exist", "restore"}, 1, "",
                "ipset v7.17: Error in line 3: Kernel error received: Cannot allocate memory\n");
  const base::Status st = Apply(Networks(100), {"9.9.9.9"}, "", "");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "ipset restore ketctl: ipset -exist restore: exit status 1: "
            "ipset v7.17: Error in line 3: Kernel error received: Cannot allocate memory");
  // The failed restore is the last command: no resolver is added and no chain is made for a set
  // that was not loaded.
  EXPECT_EQ(router.Calls().back(), (Argv{"ipset", "-exist", "restore"}));
}

// Only filling the route set can fail Apply. The failures prepared here hit the doh set, its
// entry, the table flush and a chain rule, and Apply still reports success.
TEST(Apply, OtherFailuresAreIgnored) {
  FakeRouter router;
  router.Answer({"ipset", "create", "doh", "hash:ip", "family", "inet", "-exist"}, 1, "", "nope");
  router.Answer({"ipset", "add", "doh", "9.9.9.9", "-exist"}, 1, "", "nope");
  router.Answer({"ip", "route", "flush", "table", "51820"}, 2, "", "nope");
  router.Answer({"iptables", "-t", "mangle", "-A", "KETCTL_MARK", "-m", "set", "--match-set",
                 "doh", "dst", "-j", "RETURN"},
                2, "", "Couldn't load match `set'");
  EXPECT_TRUE(Apply({"10.0.0.0/8"}, {"9.9.9.9"}, "192.0.2.1", "eth1"));
  // The four extra calls are the route's add, the flush of doh, the resolver's add and its host
  // route. The host route is still installed after the resolver's own set entry was refused.
  EXPECT_EQ(router.Calls().size(), kSetsHead.size() + 4 + ChainAndRule().size());
}

TEST(IsAcceptedIP, Forms) {
  const std::pair<const char*, bool> cases[] = {
      {"1.2.3.4", true},          {"0.0.0.0", true},         {"255.255.255.255", true},
      {"10.0.0.10", true},        {"256.1.1.1", false},      {"01.2.3.4", false},
      {"1.2.3.04", false},        {"1.2.3", false},          {"1.2.3.4.5", false},
      {"1.2.3.4/32", false},      {"1.2.3.4:53", false},     {"1..2.3", false},
      {"1.2.3.", false},          {".1.2.3", false},         {"1.2.3.4 ", false},
      {"dns.google", false},      {"localhost", false},      {"", false},
      // IPv6 has no place in an inet set or behind an IPv4 gateway.
      {"::", false},              {"::1", false},            {"2001:db8::8:800:200c:417a", false},
      {"::ffff:1.2.3.4", false},  {"fe80::1%eth0", false},   {"2001:db8::/32", false},
      {"[::1]:53", false},        {"2001:db8:::1", false},   {"::ffff:01.2.3.4", false},
      {"host:8080", false},       {"1.2.3.4::", false},
  };
  for (auto [text, want] : cases) EXPECT_EQ(IsAcceptedIP(text), want) << text;
}

TEST(ConfigureTUN, Addresses) {
  struct Case {
    const char* text;
    std::vector<std::string> addrs;  // empty with no link-up when blank
    bool link_up;
  };
  // Text that is blank as a whole runs nothing, not even the link command. A single comma is not
  // blank: it yields no address, but the link is still brought up.
  const Case cases[] = {
      {"", {}, false},
      {" \t\n", {}, false},
      {" 10.7.0.2/32 ", {"10.7.0.2/32"}, true},
      {"10.7.0.2/32, fd00::2/128", {"10.7.0.2/32", "fd00::2/128"}, true},
      {",10.7.0.2/32,,  ,fd00::2/128,", {"10.7.0.2/32", "fd00::2/128"}, true},
      {",", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FakeRouter router;
    EXPECT_TRUE(ConfigureTUN(c.text));
    std::vector<Argv> want;
    for (const std::string& a : c.addrs) want.push_back({"ip", "addr", "add", a, "dev", "kettun"});
    if (c.link_up) want.push_back({"ip", "link", "set", "dev", "kettun", "up"});
    EXPECT_EQ(router.Calls(), want);
  }
}

TEST(ConfigureTUN, RejectedAddressIgnored) {
  FakeRouter router;
  router.Answer({"ip", "addr", "add", "bad", "dev", "kettun"}, 1, "", "Error: any valid prefix is expected");
  router.Answer({"ip", "link", "set", "dev", "kettun", "up"}, 1, "", "Cannot find device");
  // Both a bad address and a failing link command are passed over, and the good address after the
  // bad one is still tried. Success from ConfigureTUN therefore does not prove that the link is
  // up.
  EXPECT_TRUE(ConfigureTUN("bad,10.7.0.2/32"));
  EXPECT_EQ(router.Calls(), (std::vector<Argv>{
      {"ip", "addr", "add", "bad", "dev", "kettun"},
      {"ip", "addr", "add", "10.7.0.2/32", "dev", "kettun"},
      {"ip", "link", "set", "dev", "kettun", "up"},
  }));
}

// Replaced, never flushed: the guard's route in the same table stays, and
// marked packets never find the table empty.
TEST(ApplyPostUp, ReplacesTheTunnelRoute) {
  FakeRouter router;
  EXPECT_TRUE(ApplyPostUp());
  EXPECT_EQ(router.Calls(), (std::vector<Argv>{
      {"ip", "route", "replace", "default", "dev", "kettun", "table", "51820"},
  }));
}

TEST(ApplyPostUp, RouteAddFailure) {
  FakeRouter router;
  router.Answer({"ip", "route", "replace", "default", "dev", "kettun", "table", "51820"}, 2, "",
                "Cannot find device \"kettun\"\n");
  // Unlike the address step, this failure is returned: without the route the tunnel would carry no
  // marked traffic. The message is the command's own, with no prefix naming a step.
  const base::Status st = ApplyPostUp();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "ip route replace default dev kettun table 51820: exit status 2: "
            "Cannot find device \"kettun\"");
}

// The order follows what the kernel allows. iptables will not delete a chain that is still jumped
// to or still has rules, so both jumps go first, then the contents, then the chain.
std::vector<Argv> TeardownHead() {
  return {
      {"sh", "-c", "iptables -t mangle -D OUTPUT -j KETCTL_MARK 2>/dev/null"},
      {"sh", "-c", "iptables -t mangle -D PREROUTING -j KETCTL_MARK 2>/dev/null"},
      {"iptables", "-t", "mangle", "-F", "KETCTL_MARK"},
      {"iptables", "-t", "mangle", "-X", "KETCTL_MARK"},
      {"sh", "-c", "ip rule del fwmark 1 lookup 51820 2>/dev/null"},
      {"sh", "-c", "ip rule del fwmark 1 lookup main suppress_prefixlength 0 2>/dev/null"},
      {"ip", "route", "flush", "table", "51820"},
  };
}

// The sets come last because a set that a rule still matches cannot be destroyed. ketctl and doh
// are flushed before that, so even a refused destroy leaves them empty. ketctl-swap is there for a
// load that was cut short.
const std::vector<Argv> kTeardownTail = {
    {"ip6tables", "-t", "mangle", "-D", "OUTPUT", "-j", "KETCTL_MARK"},
    {"ip6tables", "-t", "mangle", "-D", "PREROUTING", "-j", "KETCTL_MARK"},
    {"ip6tables", "-t", "mangle", "-F", "KETCTL_MARK"},
    {"ip6tables", "-t", "mangle", "-X", "KETCTL_MARK"},
    {"ip", "-6", "rule", "del", "fwmark", "1", "lookup", "51820"},
    {"ip", "-6", "rule", "del", "fwmark", "1", "lookup", "main"},
    {"ip", "-6", "route", "flush", "table", "51820"},
    {"ipset", "destroy", "ketctl6"},
    {"ipset", "destroy", "doh6"},
    {"ipset", "flush", "ketctl"},
    {"ipset", "flush", "doh"},
    {"ipset", "destroy", "ketctl"},
    {"ipset", "destroy", "doh"},
    {"ipset", "destroy", "ketctl-swap"},
};

TEST(Teardown, WithoutHostRoutes) {
  // Each case lacks at least one of gateway, device and addresses, and one missing piece is enough
  // for no route to be deleted. The rest of the teardown runs unchanged.
  const HostRoutes cases[] = {
      {},
      {.Gateway = "", .Dev = "eth1", .IPs = {"9.9.9.9"}},
      {.Gateway = "192.0.2.1", .Dev = "", .IPs = {"9.9.9.9"}},
      {.Gateway = "192.0.2.1", .Dev = "eth1", .IPs = {}},
  };
  for (const HostRoutes& hosts : cases) {
    FakeRouter router;
    Teardown(hosts);
    EXPECT_EQ(router.Calls(), Concat(TeardownHead(), kTeardownTail));
  }
}

TEST(Teardown, HostRoutes) {
  FakeRouter router;
  // Only the addresses Apply gave a host route: no host names, no IPv6.
  Teardown({.Gateway = "192.0.2.1",
            .Dev = "eth1",
            .IPs = {" 9.9.9.9 ", "", "dns.example", "2001:db8::1", "149.112.112.112"}});
  std::vector<Argv> want = Concat(TeardownHead(), {
      {"ip", "route", "del", "9.9.9.9/32", "via", "192.0.2.1", "dev", "eth1", "table", "main"},
      {"ip", "route", "del", "149.112.112.112/32", "via", "192.0.2.1", "dev", "eth1", "table",
       "main"},
  });
  EXPECT_EQ(router.Calls(), Concat(want, kTeardownTail));
}

TEST(Teardown, EveryCommandFailing) {
  FakeRouter router;
  std::vector<Argv> all = Concat(TeardownHead(), {{"ip", "route", "del", "9.9.9.9/32", "via",
                                                   "192.0.2.1", "dev", "eth1", "table", "main"}});
  all = Concat(all, kTeardownTail);
  // Failing every command, and not just one, shows that no step depends on the result of an
  // earlier one: the recorded calls are still the complete list in order.
  for (const Argv& a : all) router.Answer(a, 1, "", "not there");
  Teardown({.Gateway = "192.0.2.1", .Dev = "eth1", .IPs = {"9.9.9.9"}});
  EXPECT_EQ(router.Calls(), all);
}

// The guard tears down once, when it goes or when it is run, whichever
// comes first; a moved-from or released guard runs nothing.
TEST(TeardownGuard, TearsDownOnceOnEveryWayOut) {
  const HostRoutes hosts{.Gateway = "192.0.2.1", .Dev = "eth1", .IPs = {"9.9.9.9"}};
  // The calls of a direct Teardown serve as the measure for the blocks below. A guard that tore
  // down twice would record this list twice and fail the comparison.
  std::vector<Argv> whole;
  {
    FakeRouter router;
    Teardown(hosts);
    whole = router.Calls();
  }
  {
    FakeRouter router;
    { const TeardownGuard guard(hosts); }
    EXPECT_EQ(router.Calls(), whole);
  }
  {
    FakeRouter router;
    TeardownGuard guard(hosts);
    guard.Run();
    EXPECT_EQ(router.Calls(), whole);
    // Run disarms the guard, so neither this second call nor the destructor at the end of the
    // block repeats the teardown.
    guard.Run();
    EXPECT_FALSE(guard.armed());
    EXPECT_EQ(router.Calls(), whole);
  }
  {
    FakeRouter router;
    {
      TeardownGuard first(hosts);
      // Moving hands over the duty to tear down, first by construction and then by assignment into
      // an empty guard. Three guards are destroyed at the end of the block, but only the last
      // holder runs anything.
      TeardownGuard second(std::move(first));
      EXPECT_FALSE(first.armed());  // NOLINT(bugprone-use-after-move): moved-from state is the point
      EXPECT_TRUE(second.armed());
      TeardownGuard third;
      third = std::move(second);
      EXPECT_TRUE(router.Calls().empty());
    }
    EXPECT_EQ(router.Calls(), whole);
  }
  {
    FakeRouter router;
    {
      TeardownGuard guard(hosts);
      guard.Release();
    }
    EXPECT_TRUE(router.Calls().empty());
  }
}

// An iptables that waits for the xtables lock forever: each hanging command
// is killed (with what it started) and counts as failed, every later step
// still runs, and the whole teardown stays within a service manager's stop
// timeout.
TEST(Teardown, HangingCommandsAreKilledAndTheRestRuns) {
  // One stuck command, then four of them. The four take turns, so each may use little more than a
  // second if the whole is to end within the five seconds checked below.
  const std::vector<std::vector<Argv>> hanging = {
      {{"iptables", "-t", "mangle", "-F", "KETCTL_MARK"}},
      {{"iptables", "-t", "mangle", "-F", "KETCTL_MARK"},
       {"iptables", "-t", "mangle", "-X", "KETCTL_MARK"},
       {"sh", "-c", "iptables -t mangle -D OUTPUT -j KETCTL_MARK 2>/dev/null"},
       {"sh", "-c", "iptables -t mangle -D PREROUTING -j KETCTL_MARK 2>/dev/null"}},
  };
  for (const auto& hangs : hanging) {
    FakeRouter router;
    for (const Argv& a : hangs) router.Hang(a);
    const auto start = std::chrono::steady_clock::now();
    Teardown();
    const auto took = std::chrono::steady_clock::now() - start;
    // The list is the same as in an undisturbed teardown, so a killed command is neither retried
    // nor does it cut the sequence short.
    EXPECT_EQ(router.Calls(), Concat(TeardownHead(), kTeardownTail));
    EXPECT_LT(took, std::chrono::seconds(5));
    const auto pids = router.HungPids();
    EXPECT_EQ(pids.size(), hangs.size());
    // Signal 0 sends nothing and only asks whether the process exists. A killed child that nobody
    // has waited for still counts as existing, so this also requires that it was reaped.
    for (pid_t pid : pids) EXPECT_NE(::kill(pid, 0), 0) << "still running: " << pid;
  }
}

TEST(Teardown, WithoutAnyRouterProgram) {
  FakeRouter router;
  ::setenv("PATH", "", 1);  // restored by the router
  Teardown();
  EXPECT_TRUE(router.Calls().empty());
}

TEST(DefaultRoute, Outputs) {
  struct Case {
    const char* out;
    const char* gateway;
    const char* dev;
    const char* err;
  };
  const Case cases[] = {
      {"default via 192.0.2.1 dev eth1 proto static metric 10\n", "192.0.2.1", "eth1", nullptr},
      {"default dev wg0 scope link\n", "", "wg0", nullptr},
      {"default via 192.0.2.1 dev eth1\ndefault dev eth2\n", "192.0.2.1", "eth2", nullptr},
      {"default via 192.0.2.1 dev eth1 metric 5\ndefault via 198.51.100.1 dev eth2 metric 9\n",
       "198.51.100.1", "eth2", nullptr},
      {"\tdefault\tvia  192.0.2.1\n  dev\teth1  \n", "192.0.2.1", "eth1", nullptr},
      {"default dev eth1 via", "", "eth1", nullptr},
      {"", "", "", "no default route: \"\""},
      {"\n\n", "", "", "no default route: \"\""},
      {"default via 192.0.2.1 dev", "", "", "no default route: \"default via 192.0.2.1 dev\""},
      {"default via 192.0.2.1\nblackhole default\n", "", "",
       "no default route: \"default via 192.0.2.1\\nblackhole default\""},
      {"default dev dev", "", "dev", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    FakeRouter router;
    router.Answer(kShowDefault, 0, c.out, "");
    const base::Result<WANRoute> r = DefaultRoute();
    // A null err marks a case that must succeed. The error texts quote the trimmed output with its
    // line breaks escaped, so they stay on one line.
    if (c.err != nullptr) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->Gateway, c.gateway);
    EXPECT_EQ(r->Dev, c.dev);
    EXPECT_EQ(router.Calls(), std::vector<Argv>{kShowDefault});
  }
}

TEST(DefaultRoute, ProgramFailureUnwrapped) {
  {
    FakeRouter router;
    // The output holds a usable device, but with a failing exit status it must not be read. The
    // error is the bare status, without the command or what it printed.
    router.Answer(kShowDefault, 2, "default dev eth1\n", "Error: something broke\n");
    const base::Result<WANRoute> r = DefaultRoute();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "exit status 2");
  }
  {
    FakeRouter router;
    ::setenv("PATH", "", 1);
    const base::Result<WANRoute> r = DefaultRoute();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "exec: \"ip\": executable file not found in $PATH");
    // The sentinel has to be recognisable through Is, so that a caller can tell a program that is
    // not installed from one that failed.
    EXPECT_TRUE(base::Is(r.error(), ErrNotFound()));
  }
}

}  // namespace
}  // namespace ketctl::netcfg

namespace ketctl::netcfg {
namespace {

// A session that stops beside a guard leaves the guard whole: only the
// tunnel's routes and the resolver's host routes go.
TEST(Teardown, KeepingTheGuard) {
  FakeRouter router;
  {
    // The inner block ends the guard's life, and with it triggers the teardown, before the calls
    // are compared.
    const TeardownGuard rules({.Gateway = "192.0.2.1", .Dev = "eth1", .IPs = {"9.9.9.9"}},
                              Sets::kKeep);
  }
  // The tunnel's default route is deleted by its device instead of by flushing table 51820,
  // because the guard's prohibit route lives in the same table. Chain, rules and sets do not
  // appear, so marked traffic now meets that prohibit route.
  EXPECT_EQ(router.Calls(),
            (std::vector<Argv>{
                {"ip", "route", "del", "default", "dev", "kettun", "table", "51820"},
                {"ip", "-6", "route", "del", "default", "dev", "kettun", "table", "51820"},
                {"ip", "route", "del", "9.9.9.9/32", "via", "192.0.2.1", "dev", "eth1", "table",
                 "main"},
            }));
}

const Argv kSetNames = {"ipset", "list", "-n"};
const Argv kTable = {"ip", "route", "show", "table", "51820"};
const Argv kTable6 = {"ip", "-6", "route", "show", "table", "51820"};
// The high metric makes this a fallback. While the tunnel's default route is in the table its
// lower metric wins; once it is gone, marked packets are refused here instead of going on to the
// main table and out in the open.
const Argv kGuardRoute = {"ip", "route", "replace", "prohibit", "default", "table", "51820",
                          "metric", "65535"};
const Argv kGuardRoute6 = {"ip", "-6", "route", "replace", "prohibit", "default", "table",
                           "51820", "metric", "65535"};
const Argv kChainList6 = {"ip6tables", "-t", "mangle", "-S", "KETCTL_MARK"};
const Argv kExemptList6 = {"ip", "-6", "rule", "list", "fwmark", "1", "lookup", "main", "pref",
                           "100"};
const Argv kRuleList6 = {"ip", "-6", "rule", "list", "fwmark", "1", "lookup", "51820", "pref",
                         "101"};
// MarkingCalls turns this into the IPv6 rule by replacing the program at position 0 and the set
// name at position 8, so the number and order of the words matter.
const Argv kMarkRule = {"iptables", "-t", "mangle", "-A", "KETCTL_MARK", "-m", "set",
                        "--match-set", "ketctl", "dst", "-j", "MARK", "--set-xmark",
                        "0x1/0xffffffff"};

// The operation is -C to look, -A to add or -D to delete; the rest must be the same in all three,
// as iptables finds a rule by its full text.
Argv MarkJump(const char* tables, const char* op, const char* hook) {
  return {tables, "-t", "mangle", op, hook, "-j", "KETCTL_MARK"};
}

// The marking's part of an install, IPv4 or IPv6: each piece looked at,
// and made when missing.
std::vector<Argv> MarkingCalls(bool v6, bool missing) {
  const char* tables = v6 ? "ip6tables" : "iptables";
  const Argv ip = v6 ? Argv{"ip", "-6"} : Argv{"ip"};
  auto IP = [&](const Argv& tail) {
    Argv out = ip;
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  };
  // Both rules are dealt with before the chain. By the time packets can be marked, the lookups
  // that give the mark its meaning are in place.
  std::vector<Argv> out = {v6 ? kExemptList6 : kExemptList};
  if (missing) {
    out.push_back(IP({"rule", "add", "fwmark", "1", "lookup", "main", "suppress_prefixlength", "0",
                      "pref", "100"}));
  }
  out.push_back(v6 ? kRuleList6 : kRuleList);
  if (missing) out.push_back(IP({"rule", "add", "fwmark", "1", "lookup", "51820", "pref", "101"}));
  out.push_back(v6 ? kChainList6 : kChainList);
  // A chain that is not right is built anew as a whole: created, flushed, then the resolver's
  // RETURN ahead of the MARK. The flush covers a chain that exists with other contents.
  if (missing) {
    out.push_back({tables, "-t", "mangle", "-N", "KETCTL_MARK"});
    out.push_back({tables, "-t", "mangle", "-F", "KETCTL_MARK"});
    out.push_back({tables, "-t", "mangle", "-A", "KETCTL_MARK", "-m", "set", "--match-set",
                   v6 ? "doh6" : "doh", "dst", "-j", "RETURN"});
    Argv mark = kMarkRule;
    mark[0] = tables;
    if (v6) mark[8] = "ketctl6";
    out.push_back(mark);
  }
  // Each jump is checked and added before the next one is looked at, so the looks and the
  // additions alternate in the expected list.
  for (const char* hook : {"OUTPUT", "PREROUTING"}) {
    out.push_back(MarkJump(tables, "-C", hook));
    if (missing) out.push_back(MarkJump(tables, "-A", hook));
  }
  return out;
}

// On a bare router: the sets it matches are made, then the guard's route,
// then the rules and the marking, IPv4 and then IPv6; on a router that has
// it all, only the looks; a refused route fails the install.
TEST(InstallGuard, MakesOnlyWhatIsMissing) {
  {
    FakeRouter router;
    for (const char* t : {"iptables", "ip6tables"}) {
      // The -C checks need an explicit failure, because an unanswered command succeeds and would
      // read as a jump that is present. The listings of rules and routes need no answer: empty
      // output already means missing.
      for (const char* hook : {"OUTPUT", "PREROUTING"}) router.Answer(MarkJump(t, "-C", hook), 1, "", "");
    }
    router.Answer(kChainList6, 1, "", "");
    const RulesCheck check = CheckGuard();
    EXPECT_TRUE(check.InForce);
    // The names come in the order the pieces were made. The four sets were created too, as the
    // calls below show, but they are not reported as restored.
    EXPECT_EQ(check.Restored,
              (std::vector<std::string>{
                  "guard route", "exemption rule", "policy rule", "mark chain",
                  "mark OUTPUT jump", "mark PREROUTING jump", "IPv6 guard route",
                  "IPv6 exemption rule", "IPv6 policy rule", "IPv6 mark chain",
                  "IPv6 mark OUTPUT jump", "IPv6 mark PREROUTING jump"}));
    // The sets come first, since the chain's rules name them, and the guard's route precedes the
    // marking, so no packet is marked before there is something to refuse it. The set names are
    // listed once and serve both families.
    std::vector<Argv> want = {
        kSetNames,
        {"ipset", "create", "ketctl", "hash:net", "family", "inet", "-exist"},
        {"ipset", "create", "doh", "hash:ip", "family", "inet", "-exist"},
        kTable, kGuardRoute};
    want = Concat(want, MarkingCalls(false, true));
    want = Concat(want, {{"ipset", "create", "ketctl6", "hash:net", "family", "inet6", "-exist"},
                         {"ipset", "create", "doh6", "hash:ip", "family", "inet6", "-exist"},
                         kTable6, kGuardRoute6});
    EXPECT_EQ(router.Calls(), Concat(want, MarkingCalls(true, true)));
  }
  {
    FakeRouter router;
    router.Answer(kSetNames, 0, "ketctl\ndoh\nketctl6\ndoh6\n", "");
    router.Answer(kTable, 0, "prohibit default metric 65535 \n", "");
    // IPv6 listings carry extra words, here "dev lo" and "pref medium", and the route must still
    // be recognised as the guard's.
    router.Answer(kTable6, 0, "prohibit default dev lo metric 65535 pref medium\n", "");
    router.Answer(kExemptList, 0, "100: from all fwmark 0x1 lookup main suppress_prefixlength 0\n", "");
    router.Answer(kRuleList, 0, "101: from all fwmark 0x1 lookup 51820\n", "");
    router.Answer(kExemptList6, 0, "100: from all fwmark 0x1 lookup main suppress_prefixlength 0\n", "");
    router.Answer(kRuleList6, 0, "101: from all fwmark 0x1 lookup 51820\n", "");
    router.Answer(kChainList, 0,
                  "-N KETCTL_MARK\n"
                  "-A KETCTL_MARK -m set --match-set doh dst -j RETURN\n"
                  "-A KETCTL_MARK -m set --match-set ketctl dst -j MARK --set-xmark 0x1/0xffffffff\n",
                  "");
    router.Answer(kChainList6, 0,
                  "-N KETCTL_MARK\n"
                  "-A KETCTL_MARK -m set --match-set doh6 dst -j RETURN\n"
                  "-A KETCTL_MARK -m set --match-set ketctl6 dst -j MARK --set-xmark 0x1/0xffffffff\n",
                  "");
    const RulesCheck check = CheckGuard();
    EXPECT_TRUE(check.InForce);
    EXPECT_EQ(check.Restored, std::vector<std::string>{});
    // Looks only: no set, route, rule or chain command that changes anything may appear when all
    // is in place, so the check can be repeated without disturbing traffic.
    EXPECT_EQ(router.Calls(),
              Concat(Concat(Concat({kSetNames, kTable}, MarkingCalls(false, false)), {kTable6}),
                     MarkingCalls(true, false)));
  }
  {
    FakeRouter router;
    router.Answer(kGuardRoute, 2, "", "Error: Invalid argument");
    const base::Status st = InstallGuard();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "guard: ip route replace prohibit default table 51820 metric 65535: exit status 2: "
              "Error: Invalid argument");
    // The same refusal seen through CheckGuard: it returns no error, but InForce is false, as the
    // IPv4 route is what makes the guard effective.
    EXPECT_FALSE(CheckGuard().InForce);
  }
  {
    // IPv6 is best effort: a router without it still has its IPv4 guard.
    FakeRouter router;
    router.Answer(kGuardRoute6, 2, "", "RTNETLINK answers: Address family not supported");
    router.Answer(kChainList6, 1, "", "");
    router.Answer(MarkJump("ip6tables", "-C", "OUTPUT"), 1, "", "");
    router.Answer(MarkJump("ip6tables", "-A", "OUTPUT"), 3, "", "can't initialize ip6tables");
    EXPECT_TRUE(InstallGuard());
  }
}

// Between sessions everything the guard holds goes, the sets last and never
// emptied; beside a running session (its tunnel's route in the table) only
// the guard's routes and the sets a session no longer uses.
TEST(RemoveGuard, EverythingOrOnlyTheRefusal) {
  const std::vector<Argv> marking[2] = {
      {MarkJump("iptables", "-D", "OUTPUT"), MarkJump("iptables", "-D", "PREROUTING"),
       {"iptables", "-t", "mangle", "-F", "KETCTL_MARK"},
       {"iptables", "-t", "mangle", "-X", "KETCTL_MARK"},
       {"ip", "rule", "del", "fwmark", "1", "lookup", "51820"},
       {"ip", "rule", "del", "fwmark", "1", "lookup", "main"}},
      {MarkJump("ip6tables", "-D", "OUTPUT"), MarkJump("ip6tables", "-D", "PREROUTING"),
       {"ip6tables", "-t", "mangle", "-F", "KETCTL_MARK"},
       {"ip6tables", "-t", "mangle", "-X", "KETCTL_MARK"},
       {"ip", "-6", "rule", "del", "fwmark", "1", "lookup", "51820"},
       {"ip", "-6", "rule", "del", "fwmark", "1", "lookup", "main"}},
  };
  const Argv del = {"ip", "route", "del", "prohibit", "default", "table", "51820", "metric", "65535"};
  const Argv del6 = {"ip", "-6", "route", "del", "prohibit", "default", "table", "51820", "metric",
                     "65535"};
  const std::vector<Argv> sets = {{"ipset", "destroy", "ketctl6"},
                                  {"ipset", "destroy", "doh6"},
                                  {"ipset", "destroy", "ketctl"},
                                  {"ipset", "destroy", "doh"}};
  // The two passes differ in the marking alone. Beside a running session the tunnel still needs
  // the chain and rules, so those deletions are left out, while the prohibit routes go in both.
  for (const bool running : {false, true}) {
    SCOPED_TRACE(running);
    FakeRouter router;
    if (running) {
      router.Answer(kTable, 0, "default dev kettun scope link \nprohibit default metric 65535 \n", "");
      router.Answer(kTable6, 0, "default dev kettun metric 1024 pref medium\n", "");
    }
    RemoveGuard();
    std::vector<Argv> want = {kTable};
    if (!running) want = Concat(want, marking[0]);
    want = Concat(want, {del, kTable6});
    if (!running) want = Concat(want, marking[1]);
    want.push_back(del6);
    // The destroys are expected in both passes and without a flush before them. The kernel refuses
    // to destroy a set that a rule still uses, so a running session keeps its sets, whereas a
    // flush would have succeeded and emptied them.
    EXPECT_EQ(router.Calls(), Concat(want, sets));
  }
}

// A short list beside the guard is loaded as a long one is: the set that
// exists is refilled by a swap, never emptied in place.
TEST(ApplyGuarded, ShortListRefilledBySwap) {
  FakeRouter router;
  router.Answer(kSetNames, 0, "ketctl\ndoh\n", "");
  SkippedRoutes skipped;
  // A single network would go in by flush and ipset add under Apply. Here that would leave a
  // moment with an empty set, in which listed traffic is not marked and so escapes the guard.
  ASSERT_TRUE(ApplyGuarded({"10.0.0.0/8"}, {}, "", "", {}, skipped));
  for (const Argv& call : router.Calls()) {
    EXPECT_NE(call, (Argv{"ipset", "flush", "ketctl"}));
  }
  // The add directly followed by the swap shows that the new set was complete before it took the
  // old one's name.
  EXPECT_NE(router.RestoreInput().find("add ketctl-swap 10.0.0.0/8\nswap ketctl-swap ketctl\n"),
            std::string::npos)
      << router.RestoreInput();
}

// After a flush the marking comes back in one restore per family, without
// flushing the table; a chain that is whole is left alone, and only a
// missing jump is added.
TEST(RestoreMarking, OneRestoreOfWhatIsMissing) {
  const Argv save = {"iptables-save", "-t", "mangle"};
  const Argv save6 = {"ip6tables-save", "-t", "mangle"};
  const std::string chain =
      ":KETCTL_MARK - [0:0]\n"
      "-A KETCTL_MARK -m set --match-set doh dst -j RETURN\n"
      "-A KETCTL_MARK -m set --match-set ketctl dst -j MARK --set-xmark 0x1/0xffffffff\n";
  {
    SCOPED_TRACE("flushed");
    FakeRouter router;
    // A failing save is taken as "nothing is there", so the complete marking is written for both
    // families.
    router.Answer(save, 1, "", "iptables-save: table mangle does not exist");
    EXPECT_EQ(RestoreMarking(true),
              (std::vector<std::string>{"mark chain", "mark OUTPUT jump", "mark PREROUTING jump",
                                        "IPv6 mark chain", "IPv6 mark OUTPUT jump",
                                        "IPv6 mark PREROUTING jump"}));
    EXPECT_EQ(router.Calls(), (std::vector<Argv>{save, {"iptables-restore", "--noflush"}, save6,
                                                 {"ip6tables-restore", "--noflush"}}));
    // The two restores' inputs appear one after the other. Each ends in COMMIT, so its chain and
    // jumps take effect together, and --noflush leaves other rules in the mangle table alone.
    EXPECT_EQ(router.RestoreInput(),
              "*mangle\n" + chain +
                  "-A OUTPUT -j KETCTL_MARK\n-A PREROUTING -j KETCTL_MARK\nCOMMIT\n"
                  "*mangle\n:KETCTL_MARK - [0:0]\n"
                  "-A KETCTL_MARK -m set --match-set doh6 dst -j RETURN\n"
                  "-A KETCTL_MARK -m set --match-set ketctl6 dst -j MARK --set-xmark 0x1/0xffffffff\n"
                  "-A OUTPUT -j KETCTL_MARK\n-A PREROUTING -j KETCTL_MARK\nCOMMIT\n");
  }
  {
    SCOPED_TRACE("a jump missing");
    FakeRouter router;
    router.Answer(save, 0, "*mangle\n:PREROUTING ACCEPT [0:0]\n" + chain + "-A OUTPUT -j KETCTL_MARK\nCOMMIT\n", "");
    EXPECT_EQ(RestoreMarking(false), std::vector<std::string>{"mark PREROUTING jump"});
    // The chain is not declared again here. Naming it in a restore would empty it even with
    // --noflush, and its rules are whole already.
    EXPECT_EQ(router.RestoreInput(), "*mangle\n-A PREROUTING -j KETCTL_MARK\nCOMMIT\n");
  }
  {
    // A router without ip6tables: nothing is said to be put back.
    SCOPED_TRACE("no ip6tables");
    FakeRouter router;
    router.Answer(save, 0, chain + "-A PREROUTING -j KETCTL_MARK\n-A OUTPUT -j KETCTL_MARK\n", "");
    router.Answer(save6, 127, "", "ip6tables-save: not found");
    router.Answer({"ip6tables-restore", "--noflush"}, 127, "", "ip6tables-restore: not found");
    // The IPv6 restore is attempted and fails, and the result names only pieces really put back,
    // so it stays empty.
    EXPECT_EQ(RestoreMarking(true), std::vector<std::string>{});
  }
  {
    SCOPED_TRACE("whole");
    FakeRouter router;
    // The jumps are given in the opposite order to the one they are written in, which must not
    // matter. With everything found, the save is the only command and no restore follows.
    router.Answer(save, 0, chain + "-A PREROUTING -j KETCTL_MARK\n-A OUTPUT -j KETCTL_MARK\n", "");
    EXPECT_EQ(RestoreMarking(false), std::vector<std::string>{});
    EXPECT_EQ(router.Calls(), std::vector<Argv>{save});
  }
}

}  // namespace
}  // namespace ketctl::netcfg
