// A guarded session run with the real ip, ipset, iptables-nft and nftables
// in a namespace of the test's own: the firewall's ruleset flushed under the
// running session comes back by itself, whole and single, with the tunnel
// left running; the run's end leaves the guard and its sets.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>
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
    lan_.emplace();
    wan_.emplace();
    // The router (ns_) between a LAN host and the WAN, which counts every
    // packet to the listed network that reaches it in clear.
    const std::string r = ns_->name();
    ASSERT_EQ(testutil::Sh("ip -n " + r + " link add wan0 type veth peer name eth0 netns " + wan_->name() +
                           " && ip -n " + r + " link add lan0 type veth peer name eth0 netns " + lan_->name())
                  .status,
              0);
    In("ip addr add 192.0.2.2/24 dev wan0 && ip link set wan0 up && "
       "ip route add default via 192.0.2.1 && ip addr add 10.70.1.1/24 dev lan0 && ip link set lan0 up && "
       "sysctl -qw net.ipv4.ip_forward=1");
    ASSERT_EQ(wan_->Exec("ip addr add 192.0.2.1/24 dev eth0 && ip link set eth0 up && "
                         "ip route add 10.70.1.0/24 via 192.0.2.2 && ip addr add 10.77.0.1/32 dev lo && "
                         "iptables -t raw -A PREROUTING -i eth0 -d 10.77.0.0/24")
                  .status,
              0);
    ASSERT_EQ(lan_->Exec("ip addr add 10.70.1.2/24 dev eth0 && ip link set eth0 up && "
                         "ip route add default via 10.70.1.1")
                  .status,
              0);
    ::setenv("KETCTL_RUN_DIR", run_dir_.path().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("KETCTL_RUN_DIR");
    for (pid_t pid : floods_) ::kill(pid, SIGKILL);
    lan_.reset();
    wan_.reset();
    ns_.reset();
  }
  // Listed packets that reached the WAN in clear.
  int WanCount() const {
    const std::string out = wan_->Exec("iptables -t raw -L PREROUTING -nvx | awk 'NR==3{print $1}'").out;
    return out.empty() ? -1 : std::stoi(out);
  }
  // Packets the router sent into the tunnel.
  long long TunnelPackets() const {
    const std::string out = ns_->Exec("cat /sys/class/net/kettun/statistics/tx_packets 2>/dev/null").out;
    return out.empty() ? -1 : std::stoll(out);
  }
  // Echo requests to the listed network, 500 a second, from the LAN host
  // and from the router itself, until the test ends.
  void Flood() {
    for (const testutil::NetNs* from : {&*lan_, &*ns_}) {
      const std::string out =
          testutil::Sh(from->Prefix() + "ping -q -n -i 0.002 10.77.0.1 >/dev/null 2>&1 & echo $!").out;
      floods_.push_back(static_cast<pid_t>(std::stoi(out)));
    }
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

  // The test session's run in the router's namespace with the guard, as the
  // service starts it; it ends with the SIGTERM the test sends.
  std::future<base::Status> StartGuardedRun() {
    return std::async(std::launch::async, [this] {
      testutil::NetNs::Enter enter(*ns_);
      RunOptions options;
      options.SavedSession = true;
      options.Guard = true;
      return RunSession(session_, options);
    });
  }

  // Stops the run as the service's stop does, then removes what a stop of
  // the service would: its rules and the guard.
  void StopRunAndClean(std::future<base::Status>& run) {
    ::kill(::getpid(), SIGTERM);
    const auto r = run.get();
    EXPECT_TRUE(r) << r.error().message();
    testutil::NetNs::Enter enter(*ns_);
    netcfg::Teardown();
    netcfg::RemoveGuard();
  }

  const state::Session session_ = testing::MakeSession();
  std::optional<testutil::NetNs> ns_, lan_, wan_;
  std::vector<pid_t> floods_;
  testutil::TempDir run_dir_;
};

TEST_F(GuardRunNetns, FlushedFirewallComesBackUnderTheRunningTunnel) {
  auto run = StartGuardedRun();
  ASSERT_TRUE(Eventually([&] { return !Status().is_discarded(); }));
  const std::vector<std::string> before = Rules();
  EXPECT_NE(In("ip route show table 51820").find("prohibit default metric 65535"), std::string::npos);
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
             Holds("iptables -t mangle -C PREROUTING -j KETCTL_MARK");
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
  // The run is gone, the guard stays: the marking, the rules, the sets and
  // the guard's route alone in the policy table.
  EXPECT_TRUE(Holds("iptables -t mangle -C OUTPUT -j KETCTL_MARK"));
  EXPECT_EQ(Lines(In("ip route show table 51820")),
            std::vector<std::string>{"prohibit default metric 65535"});
  EXPECT_NE(In("ipset save ketctl").find("add ketctl 10.77.0.0/24"), std::string::npos);
  {
    testutil::NetNs::Enter enter(*ns_);
    netcfg::RemoveGuard();
  }
  EXPECT_EQ(Lines(In("ipset list -n; iptables-save | grep KETCTL || true; "
                     "ip rule show | grep 'fwmark 0x1' || true; ip route show table 51820")),
            std::vector<std::string>{});
}

