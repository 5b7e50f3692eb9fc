// The session runner with stand-ins for the router's programs (so every
// command it runs is recorded) and, where root allows, a real TUN device
// in a namespace of the test's own.
#include "internal/runner/runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <thread>

#include "internal/base/fd.h"
#include "internal/netcfg/fakerouter.h"
#include "internal/netcfg/netcfg.h"
#include "internal/runner/testing/session.h"
#include "tests/support/testutil.h"
#include "tests/support/require.h"

namespace ketctl::runner {
namespace {

using netcfg::testing::Argv;
using netcfg::testing::FakeRouter;

const Argv kFirstTeardownCall = {"sh", "-c",
                                 "iptables -t mangle -D OUTPUT -j KETCTL_MARK 2>/dev/null"};
const Argv kPolicyRoute = {"ip", "route", "replace", "default", "dev", "kettun", "table", "51820"};

// Whether this process has a handler for SIGTERM yet (SigCgt in /proc).
bool CatchesSigterm() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("SigCgt:", 0) == 0) {
      return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
    }
  }
  return false;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

using testing::MakeSession;

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("KETCTL_RUN_DIR", run_dir_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("KETCTL_RUN_DIR"); }
  std::string PidFile() const { return run_dir_.File("daemon.pid"); }

  testutil::TempDir run_dir_;
};

// Index of the first call equal to argv, or -1.
int IndexOf(const std::vector<Argv>& calls, const Argv& argv) {
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i] == argv) return static_cast<int>(i);
  }
  return -1;
}

// A refused route ends the start with everything Apply made removed again;
// entries the set cannot hold are named on standard error and never reach
// ipset.
TEST_F(RunnerTest, RuleFailureIsWrappedAndTornDown) {
  FakeRouter router;
  router.Answer({"ipset", "add", "ketctl", "10.77.0.0/24", "-exist"}, 1, "", "bad net\n");
  state::Session s = MakeSession();
  s.Routes = std::vector<std::string>{"vpn.example.net", "10.77.0.0/24", "fd00::/8"};
  ::testing::internal::CaptureStderr();
  const auto r = RunSession(s);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "netcfg apply: ipset add ketctl: ipset add ketctl 10.77.0.0/24 -exist: exit status 1: bad net");
  // An IPv6 network is not skipped: it has a set of its own.
  EXPECT_EQ(err, "route \"vpn.example.net\" skipped: not an IPv4 network\n");
  const auto calls = router.Calls();
  const int failed = IndexOf(calls, {"ipset", "add", "ketctl", "10.77.0.0/24", "-exist"});
  ASSERT_GE(failed, 0);
  ASSERT_LT(failed + 1, static_cast<int>(calls.size()));
  EXPECT_EQ(calls[failed + 1], kFirstTeardownCall);
  EXPECT_EQ(calls.back(), (Argv{"ipset", "destroy", "ketctl-swap"}));
  for (const Argv& c : calls) {
    for (const std::string& a : c) EXPECT_EQ(a.find("example"), std::string::npos);
  }
  EXPECT_FALSE(Exists(PidFile()));
}

// A guarded run puts the guard in place before it touches the sets, loads
// even a short list by a swap, and on its way out (here a refused load)
// leaves the guard whole: its route, the marking, the rules and the sets.
TEST_F(RunnerTest, GuardedRunKeepsTheGuardAndItsSets) {
  FakeRouter router;
  router.Answer({"ipset", "-exist", "restore"}, 1, "", "bad");
  state::Session s = MakeSession();
  RunOptions options;
  options.Guard = true;
  const auto r = RunSession(s, options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "netcfg apply: ipset restore ketctl: ipset -exist restore: exit status 1: bad");
  const auto calls = router.Calls();
  const int guard_route = IndexOf(calls, {"ip", "route", "replace", "prohibit", "default", "table",
                                          "51820", "metric", "65535"});
  const int restore = IndexOf(calls, {"ipset", "-exist", "restore"});
  const int teardown = IndexOf(calls, {"ip", "route", "del", "default", "dev", "kettun", "table",
                                       "51820"});
  ASSERT_GE(guard_route, 0);
  EXPECT_LT(guard_route, restore);
  EXPECT_LT(restore, teardown);
  for (const Argv& c : calls) {
    EXPECT_NE(c, (Argv{"ipset", "flush", "ketctl"}));
    EXPECT_NE(c, (Argv{"ipset", "destroy", "ketctl"}));
    EXPECT_NE(c, (Argv{"ipset", "destroy", "doh"}));
    EXPECT_NE(c, (Argv{"ip", "route", "flush", "table", "51820"}));
    std::string line;
    for (const std::string& a : c) line += a + " ";
    for (const char* gone : {"-D OUTPUT", "-D PREROUTING", "-X KETCTL_MARK", "rule del", "route del prohibit"}) {
      EXPECT_EQ(line.find(gone), std::string::npos) << "the guard removed: " << line;
    }
  }
}

