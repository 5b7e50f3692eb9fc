// Whole connect and daemon runs of the real program, built with an
// allocator hook (ketctl_freecheck, tests/support/freed_hook.cpp) that
// searches every block freed through operator delete or OpenSSL for the
// password, the token and the private key in each form they take: none
// may keep a copy. The provisioning service is the lab's scripted one, the
// resolver the scripted DoH server, both trusted through the system bundle
// bind-mounted in a mount namespace of the run's own; the router's
// programs are stand-ins that log their arguments; the tunnel is a real
// kettun (LOCK kettun).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/doh/testing/doh_lab.h"
#include "internal/httpc/testing/provision_server.h"
#include "internal/netcfg/fakerouter.h"
#include "tests/support/require.h"
#include "tests/support/testutil.h"

namespace ketctl {
namespace {

using nlohmann::json;

constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";
// The hook's list of secrets; the password comes first in it.
constexpr std::string_view kEnvName = "KETCTL_FREED_SECRETS=";

std::string Base64(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    out += kDigits[static_cast<unsigned char>(c) >> 4];
    out += kDigits[static_cast<unsigned char>(c) & 15];
  }
  return out;
}

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

class FreedSecretsRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::IsRoot()) KETCTL_SKIP_MISSING("needs root: a TUN device and a mount namespace");
    if (!Exists("/dev/net/tun")) KETCTL_SKIP_MISSING("no /dev/net/tun");
    if (!Exists(kSystemBundle)) KETCTL_SKIP_MISSING("no system CA bundle to stand in for");
    ASSERT_EQ(::chmod(run_dir_.path().c_str(), 0700), 0);
  }

  // Runs the program with args until it has published its status, then
  // stops it with SIGTERM; its exit status, or -1 when it never came up.
  int RunUntilUp(const std::vector<std::string>& args, const std::string& bundle) {
    std::vector<std::string> argv{KETCTL_FREECHECK_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (std::string& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    // The child only execs: everything it needs is made here, before the fork.
    auto child = std::async(std::launch::async, [&] {
      return testutil::RunWithBinds({{bundle, kSystemBundle}}, [&]() -> std::string {
        ::execv(raw[0], raw.data());
        ::_exit(127);
      });
    });
    const std::string status = run_dir_.File("status.json");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    bool up = false;
    while (!up && std::chrono::steady_clock::now() < deadline &&
           child.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      up = Exists(status) && Exists(run_dir_.File("daemon.pid"));
    }
    if (up) {
      const std::string pid_text = ReadAll(run_dir_.File("daemon.pid"));
      const pid_t pid = static_cast<pid_t>(std::stol(pid_text));
      if (!live_secret_.empty()) {
        // The hook's own copies are not the program's.
        unsigned long watch = 0, watch_size = 0;
        std::sscanf(ReadAll(report_).c_str(), "watch %lx %lu", &watch, &watch_size);
        live_hits_ = HeapHolds(pid, live_secret_, watch, watch + watch_size);
      }
      EXPECT_EQ(::kill(pid, SIGTERM), 0);
    }
    const auto result = child.get();
    if (!up) return -1;
    return result.has_value() ? 0 : 1;
  }

  // Where the running program's heap (its anonymous writable mappings:
  // not its stack, which holds the environment this test gave it) holds
  // secret.
  static int HeapHolds(pid_t pid, const std::string& secret, unsigned long skip_lo, unsigned long skip_hi) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (mem < 0) return -1;
    int hits = 0;
    std::string buf;
    for (std::string line; std::getline(maps, line);) {
      unsigned long lo = 0, hi = 0;
      char perms[5] = {0};
      int name_at = 0;
      if (std::sscanf(line.c_str(), "%lx-%lx %4s %*s %*s %*s %n", &lo, &hi, perms, &name_at) < 3) continue;
      const std::string name = name_at > 0 ? line.substr(static_cast<std::size_t>(name_at)) : "";
      if (perms[0] != 'r' || perms[1] != 'w' || (!name.empty() && name != "[heap]")) continue;
      if (hi - lo > (1ul << 30)) continue;  // the sanitizers' reserved shadow
      buf.resize(hi - lo);
      const ssize_t n = ::pread(mem, buf.data(), buf.size(), static_cast<off_t>(lo));
      if (n <= 0) continue;
      for (std::size_t at = 0; (at = std::string_view(buf.data(), static_cast<std::size_t>(n)).find(secret, at)) !=
                               std::string_view::npos;
           ++at) {
        // A copy of the environment (the sanitizers' runtime reads one in)
        // holds the list this test handed over.
        const std::string_view before = std::string_view(buf.data(), at).substr(at < kEnvName.size() ? 0 : at - kEnvName.size());
        if ((lo + at < skip_lo || lo + at >= skip_hi) && before != kEnvName) ++hits;
      }
    }
    ::close(mem);
    return hits;
  }

  testutil::TempDir run_dir_;
  testutil::TempDir work_;
  std::string live_secret_;  // looked for in the heap of the running program
  std::string report_;       // the hook's report file
  int live_hits_ = 0;
};