// Firewall4 of OpenWrt 23.05 built from ../shared/openwrt (KETCTL_OPENWRT_SRC
// overrides it; KETCTL_OPENWRT_STAGE names a stage built already): fw4 on
// the built ucode with Debian's nftables, in the test's namespace, each of
// its commands in a private mount namespace where its files, a stock
// /etc/config/firewall and its own /var/run are overlaid on the machine's.
class Firewall4 {
 public:
  // Empty when the sources are not there.
  static std::string Source() {
    if (const char* env = std::getenv("KETCTL_OPENWRT_SRC"); env != nullptr && *env != 0) return env;
    return std::string(KETCTL_SOURCE_DIR) + "/../shared/openwrt";
  }
  bool Prepare(const std::string& src) {
    std::string stage;
    if (const char* env = std::getenv("KETCTL_OPENWRT_STAGE"); env != nullptr && *env != 0) {
      stage = env;
    } else {
      stage = dir_.File("stage");
    }
    const std::string d = dir_.path();
    // The stage is built with this machine's own compiler and tools, whatever
    // C library the test itself runs on (the musl run sets a library path).
    const std::string script = fmt::format(
        "unset LD_LIBRARY_PATH; set -e; STAGE='{1}' '{0}/build.sh' >'{2}/build.log' 2>&1; "
        "mkdir -p '{2}/fw' '{2}/share/ucode' '{2}/etc/config' '{2}/bin' '{2}/run'; "
        "tar -xzf '{0}/src/firewall4.tar.gz' -C '{2}/fw'; r='{2}/fw/firewall4/root'; "
        "cp -a \"$r/usr/share/firewall4\" '{2}/share/'; cp \"$r/usr/share/ucode/fw4.uc\" '{2}/share/ucode/'; "
        "cp \"$r/etc/config/firewall\" '{2}/etc/config/'; cp \"$r/sbin/fw4\" '{2}/bin/fw4.sh'; "
        // utpl is ucode in template mode, told where the stage keeps its
        // modules; fw4 runs under busybox's ash, as on the router.
        "printf '#!/bin/sh\\nLD_LIBRARY_PATH=%s/usr/lib exec %s/usr/bin/ucode -T -L \"%s/usr/lib/ucode/*.so\" "
        "-L \"/usr/share/ucode/*.uc\" \"$@\"\\n' '{1}' '{1}' '{1}' >'{2}/bin/utpl'; "
        "printf '#!/bin/sh\\nexec busybox sh %s/bin/fw4.sh \"$@\"\\n' '{2}' >'{2}/bin/fw4'; "
        "chmod +x '{2}/bin/utpl' '{2}/bin/fw4'",
        src, stage, d);
    const testutil::CmdResult r = testutil::Sh(script);
    if (r.status != 0) std::fprintf(stderr, "%s\n", testutil::Sh("cat '" + d + "/build.log'").out.c_str());
    return r.status == 0;
  }
  // The shell line that runs commands (fw4 among them) as the router would.
  std::string Wrap(const std::string& commands) const {
    const std::string d = dir_.path();
    return fmt::format(
        "unshare -m --propagation private sh -c \""
        "mount -t overlay overlay -o lowerdir={0}/share:/usr/share /usr/share && "
        "mount -t overlay overlay -o lowerdir={0}/etc:/etc /etc && mount --bind {0}/run /run && "
        "export PATH={0}/bin:\\$PATH && {1}\"",
        d, commands);
  }

 private:
  testutil::TempDir dir_;
};