// However many entries are unusable and however long: five lines name
// them, cut short, and one counts the rest.
TEST_F(RunnerTest, SkippedEntriesNamedFewAndShort) {
  FakeRouter router;
  router.Answer({"ipset", "add", "ketctl", "10.77.0.0/24", "-exist"}, 1, "", "bad net\n");
  state::Session s = MakeSession();
  std::vector<std::string> routes(1000, "vpn.example.net");
  routes[1] = std::string(100000, 'x');
  routes.push_back("10.77.0.0/24");
  s.Routes = std::move(routes);
  ::testing::internal::CaptureStderr();
  ASSERT_FALSE(RunSession(s));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "route \"vpn.example.net\" skipped: not an IPv4 network\n"
            "route \"" + std::string(64, 'x') + "\"... skipped: not an IPv4 network\n"
            "route \"vpn.example.net\" skipped: not an IPv4 network\n"
            "route \"vpn.example.net\" skipped: not an IPv4 network\n"
            "route \"vpn.example.net\" skipped: not an IPv4 network\n"
            "995 more route entries skipped: not IPv4 networks\n");
}

// A list longer than the router can hold fails the start with one line
// naming the count and the bound, and nothing on the router changes.
TEST_F(RunnerTest, ListPastTheBoundChangesNothing) {
  FakeRouter router;
  state::Session s = MakeSession();
  std::vector<std::string> routes(16130, "0.0.0.1-255.255.255.254");
  s.Routes = std::move(routes);
  const auto r = RunSession(s);
  ASSERT_FALSE(r);
  // The bound is this machine's (at most 1,000,000).
  EXPECT_EQ(r.error().message(),
            fmt::format("netcfg apply: route list too long: 1000060 networks, at most {}",
                        netcfg::RouterMaxSetEntries()));
  EXPECT_TRUE(router.Calls().empty());
  EXPECT_FALSE(Exists(PidFile()));
}

// The rest needs a TUN device: root, in a namespace of the test's own.
class RunnerTunTest : public RunnerTest {
 protected:
  void SetUp() override {
    if (!testutil::IsRoot()) KETCTL_SKIP_MISSING("needs root");
    RunnerTest::SetUp();
    ns_ = std::make_unique<testutil::NetNs>();
  }
  // Runs RunSession on a thread inside the namespace.
  std::future<base::Status> RunInNamespace(const state::Session& s) {
    return std::async(std::launch::async, [this, s] {
      testutil::NetNs::Enter enter(*ns_);
      return RunSession(s);
    });
  }
  // The MTU of kettun in the namespace, -1 when there is no kettun. Asked of
  // the kernel directly: PATH holds only the stand-in programs.
  int TunMtu() {
    testutil::NetNs::Enter enter(*ns_);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "kettun", IFNAMSIZ - 1);
    const int rc = ::ioctl(fd, SIOCGIFMTU, &ifr);
    ::close(fd);
    return rc == 0 ? ifr.ifr_mtu : -1;
  }
  bool TunExists() { return TunMtu() != -1; }

  std::unique_ptr<testutil::NetNs> ns_;
};

TEST_F(RunnerTunTest, PolicyRouteFailureTearsDownAndClosesTheTunnel) {
  FakeRouter router;
  router.Answer(kPolicyRoute, 2, "", "RTNETLINK answers: File exists\n");
  const auto r = RunInNamespace(MakeSession()).get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "policy route: ip route replace default dev kettun table 51820: exit status 2: "
            "RTNETLINK answers: File exists");
  const auto calls = router.Calls();
  const int failed_at = IndexOf(calls, kPolicyRoute);
  ASSERT_GE(failed_at, 0);
  EXPECT_GT(IndexOf(calls, kFirstTeardownCall), failed_at);
  EXPECT_FALSE(Exists(PidFile()));
  EXPECT_FALSE(TunExists());
}

