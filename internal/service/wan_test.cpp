/*
 * Checks the WAN functions on replies and records built in the code, with no netifd or file
 * involved. Reply makes the JSON that ParseInterfaceStatus reads, and the first test hands the
 * parsed result straight to WanChanged, so the two are tested as a pair. The other tests take
 * parsing, the merge with the session's route and the record's text one at a time.
 */
#include "internal/service/wan.h"

#include <gtest/gtest.h>

namespace ketctl::service {
namespace {

// netifd's replies as `ubus call network.interface.wan status` gives them,
// trimmed to what matters.
std::string Reply(bool up, const std::string& addr, const std::string& gw, const std::string& dev) {
  return std::string("{\"up\": ") + (up ? "true" : "false") +
         ", \"l3_device\": \"" + dev + "\", \"ipv4-address\": [{\"address\": \"" + addr +
         "\", \"mask\": 24}], \"route\": [{\"target\": \"10.0.0.0\", \"mask\": 8, \"nexthop\": \"192.0.2.9\"},"
         " {\"target\": \"0.0.0.0\", \"mask\": 0, \"nexthop\": \"" + gw + "\", \"table\": 100},"
         " {\"target\": \"0.0.0.0\", \"mask\": 0, \"nexthop\": \"" + gw + "\", \"source\": \"0.0.0.0/0\"}]}";
}

TEST(WanChanged, AgainstWhatTheTunnelStartedWith) {
  const WanState running{.address = "192.0.2.10", .gateway = "192.0.2.1", .device = "eth1"};
  struct Case {
    const char* name;
    std::string reply;
    bool tunnel_runs;
    bool want;
  };
  // The three rows with a new value differ from running in one field each, so a comparison that
  // left out a field would fail its row.
  const Case cases[] = {
      {"renewed, same", Reply(true, "192.0.2.10", "192.0.2.1", "eth1"), true, false},
      {"new address", Reply(true, "192.0.2.11", "192.0.2.1", "eth1"), true, true},
      {"new gateway", Reply(true, "192.0.2.10", "192.0.2.254", "eth1"), true, true},
      {"new device", Reply(true, "192.0.2.10", "192.0.2.1", "pppoe-wan"), true, true},
      {"down", Reply(false, "", "", "eth1"), true, false},
      {"down, nothing runs", Reply(false, "", "", ""), false, false},
      {"up, nothing runs", Reply(true, "192.0.2.10", "192.0.2.1", "eth1"), false, true},
      {"no reply", "", true, false},
      {"not an object", "[true]", true, false},
      {"up is a string", "{\"up\": \"true\"}", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WanChanged(ParseInterfaceStatus(c.reply), c.tunnel_runs ? std::optional(running) : std::nullopt),
              c.want);
  }
}

TEST(ParseInterfaceStatus, TheMainTablesDefaultRoute) {
  const auto w = ParseInterfaceStatus(Reply(true, "198.51.100.2", "198.51.100.1", "eth0.2"));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->address, "198.51.100.2");
  EXPECT_EQ(w->gateway, "198.51.100.1");
  EXPECT_EQ(w->device, "eth0.2");
  const auto bare = ParseInterfaceStatus("{\"up\": true}");
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, WanState{});
}

TEST(TunnelWan, TheSessionsRouteWhereItDiffers) {
  const WanState reported{.address = "a", .gateway = "g1", .device = "eth1"};
  EXPECT_EQ(TunnelWan(reported, "g1", "eth1"), reported);
  // Point-to-point: no gateway in the session.
  EXPECT_EQ(TunnelWan(reported, "", "eth1"), reported);
  EXPECT_EQ(TunnelWan(reported, "g0", "eth1").gateway, "g0");
  EXPECT_EQ(TunnelWan(reported, "g1", "eth9").device, "eth9");
  // No gateway was reported here, so "g1" is not taken over; the device needs no reported
  // counterpart.
  EXPECT_EQ(TunnelWan(std::nullopt, "g1", "eth1"), (WanState{.address = "", .gateway = "", .device = "eth1"}));
}

TEST(WanRecord, RoundTripAndRefusals) {
  // The blank in the address and the empty gateway must both survive: only the first blank after a
  // key separates it from its value.
  WanRecord r{.owner = 1234, .owner_start = "5678", .wan = {.address = "a b", .gateway = "", .device = "d"}};
  const auto back = ParseWanRecord(FormatWanRecord(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->owner, 1234);
  EXPECT_EQ(back->owner_start, "5678");
  EXPECT_EQ(back->wan, r.wan);
  EXPECT_FALSE(ParseWanRecord(""));
  // Apart from one wrong item, the version here and the pid in the next text, both records are
  // well formed, so nothing else explains the refusal.
  EXPECT_FALSE(ParseWanRecord("ketctl-wan 2\nowner 1 2\naddress \ngateway \ndevice \n"));
  EXPECT_FALSE(ParseWanRecord("ketctl-wan 1\nowner -1 2\naddress \ngateway \ndevice \n"));
}

}  // namespace
}  // namespace ketctl::service