// Every way the firewall is reloaded or flushed: what only reloads fw4's own
// table leaves ketctl's rules as they are; what deletes every table (fw4
// flush, /etc/init.d/firewall stop, which runs it, then start) is followed
// by ketctl's rules coming back by themselves, whole and single, with fw4's
// table loaded beside them and the same tunnel.
TEST_F(GuardRunNetns, UnderFirewall4) {
  const std::string src = Firewall4::Source();
  if (testutil::Sh("test -x '" + src + "/build.sh' && test -f '" + src + "/src/firewall4.tar.gz'").status != 0) {
    KETCTL_SKIP_MISSING("no OpenWrt sources at " + src + " (KETCTL_OPENWRT_SRC)");
  }
  if (testutil::Sh("command -v busybox >/dev/null && command -v unshare >/dev/null").status != 0) {
    KETCTL_SKIP_MISSING("needs busybox and unshare");
  }
  Firewall4 fw4;
  ASSERT_TRUE(fw4.Prepare(src));
  In(fw4.Wrap("fw4 -q start"));
  auto run = StartGuardedRun();
  ASSERT_TRUE(Eventually([&] { return !Status().is_discarded(); }));
  const auto ours = [&] {
    std::vector<std::string> out;
    for (const std::string& l : Rules()) {
      if (l.find("KETCTL") != std::string::npos || l.find("51820") != std::string::npos ||
          l.find("kettun") != std::string::npos) {
        out.push_back(l);
      }
    }
    return out;
  };
  const std::vector<std::string> before = ours();
  ASSERT_FALSE(before.empty());
  const std::string link_before = In("ip -o link show kettun");
  struct Case {
    const char* action;
    bool flushes;
  };
  for (const Case& c : {Case{"fw4 -q reload", false}, Case{"fw4 -q restart", false},
                        Case{"fw4 -q flush", true}, Case{"fw4 -q stop; fw4 -q start", false},
                        Case{"fw4 -q flush; fw4 -q start", true}, Case{"fw4 -q flush", true}}) {
    SCOPED_TRACE(c.action);
    const std::int64_t restored = Status()["routing"]["restored"].get<std::int64_t>();
    const Clock::time_point t0 = Clock::now();
    In(fw4.Wrap(c.action));
    if (c.flushes) {
      ASSERT_TRUE(Eventually([&] {
        const nlohmann::json st = Status();
        return !st.is_discarded() && st["routing"]["restored"].get<std::int64_t>() > restored &&
               st["routing"]["in_force"].get<bool>() && ours() == before;
      }));
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
      std::printf("rules back %lld ms after \"%s\"\n", static_cast<long long>(ms.count()), c.action);
    }
    EXPECT_EQ(ours(), before);
    EXPECT_EQ(In("ip -o link show kettun"), link_before);
  }
  EXPECT_EQ(In("nft list tables | grep -c 'inet fw4' || true"), "0\n");  // the last flush
  In(fw4.Wrap("fw4 -q start"));
  EXPECT_EQ(In("nft list tables | grep -c 'inet fw4'"), "1\n");

  StopRunAndClean(run);
}

// What a flush lets out: under 500 pings a second from the LAN host and
// from the router to a listed address, each way of flushing the ruleset
// (with firewall4's when its sources are there) takes iptables-nft's
// marking until the running session puts it back, but not the marking the
// guarded run holds in its own nftables tables: no listed packet reaches
// the WAN in clear (the counts are printed), and once the mark chain is
// back the tunnel carries the flood.
TEST_F(GuardRunNetns, WhatAFlushLetsOutBeforeTheMarkingIsBack) {
  const std::string src = Firewall4::Source();
  std::optional<Firewall4> fw4;
  if (testutil::Sh("test -x '" + src + "/build.sh' && test -f '" + src + "/src/firewall4.tar.gz' && "
                   "command -v busybox >/dev/null && command -v unshare >/dev/null")
          .status == 0) {
    fw4.emplace();
    ASSERT_TRUE(fw4->Prepare(src));
    In(fw4->Wrap("fw4 -q start"));
  } else {
    std::printf("SKIP: firewall4's flushes (no OpenWrt sources at %s, or no busybox)\n", src.c_str());
  }
  auto run = StartGuardedRun();
  ASSERT_TRUE(Eventually([&] { return !Status().is_discarded(); }));
  Flood();
  const auto carried = [&](long long more) {
    const long long from = TunnelPackets();
    return Eventually([&] { return TunnelPackets() >= from + more; });
  };
  ASSERT_TRUE(carried(200));
  EXPECT_EQ(WanCount(), 0);
  std::vector<std::string> flushes = {"nft flush ruleset"};
  if (fw4) {
    for (const char* a : {"fw4 -q flush", "fw4 -q flush; fw4 -q start"}) flushes.push_back(fw4->Wrap(a));
  }
  for (const std::string& flush : flushes) {
    SCOPED_TRACE(flush);
    In("true");  // nothing pending
    ASSERT_EQ(wan_->Exec("iptables -t raw -Z PREROUTING").status, 0);
    const std::int64_t restored = Status()["routing"]["restored"].get<std::int64_t>();
    In(flush);
    ASSERT_TRUE(Eventually([&] {
      const nlohmann::json st = Status();
      return Holds("iptables -t mangle -C OUTPUT -j KETCTL_MARK") &&
             Holds("iptables -t mangle -C PREROUTING -j KETCTL_MARK") && !st.is_discarded() &&
             st["routing"]["restored"].get<std::int64_t>() > restored;
    }));
    EXPECT_EQ(Lines(In("nft list tables | grep ketctl")),
              (std::vector<std::string>{"table ip ketctl", "table ip6 ketctl"}));
    const int leaked = WanCount();
    EXPECT_EQ(leaked, 0);
    // Back in force: the next few hundred listed packets all go into the
    // tunnel, none more by the WAN.
    ASSERT_TRUE(carried(400));
    EXPECT_EQ(WanCount(), leaked);
    const std::string what = flush.find("fw4") != std::string::npos
                                 ? flush.substr(flush.find("fw4 -q"), flush.rfind('"') - flush.find("fw4 -q"))
                                 : flush;
    std::printf("listed packets on the WAN in clear during \"%s\": %d\n", what.c_str(), leaked);
    RecordProperty("leaked " + what, leaked);
  }
  for (pid_t pid : floods_) ::kill(pid, SIGKILL);
  floods_.clear();
  StopRunAndClean(run);
}

}  // namespace
}  // namespace ketctl::runner