// A local process that holds the forwarder's port (any user may bind it)
// fails the start before anything on the router changes.
TEST_F(RunnerTunTest, ForwarderPortTakenFailsBeforeTheRouterChanges) {
  FakeRouter router;
  base::UniqueFd holder;
  {
    testutil::NetNs::Enter enter(*ns_);
    holder = base::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(15353);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
  }
  const auto r = RunInNamespace(MakeSession()).get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "listen udp 127.0.0.1:15353: bind: address already in use");
  EXPECT_TRUE(router.Calls().empty());
  EXPECT_FALSE(Exists(PidFile()));
  EXPECT_FALSE(TunExists());
}

TEST_F(RunnerTunTest, SignalStopsTheRunInOrder) {
  FakeRouter router;
  state::Session s = MakeSession();
  s.MTU = 0;
  auto run = RunInNamespace(s);
  for (int i = 0; i < 200 && !(Exists(PidFile()) && CatchesSigterm()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(Exists(PidFile()) && CatchesSigterm());
  std::ifstream pid_in(PidFile());
  std::string pid_text((std::istreambuf_iterator<char>(pid_in)), {});
  EXPECT_EQ(pid_text, std::to_string(::getpid()) + "\n");
  EXPECT_EQ(TunMtu(), 1420);
  const std::size_t calls_before = router.Calls().size();

  // Two signals: the second one, arriving during the shutdown, changes nothing.
  ::kill(::getpid(), SIGTERM);
  ::kill(::getpid(), SIGTERM);
  const auto r = run.get();
  EXPECT_TRUE(r) << r.error().message();
  const auto calls = router.Calls();
  ASSERT_GT(calls.size(), calls_before);
  EXPECT_EQ(calls[calls_before], kFirstTeardownCall);
  EXPECT_FALSE(Exists(PidFile()));
  EXPECT_FALSE(TunExists());
}

// A supervisor in the same process hears of the tunnel once it is up (the
// pid file written) and of the stop before the first teardown command; a
// run that never came up tells it neither. A stop that came before the run
// ends it before the router changes when the supervisor kept it pending.
TEST_F(RunnerTunTest, ASupervisorHearsUpAndStoppingBeforeTheTeardown) {
  FakeRouter router;
  std::atomic<int> ups{0}, stoppings{0};
  std::atomic<bool> pid_at_up{false};
  std::atomic<std::size_t> calls_at_up{0}, calls_at_stopping{0};
  RunOptions options;
  options.OnUp = [&] {
    pid_at_up = Exists(PidFile());
    calls_at_up = router.Calls().size();
    ++ups;
  };
  options.OnStopping = [&] {
    calls_at_stopping = router.Calls().size();
    ++stoppings;
  };
  const auto run_with = [&](const state::Session& s) {
    return std::async(std::launch::async, [this, s, &options] {
      testutil::NetNs::Enter enter(*ns_);
      return RunSession(s, options);
    });
  };
  auto run = run_with(MakeSession());
  for (int i = 0; i < 400 && !(ups.load() == 1 && CatchesSigterm()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(ups.load(), 1);
  EXPECT_TRUE(pid_at_up.load());
  ::kill(::getpid(), SIGTERM);
  const auto r = run.get();
  EXPECT_TRUE(r) << r.error().message();
  EXPECT_EQ(ups.load(), 1);
  EXPECT_EQ(stoppings.load(), 1);
  EXPECT_EQ(calls_at_stopping.load(), calls_at_up.load()) << "the teardown began before the supervisor heard";
  EXPECT_GT(router.Calls().size(), calls_at_stopping.load());

  ups = 0;
  stoppings = 0;
  router.Answer(kPolicyRoute, 2, "", "RTNETLINK answers: File exists\n");
  EXPECT_FALSE(run_with(MakeSession()).get());
  EXPECT_EQ(ups.load(), 0);
  EXPECT_EQ(stoppings.load(), 0);

  FakeRouter untouched;
  (void)SubscribeStopSignals(/*keep_pending=*/false);
  ::kill(::getpid(), SIGTERM);
  ASSERT_TRUE(StopRequested());
  options.KeepPendingStop = true;
  EXPECT_TRUE(run_with(MakeSession()).get());
  EXPECT_TRUE(untouched.Calls().empty());
  EXPECT_EQ(ups.load(), 0);
  EXPECT_FALSE(Exists(PidFile()));
}

// The calls from the first teardown command on, up to the end.
std::vector<Argv> From(const std::vector<Argv>& calls, int start) {
  if (start < 0) return {};
  return std::vector<Argv>(calls.begin() + start, calls.end());
}

// What a teardown without any failure runs for MakeSession().
std::vector<Argv> WholeTeardown() {
  FakeRouter router;
  const state::Session s = MakeSession();
  netcfg::Teardown({.Gateway = s.WANGateway, .Dev = s.WANDev, .IPs = *s.DoHHostIPs});
  return router.Calls();
}

// A stop signal at any step of the bring-up, even one held up by a hanging
// router command, leads to the whole teardown and an orderly end: nothing
// of ours stays on the router.
TEST_F(RunnerTunTest, StopAtEveryStepOfTheBringUpCleansUp) {
  struct Case {
    Argv hang;  // the command that is running when the signal comes
    int sig;
    bool tunnel;  // whether the tunnel exists by then
  };
  const Case cases[] = {
      {{"ipset", "add", "ketctl", "10.77.0.0/24", "-exist"}, SIGTERM, false},
      {{"ipset", "add", "doh", "192.0.2.53", "-exist"}, SIGHUP, false},
      {{"iptables", "-t", "mangle", "-A", "KETCTL_MARK", "-m", "set", "--match-set", "ketctl",
        "dst", "-j", "MARK", "--set-xmark", "0x1/0xffffffff"},
       SIGINT, false},
      {{"ip", "route", "flush", "table", "51820"}, SIGTERM, false},
      {{"ip", "addr", "add", "10.200.0.2/32", "dev", "kettun"}, SIGTERM, true},
      {{"ip", "link", "set", "dev", "kettun", "up"}, SIGHUP, true},
      {kPolicyRoute, SIGTERM, true},
  };
  const std::vector<Argv> teardown = WholeTeardown();
  for (const Case& c : cases) {
    std::string label;
    for (const auto& a : c.hang) label += a + " ";
    FakeRouter router;
    router.Hang(c.hang);
    auto run = RunInNamespace(MakeSession());
    for (int i = 0; i < 400 && router.HungPids().empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_EQ(router.HungPids().size(), 1u) << label;
    EXPECT_EQ(TunExists(), c.tunnel) << label;
    ::kill(::getpid(), c.sig);
    const auto r = run.get();
    EXPECT_TRUE(r) << label << r.error().message();
    const auto calls = router.Calls();
    const int hung_at = IndexOf(calls, c.hang);
    ASSERT_GE(hung_at, 0) << label;
    // Nothing else was started after the cut-short command but the teardown.
    EXPECT_EQ(From(calls, hung_at + 1), teardown) << label;
    EXPECT_NE(::kill(router.HungPids()[0], 0), 0) << label;
    EXPECT_FALSE(Exists(PidFile())) << label;
    EXPECT_FALSE(TunExists()) << label;
  }
}

// An iptables that hangs during the shutdown (waiting for the xtables lock)
// is killed; the rest of the teardown still runs and the stop ends within a
// service manager's stop timeout.
TEST_F(RunnerTunTest, HangingCommandDuringShutdownIsCutShort) {
  FakeRouter router;
  const Argv flush = {"iptables", "-t", "mangle", "-F", "KETCTL_MARK"};
  auto run = RunInNamespace(MakeSession());
  for (int i = 0; i < 200 && !(Exists(PidFile()) && CatchesSigterm()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(Exists(PidFile()));
  router.Hang(flush);  // from now on: Apply already ran it
  const std::size_t calls_before = router.Calls().size();
  const auto start = std::chrono::steady_clock::now();
  ::kill(::getpid(), SIGTERM);
  const auto r = run.get();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(r) << r.error().message();
  EXPECT_EQ(From(router.Calls(), static_cast<int>(calls_before)), WholeTeardown());
  ASSERT_EQ(router.HungPids().size(), 1u);
  EXPECT_NE(::kill(router.HungPids()[0], 0), 0);
  EXPECT_FALSE(Exists(PidFile()));
  EXPECT_FALSE(TunExists());
}

// When the tunnel interface goes away under a running session, the runner
// takes everything down and ends with an error, so that a service manager
// starts it again.
TEST_F(RunnerTunTest, TunnelInterfaceGoneEndsTheRunWithAnError) {
  FakeRouter router;
  auto run = RunInNamespace(MakeSession());
  for (int i = 0; i < 200 && !Exists(PidFile()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(Exists(PidFile()));
  const std::size_t calls_before = router.Calls().size();
  // The real ip, by its path: PATH holds only the stand-ins.
  ASSERT_EQ(testutil::Sh("/usr/sbin/ip -n " + ns_->name() + " link del kettun").status, 0);
  ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto r = run.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "tunnel stopped: kettun is gone");
  EXPECT_EQ(From(router.Calls(), static_cast<int>(calls_before)), WholeTeardown());
  EXPECT_FALSE(Exists(PidFile()));
}

}  // namespace
}  // namespace ketctl::runner
