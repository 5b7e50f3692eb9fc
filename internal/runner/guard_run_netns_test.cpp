// A guarded session run with the real ip, ipset, iptables-nft and nftables
// in a namespace of the test's own: the firewall's ruleset flushed under the
// running session comes back by itself, whole and single, with the tunnel
// left running; the run's end leaves the guard and its sets.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/netcfg/netcfg.h"
#include "internal/runner/runner.h"
#include "internal/runner/testing/session.h"
#include "tests/support/require.h"
#include "tests/support/testutil.h"

namespace ketctl::runner {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const std::string_view t = base::TrimSpace(line);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

class GuardRunNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::IsRoot()) KETCTL_SKIP_MISSING("needs root for namespaces, TUN, ipset, iptables");
    if (testutil::Sh("command -v nft >/dev/null && command -v ipset >/dev/null && "
                     "iptables -V | grep -q nf_tables")
            .status != 0) {
      KETCTL_SKIP_MISSING("needs nft, ipset and iptables-nft");
    }
    ns_.emplace();
    In("ip link add wan0 type veth peer name wan1 && ip addr add 192.0.2.2/24 dev wan0 && "
       "ip link set wan1 up && ip link set wan0 up && "
       "ip route add default via 192.0.2.1");
    ::setenv("KETCTL_RUN_DIR", run_dir_.path().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("KETCTL_RUN_DIR");
    ns_.reset();
  }
  std::string In(const std::string& line) const {
    const testutil::CmdResult r = ns_->Exec(line);
    EXPECT_EQ(r.status, 0) << line;
    return r.out;
  }
  bool Holds(const std::string& line) const { return ns_->Exec(line + " 2>/dev/null").status == 0; }
  // Every rule, route rule and policy route of ours, as the router lists them.
  std::vector<std::string> Rules() const {
    return Lines(In("iptables -S; iptables -t mangle -S; ip rule show; "
                    "ip route show table 51820 2>/dev/null || true"));
  }
  nlohmann::json Status() const {
    const std::string text = testutil::Sh("cat " + run_dir_.File("status.json") + " 2>/dev/null").out;
    return nlohmann::json::parse(text, nullptr, false);
  }
  // Waits, with a deadline that only keeps a broken run from hanging the
  // test, until what() holds.
  template <class F>
  static bool Eventually(F what) {
    for (int i = 0; i < 3000; ++i) {
      if (what()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::optional<testutil::NetNs> ns_;
  testutil::TempDir run_dir_;
};

TEST_F(GuardRunNetns, FlushedFirewallComesBackUnderTheRunningTunnel) {
  const state::Session s = testing::MakeSession();
  auto run = std::async(std::launch::async, [&] {
    testutil::NetNs::Enter enter(*ns_);
    RunOptions options;
    options.SavedSession = true;
    options.Guard = true;
    return RunSession(s, options);
  });
  ASSERT_TRUE(Eventually([&] { return !Status().is_discarded(); }));
  const std::vector<std::string> before = Rules();
  EXPECT_TRUE(Holds("iptables -C FORWARD -j KETCTL_GUARD"));
  EXPECT_TRUE(Holds("iptables -t mangle -C PREROUTING -j KETCTL_MARK"));
  const std::string link_before = In("ip -o link show kettun");

  for (const char* flush : {"nft flush ruleset", "nft flush ruleset; nft flush ruleset",
                            "nft delete table ip mangle"}) {
    SCOPED_TRACE(flush);
    const std::int64_t restored = Status()["routing"]["restored"].get<std::int64_t>();
    const Clock::time_point t0 = Clock::now();
    In(flush);
    ASSERT_TRUE(Eventually([&] {
      return Holds("iptables -t mangle -C OUTPUT -j KETCTL_MARK") &&
             Holds("iptables -C OUTPUT -j KETCTL_GUARD") &&
             Holds("iptables -t mangle -C PREROUTING -j KETCTL_MARK") &&
             Holds("iptables -C FORWARD -j KETCTL_GUARD");
    }));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
    RecordProperty(std::string("restored_ms ") + flush, static_cast<int>(ms.count()));
    std::printf("rules back %lld ms after \"%s\"\n", static_cast<long long>(ms.count()), flush);
    ASSERT_TRUE(Eventually([&] {
      const nlohmann::json st = Status();
      return !st.is_discarded() && st["routing"]["restored"].get<std::int64_t>() > restored &&
             st["routing"]["in_force"].get<bool>();
    }));
    EXPECT_EQ(Rules(), before);
    EXPECT_EQ(In("ip -o link show kettun"), link_before);  // the same tunnel
  }
  const nlohmann::json st = Status();
  EXPECT_TRUE(st["routing"]["guard"].get<bool>());
  EXPECT_NE(st["routing"]["last_restored"].get<std::string>().find("mark chain"), std::string::npos);

  ::kill(::getpid(), SIGTERM);
  const auto r = run.get();
  EXPECT_TRUE(r) << r.error().message();
  // The run is gone, the guard and what it matches stay.
  EXPECT_TRUE(Holds("iptables -C OUTPUT -j KETCTL_GUARD"));
  EXPECT_FALSE(Holds("iptables -t mangle -S KETCTL_MARK"));
  EXPECT_NE(In("ipset save ketctl").find("add ketctl 10.77.0.0/24"), std::string::npos);
  {
    testutil::NetNs::Enter enter(*ns_);
    netcfg::RemoveGuard();
  }
  EXPECT_EQ(Lines(In("ipset list -n; iptables -S | grep KETCTL || true")), std::vector<std::string>{});
}

}  // namespace
}  // namespace ketctl::runner
