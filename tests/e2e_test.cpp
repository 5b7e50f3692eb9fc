// End-to-end tests of the ketctl binary in the lab (lab/lab.sh): a router
// namespace with real ip, ipset and iptables, and a wan namespace with the
// provisioning service, a DoH resolver and a wireguard-go peer.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/testutil.h"
#include "tests/support/require.h"

namespace ketctl {
namespace {

using testutil::Sh;

const std::string kLab = std::string(KETCTL_SOURCE_DIR) + "/lab/lab.sh";
const std::string kExe = KETCTL_EXE;

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A running ketctl in the lab's router namespace, started without a shell so
// that the pid we hold is ketctl's own (every wrapper execs).
class Process {
 public:
  // env: blank-separated NAME=value pairs for lab.sh.
  Process(const std::string& env, const std::vector<std::string>& args) {
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<std::string> argv = {"/usr/bin/env"};
      std::istringstream ss(env);
      for (std::string kv; ss >> kv;) argv.push_back(kv);
      argv.push_back(kLab);
      argv.push_back("router");
      for (const auto& a : args) argv.push_back(a);
      std::vector<char*> cargv;
      for (auto& a : argv) cargv.push_back(a.data());
      cargv.push_back(nullptr);
      ::execv(cargv[0], cargv.data());
      ::_exit(127);
    }
  }
  ~Process() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // Exit status, or 128 + signal.
  int Wait() {
    int st = 0;
    ::waitpid(pid_, &st, 0);
    reaped_ = true;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  // Like Wait, but gives up after the given time and then returns -1 (the
  // process is killed when this object goes away).
  int WaitAtMost(std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (Running()) {
      if (std::chrono::steady_clock::now() >= end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  }
  bool Running() {
    if (reaped_) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      reaped_ = true;
      status_ = st;
      return false;
    }
    return true;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

class LabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::IsRoot()) KETCTL_SKIP_MISSING("needs root");
    id_ = "e" + std::to_string(::getpid() % 10000);
    dir_ = tmp_.path() + "/lab";
    env_ = "LAB_ID=" + id_ + " LAB_DIR=" + dir_;
    ASSERT_EQ(Sh(env_ + " " + kLab + " up").status, 0);
    up_ = true;
  }
  void TearDown() override {
    if (up_) Sh(env_ + " " + kLab + " down");
  }

  testutil::CmdResult Router(const std::string& line) {
    return Sh(env_ + " " + kLab + " router sh -c '" + line + "' 2>&1");
  }
  testutil::CmdResult Ketctl(const std::string& args) {
    return Sh(env_ + " " + kLab + " router " + kExe + " " + args + " 2>&1");
  }
  std::string RunDir() const { return dir_ + "/run"; }

  // Waits until the runner has written its pid file (bring-up done) or the
  // process has ended.
  bool WaitUp(Process& p) {
    for (int i = 0; i < 300; ++i) {
      if (Exists(RunDir() + "/daemon.pid")) return true;
      if (!p.Running()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // Everything of ours that is still on the router, one line each; empty
  // when the router is clean.
  std::string Leftovers() {
    std::string out;
    out += Router("ip link show kettun 2>/dev/null | head -1").out;
    out += Router("ipset list -n 2>/dev/null | grep -x -e ketctl -e doh").out;
    out += Router("iptables -t mangle -S 2>/dev/null | grep KETCTL_MARK").out;
    out += Router("ip rule | grep -w 51820").out;
    out += Router("ip route show table 51820 2>/dev/null").out;
    out += Router("ip route show | grep 10.99.0.53").out;
    if (Exists(RunDir() + "/daemon.pid")) out += "daemon.pid\n";
    if (Exists(RunDir() + "/dns.ready")) out += "dns.ready\n";
    if (Exists(RunDir() + "/status.json")) out += "status.json\n";
    if (Exists(RunDir() + "/status.json.tmp")) out += "status.json.tmp\n";
    return out;
  }

  // The instance's status file, parsed; null while there is none.
  nlohmann::json Status() {
    const std::string text = ReadFile(RunDir() + "/status.json");
    return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  }
  // Polls the status file until cond holds of it (at most 30 s); returns
  // the last one read.
  template <class F>
  nlohmann::json StatusWhen(F cond) {
    nlohmann::json j;
    for (int i = 0; i < 300; ++i) {
      j = Status();
      if (j.is_object() && cond(j)) return j;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "status never got there; last:\n" << j.dump(2);
    return j;
  }

  // Waits until the instance has written dns.ready (a query through its
  // forwarder was answered) and returns what it holds.
  std::string WaitReady(Process& p) {
    for (int i = 0; i < 300 && p.Running(); ++i) {
      if (Exists(RunDir() + "/dns.ready")) return ReadFile(RunDir() + "/dns.ready");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "";
  }

  Process Connect(const std::string& user = "router1",
                  const std::string& password = "lab-password") {
    return Process(env_, {kExe, "connect", "prov.lab", user, password});
  }

  testutil::TempDir tmp_;
  std::string id_, dir_, env_;
  bool up_ = false;
};

TEST_F(LabTest, ConnectSplitsTrafficResolvesAndSigtermCleansUp) {
  Process p = Connect();
  ASSERT_TRUE(WaitUp(p)) << "connect did not come up";

  // The listed network answers only through the tunnel.
  EXPECT_EQ(Router("ping -c 1 -W 5 10.77.0.1 >/dev/null").status, 0);
  EXPECT_NE(Router("ip route get 10.77.0.1 mark 1").out.find("dev kettun"), std::string::npos);
  // Unlisted addresses and the DoH resolver leave by the WAN.
  EXPECT_NE(Router("ip route get 10.88.0.1").out.find("dev wan0"), std::string::npos);
  EXPECT_EQ(Router("ping -c 1 -W 5 10.88.0.1 >/dev/null").status, 0);
  const std::string doh_route = Router("ip route show 10.99.0.53").out;
  EXPECT_NE(doh_route.find("via 10.99.0.1 dev wan0"), std::string::npos) << doh_route;
  EXPECT_NE(Router("iptables -t mangle -S KETCTL_MARK").out.find("--match-set doh dst -j RETURN"),
            std::string::npos);

  // The instance has asked its own forwarder and says it answers.
  EXPECT_EQ(WaitReady(p), std::to_string(p.pid()) + "\n");
  // Names resolve through the forwarder and the DoH resolver.
  const auto dig = Router("dig +short +time=5 +tries=1 @127.0.0.1 -p 15353 www.example.lab A");
  EXPECT_EQ(dig.out, "192.0.2.1\n");

  const auto status = Ketctl("status");
  EXPECT_EQ(status.out, "session: server=prov.lab user=router1 routes=1 doh=https://doh.test/dns-query\n"
                        "daemon pid file: " + std::to_string(p.pid()) + "\n");

  // The password does not stay visible in the process list.
  const std::string cmdline = ReadFile("/proc/" + std::to_string(p.pid()) + "/cmdline");
  EXPECT_EQ(cmdline.find("lab-password"), std::string::npos);

  ASSERT_EQ(::kill(p.pid(), SIGTERM), 0);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_EQ(Leftovers(), "");
  EXPECT_TRUE(Exists(RunDir() + "/session.json"));
}

// The running instance publishes its live state once a second; the file
// goes with it.
TEST_F(LabTest, StatusFileFollowsTheRunningInstance) {
  Process p = Connect();
  ASSERT_TRUE(WaitUp(p));
  ASSERT_EQ(WaitReady(p), std::to_string(p.pid()) + "\n");
  const auto first = StatusWhen([](const nlohmann::json& j) { return j["dns"]["ready"] == true; });
  EXPECT_EQ(first["version"], 1);
  EXPECT_EQ(first["pid"], p.pid());
  EXPECT_EQ(first["origin"], "connect");
  EXPECT_LE(first["started_at"].get<std::int64_t>(), first["written_at"].get<std::int64_t>());
  EXPECT_EQ(first["tunnel"]["endpoint"], "10.99.0.1:51820");
  EXPECT_EQ(first["dns"]["url"], "https://doh.test/dns-query");
  EXPECT_EQ(first["dns"]["address"], "10.99.0.53");
  EXPECT_EQ(first["dns"]["connected"], true);
  EXPECT_TRUE(first["dns"]["protocol"] == "HTTP/2" || first["dns"]["protocol"] == "HTTP/1.1")
      << first["dns"]["protocol"];
  EXPECT_GE(first["dns"]["answered"].get<std::uint64_t>(), 1u);  // the readiness probe's
  EXPECT_GT(first["dns"]["last_answer_at"].get<std::int64_t>(), 0);
  EXPECT_EQ(first["last_error"]["message"], "");
  struct stat st {};
  ASSERT_EQ(::lstat((RunDir() + "/status.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Traffic through the tunnel: a fresh handshake, and both counters move.
  ASSERT_EQ(Router("ping -c 1 -W 5 10.77.0.1 >/dev/null").status, 0);
  // The ping's answer has come back, so the next file written counts it.
  const auto pinged = StatusWhen([](const nlohmann::json& j) {
    return j["tunnel"]["state"] == "up" && j["tunnel"]["rx_bytes"] != 0 &&
           j["tunnel"]["tx_bytes"] != 0;
  });
  const std::int64_t handshake = pinged["tunnel"]["latest_handshake"];
  EXPECT_GT(handshake, 0);
  EXPECT_LT(pinged["written_at"].get<std::int64_t>() - handshake, 180);
  const std::uint64_t rx = pinged["tunnel"]["rx_bytes"], tx = pinged["tunnel"]["tx_bytes"];
  EXPECT_GT(rx, 0u);
  EXPECT_GT(tx, 0u);
  ASSERT_EQ(Router("ping -c 2 -W 5 10.77.0.1 >/dev/null").status, 0);
  StatusWhen([&](const nlohmann::json& j) {
    return j["tunnel"]["rx_bytes"].get<std::uint64_t>() > rx &&
           j["tunnel"]["tx_bytes"].get<std::uint64_t>() > tx;
  });

  // A name asked through the forwarder is counted.
  const std::uint64_t answered = pinged["dns"]["answered"];
  EXPECT_EQ(Router("dig +short +time=5 +tries=1 @127.0.0.1 -p 15353 www.example.lab A").out,
            "192.0.2.1\n");
  const auto asked = StatusWhen([&](const nlohmann::json& j) {
    return j["dns"]["answered"].get<std::uint64_t>() > answered;
  });
  EXPECT_GT(asked["dns"]["mean_latency_ms"].get<double>(), 0.0);
  // Rewritten while it runs.
  StatusWhen([&](const nlohmann::json& j) { return j["written_at"] > asked["written_at"]; });
  // The status command's text is as it was.
  EXPECT_EQ(Ketctl("status").out,
            "session: server=prov.lab user=router1 routes=1 doh=https://doh.test/dns-query\n"
            "daemon pid file: " + std::to_string(p.pid()) + "\n");

  ASSERT_EQ(::kill(p.pid(), SIGTERM), 0);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_FALSE(Exists(RunDir() + "/status.json"));
  EXPECT_EQ(Leftovers(), "");
}

TEST_F(LabTest, ConnectSavesTheSessionItRuns) {
  Process p = Connect();
  ASSERT_TRUE(WaitUp(p));
  ::kill(p.pid(), SIGTERM);
  ASSERT_EQ(p.Wait(), 0);

  const std::string path = RunDir() + "/session.json";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string file = ReadFile(path);
  EXPECT_EQ(file.find("lab-password"), std::string::npos);
  for (const char* want : {
           "{\n  \"server\": \"prov.lab\",\n  \"api_host\": \"api.prov.lab\",\n"
           "  \"username\": \"router1\",\n  \"token\": \"lab-token-1\",\n  \"wg_uapi\": \"private_key=",
           "\\nlisten_port=0\\nreplace_peers=true\\npublic_key=",
           "\\nendpoint=10.99.0.1:51820\\npersistent_keepalive_interval=25\\n"
           "allowed_ip=10.77.0.0/24\\nallowed_ip=10.200.0.0/24\\n\",\n",
           "  \"address\": \"10.200.0.2/32\",\n  \"doh_url\": \"https://doh.test/dns-query\",\n"
           "  \"doh_host_ips\": [\n    \"10.99.0.53\"\n  ],\n"
           "  \"routes\": [\n    \"10.77.0.0/24\"\n  ],\n"
           "  \"wan_gateway\": \"10.99.0.1\",\n  \"wan_dev\": \"wan0\",\n  \"mtu\": 1420\n}"}) {
    EXPECT_NE(file.find(want), std::string::npos) << "missing: " << want << "\nin:\n" << file;
  }
  EXPECT_TRUE(file.ends_with("}"));
}

TEST_F(LabTest, DaemonRunsTheSavedSessionAndDisconnectStopsIt) {
  {
    Process p = Connect();
    ASSERT_TRUE(WaitUp(p));
    ::kill(p.pid(), SIGINT);
    ASSERT_EQ(p.Wait(), 0);
  }
  // No provisioning service from here on.
  ASSERT_EQ(Sh("kill $(cat " + dir_ + "/provision.pid)").status, 0);

  Process d(env_, {kExe, "daemon"});
  ASSERT_TRUE(WaitUp(d));
  EXPECT_EQ(Router("ping -c 1 -W 5 10.77.0.1 >/dev/null").status, 0);
  const auto status = StatusWhen([](const nlohmann::json& j) { return j.contains("origin"); });
  EXPECT_EQ(status["origin"], "daemon");
  EXPECT_EQ(status["pid"], d.pid());

  const auto disc = Ketctl("disconnect");
  EXPECT_EQ(disc.status, 0);
  EXPECT_EQ(disc.out, "");
  EXPECT_EQ(d.Wait(), 0);
  EXPECT_EQ(Leftovers(), "");
  EXPECT_FALSE(Exists(RunDir() + "/session.json"));

  // Without a session, daemon refuses to start.
  const auto again = Ketctl("daemon");
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.out.find("no session: run ketctl connect first: open "), std::string::npos)
      << again.out;
}

// The forwarder reaches the resolver at the addresses connect saved. A
// router whose own resolver cannot name the DoH host (dnsmasq sent to the
// forwarder itself, at boot before the tunnel is up) still gets answers.
TEST_F(LabTest, DaemonAnswersWithoutLookingTheResolverUp) {
  {
    Process p = Connect();
    ASSERT_TRUE(WaitUp(p));
    ::kill(p.pid(), SIGINT);
    ASSERT_EQ(p.Wait(), 0);
  }
  ASSERT_EQ(Sh("sed -i '/doh[.]test/d' " + dir_ + "/hosts").status, 0);
  ASSERT_NE(Router("getent hosts doh.test").status, 0);
  // Blanks around a saved address are read as the rules read them.
  ASSERT_EQ(Sh("sed -i 's/\"10[.]99[.]0[.]53\"/\" 10.99.0.53 \"/' " + RunDir() + "/session.json").status, 0);
  ASSERT_NE(ReadFile(RunDir() + "/session.json").find("\" 10.99.0.53 \""), std::string::npos);

  Process d(env_, {kExe, "daemon"});
  ASSERT_TRUE(WaitUp(d));
  EXPECT_EQ(WaitReady(d), std::to_string(d.pid()) + "\n");
  EXPECT_EQ(Router("dig +short +time=5 +tries=1 @127.0.0.1 -p 15353 www.example.lab A").out,
            "192.0.2.1\n");
  ::kill(d.pid(), SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
  EXPECT_EQ(Leftovers(), "");
}

TEST_F(LabTest, DisconnectCleansUpAfterKill9) {
  Process p = Connect();
  ASSERT_TRUE(WaitUp(p));
  StatusWhen([](const nlohmann::json& j) { return j.contains("pid"); });
  ::kill(p.pid(), SIGKILL);
  p.Wait();
  // A killed instance's status stays behind, naming a process that is gone:
  // that is how a reader tells it from a live one.
  const auto left = Status();
  EXPECT_EQ(left["pid"], p.pid());
  EXPECT_NE(::kill(p.pid(), 0), 0);
  EXPECT_EQ(Ketctl("disconnect").status, 0);
  EXPECT_EQ(Leftovers(), "");
  // A second disconnect changes nothing and still succeeds.
  EXPECT_EQ(Ketctl("disconnect").status, 0);
}

TEST_F(LabTest, ForwarderPortTakenFailsAndLeavesRouterClean) {
  // Something else holds the forwarder's port in the router namespace.
  Process holder(env_, {"/usr/bin/python3", "-c",
                        "import socket,time;s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);"
                        "s.bind(('127.0.0.1',15353));time.sleep(60)"});
  for (int i = 0; i < 50 && Router("ss -lun | grep -q 127.0.0.1:15353").status != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const auto r = Ketctl("connect prov.lab router1 lab-password");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("listen udp 127.0.0.1:15353: bind: address already in use"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(Leftovers(), "");
}

TEST_F(LabTest, RefusedLoginAndRouteListChangeNothing) {
  const auto wrong = Ketctl("connect prov.lab router1 wrong-password");
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.out.find(R"(getinfo: HTTP 401: {"error":"invalid credentials"})"),
            std::string::npos)
      << wrong.out;

  const auto routes = Ketctl("connect prov.lab router2 other-password");
  EXPECT_EQ(routes.status, 1);
  EXPECT_NE(routes.out.find("getroutes: getroutes: HTTP 403: forbidden"), std::string::npos)
      << routes.out;

  EXPECT_FALSE(Exists(RunDir() + "/session.json"));
  EXPECT_EQ(Leftovers(), "");
}

TEST_F(LabTest, SecondInstanceIsRefusedAndChangesNothing) {
  {
    Process p = Connect();
    ASSERT_TRUE(WaitUp(p));
    ::kill(p.pid(), SIGTERM);
    ASSERT_EQ(p.Wait(), 0);
  }
  Process d(env_, {kExe, "daemon"});
  ASSERT_TRUE(WaitUp(d));
  const auto snapshot = [&] {
    // IPv4 routes only: the kernel adds the links' IPv6 link-local routes
    // whenever their address checks end, which is no change of ours.
    return Router("iptables -t mangle -S; ipset list; ip rule; ip -4 route show table all; "
                  "ip link show kettun")
               .out +
           ReadFile(RunDir() + "/session.json") + ReadFile(RunDir() + "/daemon.pid") +
           ReadFile(dir_ + "/requests.jsonl");
  };
  const std::string before = snapshot();
  const std::string refused =
      "ketctl is already running (pid " + std::to_string(d.pid()) + ")\n";
  for (const char* args : {"daemon", "connect prov.lab router1 lab-password"}) {
    const auto second = Ketctl(args);
    EXPECT_EQ(second.status, 1) << args;
    EXPECT_TRUE(second.out.ends_with(refused)) << args << ": " << second.out;
    EXPECT_EQ(snapshot(), before) << args;
  }
  // The first one still carries traffic and answers names.
  EXPECT_EQ(Router("ping -c 1 -W 5 10.77.0.1 >/dev/null").status, 0);
  EXPECT_EQ(Router("dig +short +time=5 +tries=1 @127.0.0.1 -p 15353 www.example.lab A").out,
            "192.0.2.1\n");
  // status and disconnect do not wait for the lock.
  EXPECT_EQ(Ketctl("status").status, 0);
  EXPECT_EQ(Ketctl("disconnect").status, 0);
  EXPECT_EQ(d.WaitAtMost(std::chrono::seconds(30)), 0);
  EXPECT_EQ(Leftovers(), "");
}

TEST_F(LabTest, TunnelInterfaceDeletedEndsTheRunCleanly) {
  Process p = Connect();
  ASSERT_TRUE(WaitUp(p));
  ASSERT_EQ(Router("ip link del kettun").status, 0);
  EXPECT_EQ(p.WaitAtMost(std::chrono::seconds(30)), 1);  // a service manager restarts it
  EXPECT_EQ(Leftovers(), "");
  EXPECT_TRUE(Exists(RunDir() + "/session.json"));
}

TEST_F(LabTest, StopDuringBringUpLeavesNothing) {
  {
    Process p = Connect();
    ASSERT_TRUE(WaitUp(p));
    ::kill(p.pid(), SIGTERM);
    ASSERT_EQ(p.Wait(), 0);
  }
  // The bring-up of a daemon takes a few hundred milliseconds: signals at
  // several moments of it hit different steps.
  for (const int delay_ms : {0, 10, 30, 60, 100, 150, 250, 400, 700}) {
    for (const int sig : {SIGTERM, SIGHUP}) {
      Process d(env_, {kExe, "daemon"});
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      ::kill(d.pid(), sig);
      const int status = d.WaitAtMost(std::chrono::seconds(30));
      // Before the first change the default action may still end it.
      EXPECT_TRUE(status == 0 || status == 128 + sig) << delay_ms << " ms: " << status;
      EXPECT_EQ(Leftovers(), "") << delay_ms << " ms, signal " << sig;
    }
  }
}

TEST_F(LabTest, DisconnectStopsAnInstanceWhoseBinaryWasReplaced) {
  {
    Process p = Connect();
    ASSERT_TRUE(WaitUp(p));
    ::kill(p.pid(), SIGTERM);
    ASSERT_EQ(p.Wait(), 0);
  }
  const std::string installed = dir_ + "/ketctl";
  ASSERT_EQ(Sh("cp '" + kExe + "' '" + installed + "'").status, 0);
  Process d(env_, {installed, "daemon"});
  ASSERT_TRUE(WaitUp(d));
  // A package upgrade: the running file is deleted and a new one installed.
  ASSERT_EQ(Sh("rm '" + installed + "' && cp '" + kExe + "' '" + installed + "'").status, 0);
  const auto disc = Sh(env_ + " " + kLab + " router " + installed + " disconnect 2>&1");
  EXPECT_EQ(disc.status, 0) << disc.out;
  EXPECT_EQ(d.WaitAtMost(std::chrono::seconds(30)), 0);
  EXPECT_EQ(Leftovers(), "");
}

TEST_F(LabTest, EndpointInsideAListedNetworkStillCarriesTraffic) {
  {
    Process p = Connect();
    ASSERT_TRUE(WaitUp(p));
    ::kill(p.pid(), SIGTERM);
    ASSERT_EQ(p.Wait(), 0);
  }
  // The peer's endpoint 10.99.0.1 lies inside a listed network.
  const std::string path = RunDir() + "/session.json";
  std::string session = ReadFile(path);
  const std::string routes = "\"routes\": [\n    \"10.77.0.0/24\"\n  ]";
  ASSERT_NE(session.find(routes), std::string::npos) << session;
  session.replace(session.find(routes), routes.size(),
                  "\"routes\": [\n    \"10.77.0.0/24\",\n    \"10.99.0.0/24\"\n  ]");
  {
    std::ofstream out(path, std::ios::trunc);
    out << session;
  }
  Process d(env_, {kExe, "daemon"});
  ASSERT_TRUE(WaitUp(d));
  EXPECT_EQ(Router("ipset test doh 10.99.0.1 2>/dev/null").status, 0);
  EXPECT_EQ(Router("ping -c 1 -W 5 10.77.0.1 >/dev/null").status, 0);
  EXPECT_EQ(Router("dig +short +time=5 +tries=1 @127.0.0.1 -p 15353 www.example.lab A").out,
            "192.0.2.1\n");
  ::kill(d.pid(), SIGTERM);
  EXPECT_EQ(d.WaitAtMost(std::chrono::seconds(30)), 0);
  EXPECT_EQ(Leftovers(), "");
}

}  // namespace
}  // namespace ketctl