TEST_F(FreedSecretsRun, ConnectAndDaemonLeaveNoSecretInFreedMemory) {
  // A password short enough to live inside a string object, a token that
  // does not, and a private key in its login form and the tunnel's.
  const std::string password = "pw-Q7v!x9Lk";
  const std::string token = "tok-" + std::string(40, 'T') + "-8e1f27c90b";
  std::string key_bytes;
  for (int i = 0; i < 32; ++i) key_bytes.push_back(static_cast<char>(i * 7 + 41));
  const std::string key_base64 = Base64(key_bytes);
  const std::string key_hex = Hex(key_bytes);
  std::string peer_bytes(32, '\x11');

  doh::testing::Scripted resolver;
  ASSERT_GT(resolver.port(), 0);
  const json login = {{"token", token},
                      {"private_key", key_base64},
                      {"public_key", Base64(peer_bytes)},
                      {"endpoint", "127.0.0.1:9"},
                      {"allowed_ips", "10.77.0.0/24"},
                      {"address", "10.200.0.2/32"},
                      {"doh_url", "https://127.0.0.1:" + std::to_string(resolver.port()) + "/dns-query"},
                      {"mtu", 1420}};
  json rules = json::array();
  rules.push_back({{"path", "/cpe/getinfo"}, {"json", login}});
  rules.push_back({{"path", "/cpe/getroutes"}, {"json", {{"routes", json::array({"10.77.0.0/24", "10.78.0.0/16"})}}}});
  auto provision = httpc::testing::ProvisionServer::Start(json{{"rules", rules}});
  ASSERT_TRUE(provision);
  // Both test CAs in the place of the system's roots.
  work_.Write("bundle.pem", ReadAll(provision->ca_file()) + ReadAll(resolver.ca()));

  netcfg::testing::FakeRouter router;
  router.Answer({"ip", "-4", "route", "show", "default"}, 0, "default via 192.0.2.1 dev wan0\n", "");
  testutil::ScopedEnv run_dir("KETCTL_RUN_DIR", run_dir_.path());
  testutil::ScopedEnv secrets("KETCTL_FREED_SECRETS",
                              password + "\n" + token + "\n" + key_base64 + "\n" + key_hex);
  const std::string report = work_.File("report");
  report_ = report;
  testutil::ScopedEnv report_env("KETCTL_FREED_REPORT", report);

  struct Run {
    const char* what;
    std::vector<std::string> args;
  } runs[] = {
      {"connect", {"connect", provision->server(), "user", password}},
      {"daemon", {"daemon"}},
  };
  // Once the login is done, the password is nowhere in the program's memory.
  live_secret_ = password;
  for (const Run& run : runs) {
    ::unlink(report.c_str());
    live_hits_ = -2;
    ASSERT_EQ(RunUntilUp(run.args, work_.File("bundle.pem")), 0) << run.what << " did not come up and stop";
    const std::string found = ReadAll(report);
    EXPECT_EQ(found.find("holds secret"), std::string::npos) << run.what << ":\n" << found;
    // The hook ran: it searched the blocks the run freed.
    EXPECT_NE(found.find("checked "), std::string::npos) << run.what;
    EXPECT_EQ(found.find("checked 0\n"), std::string::npos) << run.what;
    EXPECT_FALSE(Exists(run_dir_.File("daemon.pid"))) << run.what;
    EXPECT_EQ(live_hits_, 0) << run.what << ": copies of the password in the running program's heap";
  }
  // The session is there for the daemon run: both logins happened once.
  EXPECT_TRUE(Exists(run_dir_.File("session.json")));
}

}  // namespace
}  // namespace ketctl
