// What a session's texts must be before RunSession changes anything: the
// configuration and the resolver's URL are read once, up front, and a text
// that the engine or the forwarder would refuse never reaches the router.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/netcfg/fakerouter.h"
#include "internal/runner/runner.h"
#include "internal/runner/testing/session.h"
#include "tests/support/testutil.h"

namespace ketctl::runner {
namespace {

using netcfg::testing::FakeRouter;

const std::string kKey(64, 'a');
const std::string kPeer = "public_key=" + std::string(64, 'b') + "\n";

// The runner's test session with one peer, and its URL as a service may
// write it.
state::Session MakeSession() {
  state::Session s = testing::MakeSession();
  s.WgUAPI += kPeer + "endpoint=10.77.0.9:51820\nallowed_ip=0.0.0.0/0\n";
  s.DoHURL = " " + s.DoHURL + "\n";
  return s;
}

TEST(ParseSession, ReadsTheConfigurationAndTheURLOnce) {
  const state::Session saved = MakeSession();
  const auto parsed = ParseSession(saved);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->Saved, saved);  // the record is kept as it was saved
  EXPECT_EQ(parsed->DoHURL.text(), "https://127.0.0.1:1/dns-query");
  EXPECT_EQ(parsed->DoHURL.host(), "127.0.0.1");
  EXPECT_EQ(parsed->WireGuard.EndpointIPv4s(), std::vector<std::string>{"10.77.0.9"});
}

// The forwarder takes the saved addresses the rules route past the tunnel
// and skips the others as the rules do.
TEST(ResolverAddrs, TakesWhatTheRulesTake) {
  using Addrs = std::vector<std::string>;
  struct Case {
    std::string url;
    std::optional<Addrs> saved;
    Addrs want;
  } cases[] = {
      {"https://doh.test/q", Addrs{"doh.example", "", "10.0.0.0/8", "[::1]", " 192.0.2.53\n", "::1", "192.0.2.54"},
       {"192.0.2.53", "192.0.2.54"}},
      {"https://doh.test/q", Addrs{}, {}},
      {"https://doh.test/q", std::nullopt, {}},
      // The URL's own address is all the forwarder needs.
      {"https://192.0.2.9/q", Addrs{"doh.example"}, {}},
  };
  for (const auto& c : cases) {
    state::Session s = MakeSession();
    s.DoHURL = c.url;
    s.DoHHostIPs = c.saved;
    const auto parsed = ParseSession(s);
    ASSERT_TRUE(parsed) << parsed.error().message();
    const auto addrs = ResolverAddrs(*parsed);
    ASSERT_TRUE(addrs) << addrs.error().message();
    EXPECT_EQ(*addrs, c.want) << c.url;
  }
}

// Each text the engine or the forwarder would refuse fails before the first
// router command, the pid file or the forwarder's port: with these, the
// rules used to be installed and then torn down again.
TEST(RunSession, RefusesUnreadableTextsBeforeTheRouterChanges) {
  testutil::TempDir run_dir;
  ::setenv("KETCTL_RUN_DIR", run_dir.path().c_str(), 1);
  struct Case {
    std::function<void(state::Session&)> change;
    std::string error;
  };
  const Case cases[] = {
      {[](state::Session& s) { s.WgUAPI = "listen_port=0\n"; }, "uapi missing private_key"},
      {[](state::Session& s) { s.WgUAPI = "[Interface]\nPrivateKey = abc\n"; }, "uapi missing private_key"},
      {[](state::Session& s) { s.WgUAPI = "[Interface]\nprivate_key=" + kKey + "\n"; },
       "wg ipc: IPC error -71: failed to parse line \"[Interface]\""},
      {[](state::Session& s) { s.WgUAPI = "private_key=" + kKey + "\n" + kPeer + "allowed_ip=10.0.0.0/33\n"; },
       "wg ipc: IPC error -22: failed to set allowed ip: netip.ParsePrefix(\"10.0.0.0/33\"): prefix length out of range"},
      {[](state::Session& s) { s.WgUAPI = "private_key=" + kKey + "\n" + kPeer + "endpoint=vpn.example:51820\n"; },
       "wg ipc: IPC error -22: failed to set endpoint vpn.example:51820: ParseAddr(\"vpn.example\"): unable to parse IP"},
      // The forwarder's own texts, though it is never started.
      {[](state::Session& s) { s.DoHURL = " \n"; }, "doh: empty DoHURL"},
      {[](state::Session& s) { s.DoHURL = ""; }, "doh: empty DoHURL"},
      {[](state::Session& s) { s.DoHURL = "http://doh.example/dns-query"; },
       "doh: invalid URL \"http://doh.example/dns-query\""},
      {[](state::Session& s) { s.DoHURL = " http://x\n"; }, "doh: invalid URL \"http://x\""},
      {[](state::Session& s) { s.DoHURL = "ftp://doh.test/dns-query"; }, "doh: invalid URL \"ftp://doh.test/dns-query\""},
      {[](state::Session& s) { s.DoHURL = "doh.test/dns-query"; }, "doh: invalid URL \"doh.test/dns-query\""},
      {[](state::Session& s) { s.DoHURL = "https:///dns-query"; }, "doh: invalid URL \"https:///dns-query\""},
      {[](state::Session& s) { s.DoHURL = "https://doh.test/a\tb"; }, "doh: invalid URL \"https://doh.test/a\\tb\""},
      // Saved addresses of which the rules route none.
      {[](state::Session& s) {
         s.DoHURL = "https://doh.test:1/dns-query";
         s.DoHHostIPs = std::vector<std::string>{"doh.example", "", "10.0.0.0/8", "[::1]", "::1"};
       },
       "doh: invalid resolver address \"doh.example\""},
  };
  for (const Case& c : cases) {
    state::Session s = MakeSession();
    c.change(s);
    FakeRouter router;
    const base::Status st = RunSession(s);
    ASSERT_FALSE(st) << c.error;
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_TRUE(router.Calls().empty()) << c.error;
    EXPECT_NE(::access(run_dir.File("daemon.pid").c_str(), F_OK), 0);
  }
  ::unsetenv("KETCTL_RUN_DIR");
}

// A saved session's lists go up before any tunnel, as a guarded run puts
// them: the guard, the sets, and the addresses that must reach the WAN
// exempted, IPv4 and IPv6: an endpoint inside a listed network, a
// resolver the URL names by its address. No host route: the WAN may not
// be up.
TEST(GuardSavedLists, ExemptsTheEndpointsAndTheResolverInBothFamilies) {
  struct Case {
    const char* name;
    const char* endpoint;
    const char* url;
    const char* want_doh;   // in the IPv4 exemptions' commands, or nullptr
    const char* want_doh6;  // in the IPv6 exemptions' load, or nullptr
  };
  const Case cases[] = {
      {"IPv4 endpoint in a listed network", "10.77.0.9:51820", "https://doh.example/dns-query",
       "10.77.0.9", nullptr},
      {"IPv6 endpoint", "[2001:db8:5::9]:51820", "https://doh.example/dns-query", nullptr,
       "add doh6-swap 2001:db8:5::9\n"},
      {"resolver by its IPv6 address", "10.1.2.3:51820", "https://[2001:db8:5::53]/dns-query", nullptr,
       "add doh6-swap 2001:db8:5::53\n"},
      {"resolver by its IPv4 address", "10.1.2.3:51820", "https://10.77.0.53/dns-query", "10.77.0.53",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state::Session s = testing::MakeSession();
    s.WgUAPI += kPeer + "endpoint=" + c.endpoint + "\nallowed_ip=0.0.0.0/0\n";
    s.DoHURL = c.url;
    s.DoHHostIPs = std::vector<std::string>{};
    s.Routes = std::vector<std::string>{"10.77.0.0/24", "2001:db8:5::/48"};
    const auto parsed = ParseSession(s);
    ASSERT_TRUE(parsed) << parsed.error().message();
    FakeRouter router;
    ASSERT_TRUE(GuardSavedLists(*parsed));
    bool doh = false;
    for (const auto& call : router.Calls()) {
      if (call.size() > 3 && call[0] == "ip" && call[1] == "route") {
        EXPECT_FALSE(call[3].ends_with("/32")) << "a host route: " << call[3];
      }
      if (c.want_doh != nullptr && call == std::vector<std::string>{"ipset", "add", "doh", c.want_doh, "-exist"}) {
        doh = true;
      }
    }
    EXPECT_EQ(doh, c.want_doh != nullptr);
    const std::string input = router.RestoreInput();
    EXPECT_NE(input.find("add ketctl 10.77.0.0/24\n"), std::string::npos) << input;
    EXPECT_NE(input.find("add ketctl6-swap 2001:db8:5::/48\n"), std::string::npos) << input;
    EXPECT_EQ(input.find("add doh6-swap") != std::string::npos, c.want_doh6 != nullptr) << input;
    if (c.want_doh6 != nullptr) {
      EXPECT_NE(input.find(c.want_doh6), std::string::npos) << input;
    }
  }
}

}  // namespace
}  // namespace ketctl::runner
