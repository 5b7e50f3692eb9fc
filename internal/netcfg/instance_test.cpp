#include "internal/netcfg/instance.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "internal/netcfg/fakerouter.h"
#include "internal/netcfg/netcfg.h"
#include "internal/state/lock.h"
#include "internal/state/state.h"
#include "tests/support/testutil.h"

extern char** environ;

namespace ketctl::netcfg {
namespace {

TEST(ParsePid, Texts) {
  const std::pair<const char*, std::optional<pid_t>> cases[] = {
      {"1234\n", 1234},
      {"  \t1234 \n\n", 1234},
      {"+77", 77},
      {"2", 2},
      {"2147483647", 2147483647},
      {"1", std::nullopt},
      {"0", std::nullopt},
      {"-0", std::nullopt},
      {"-5", std::nullopt},
      {"", std::nullopt},
      {" \n", std::nullopt},
      {"+", std::nullopt},
      {"abc", std::nullopt},
      {"12a", std::nullopt},
      {"0x10", std::nullopt},
      {"1 2", std::nullopt},
      {"1_000", std::nullopt},
      {"2147483648", std::nullopt},
      {"9223372036854775807", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"\xef\xbb\xbf" "123", std::nullopt},
      {"\xc2\xa0" "123\xe2\x80\x83", 123},  // Unicode blanks are trimmed too
  };
  for (auto [text, want] : cases) EXPECT_EQ(ParsePid(text), want) << text;
}

// Whether SIGTERM is pending for pid; the processes under test block it, so
// a signal that was sent stays visible instead of ending them at some later
// moment.
bool TermPending(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("ShdPnd:", 0) == 0 || line.rfind("SigPnd:", 0) == 0) {
      const unsigned long long bits = std::strtoull(line.c_str() + 7, nullptr, 16);
      if ((bits >> (SIGTERM - 1)) & 1u) return true;
    }
  }
  return false;
}

// A process of a given kind that this test started and ends, by its pid.
class Started {
 public:
  // A copy of this test process: it runs "our" executable.
  static Started OurCopy() {
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &term, &old);
    const pid_t pid = ::fork();
    if (pid == 0) {
      for (;;) ::pause();
    }
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    return Started(pid);
  }
  // Some other program.
  static Started Other(const char* path = "/bin/sleep") {
    posix_spawnattr_t attr;
    ::posix_spawnattr_init(&attr);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::posix_spawnattr_setsigmask(&attr, &term);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    char arg0[] = "sleep", arg1[] = "1000";
    char* argv[] = {arg0, arg1, nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, path, nullptr, &attr, argv, environ) != 0) pid = -1;
    ::posix_spawnattr_destroy(&attr);
    return Started(pid);
  }
  Started(Started&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  ~Started() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int st;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  pid_t pid() const { return pid_; }

 private:
  explicit Started(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

TEST(SignalInstance, OnlyOurOwnExecutable) {
  testutil::TempDir dir;
  const std::string pidfile = dir.File("daemon.pid");

  Started ours = Started::OurCopy();
  ASSERT_GT(ours.pid(), 0);
  EXPECT_TRUE(RunsOurExecutable(ours.pid()));
  Started other = Started::Other();
  ASSERT_GT(other.pid(), 0);
  // posix_spawn returns once the exec is done, so /proc already shows sleep.
  EXPECT_FALSE(RunsOurExecutable(other.pid()));
  EXPECT_FALSE(RunsOurExecutable(1));

  dir.Write("daemon.pid", "9\n" + std::to_string(other.pid()) + "\n");
  SignalInstance(pidfile);  // not a number: nothing
  dir.Write("daemon.pid", " " + std::to_string(other.pid()) + "\n");
  SignalInstance(pidfile);
  EXPECT_FALSE(TermPending(other.pid()));
  EXPECT_FALSE(TermPending(ours.pid()));

  dir.Write("daemon.pid", "\n\t" + std::to_string(ours.pid()) + " \n");
  SignalInstance(pidfile);
  EXPECT_TRUE(TermPending(ours.pid()));
  EXPECT_FALSE(TermPending(other.pid()));
}

TEST(SignalInstance, NothingToSignal) {
  testutil::TempDir dir;
  SignalInstance(dir.File("missing.pid"));
  dir.Write("self.pid", std::to_string(::getpid()) + "\n");
  // Our own pid can only be a stale number; signalling it would end us here.
  SignalInstance(dir.File("self.pid"));
  for (const char* text : {"", "1\n", "0\n", "-1\n", "abc\n", "4294967297\n"}) {
    dir.Write("x.pid", text);
    SignalInstance(dir.File("x.pid"));
  }
  SUCCEED();
}

TEST(RunsOurExecutable, NoSuchProcess) {
  // pid_max is at most 2^22, so this id never names a process.
  EXPECT_FALSE(RunsOurExecutable(2147483647));
  EXPECT_TRUE(RunsOurExecutable(::getpid()));
}

// Disconnect with the router's programs faked and a run directory of its own.
class DisconnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* v = std::getenv("KETCTL_RUN_DIR");
    had_dir_ = v != nullptr;
    if (had_dir_) old_dir_ = v;
    ::setenv("KETCTL_RUN_DIR", dir_.path().c_str(), 1);
  }
  void TearDown() override {
    if (had_dir_) {
      ::setenv("KETCTL_RUN_DIR", old_dir_.c_str(), 1);
    } else {
      ::unsetenv("KETCTL_RUN_DIR");
    }
  }

  static state::Session Saved() {
    state::Session s;
    s.Server = "vpn.example";
    s.DoHHostIPs = std::vector<std::string>{"9.9.9.9", "149.112.112.112"};
    s.WANGateway = "192.0.2.1";
    s.WANDev = "eth1";
    return s;
  }

  // What Teardown itself runs for this session (or none).
  static std::vector<testing::Argv> TeardownCalls(const state::Session* s) {
    testing::FakeRouter router;
    Teardown(s);
    return router.Calls();
  }

  bool Exists(const std::string& name) const { return ::access(dir_.File(name).c_str(), F_OK) == 0; }

  testutil::TempDir dir_;
  std::string old_dir_;
  bool had_dir_ = false;
};

TEST_F(DisconnectTest, NothingSavedStillTearsDown) {
  testing::FakeRouter router;
  Disconnect();
  EXPECT_EQ(router.Calls(), TeardownCalls(nullptr));
  EXPECT_FALSE(Exists("session.json"));
  EXPECT_FALSE(Exists("daemon.pid"));
}

TEST_F(DisconnectTest, SessionGivesTheHostRoutesAndIsRemoved) {
  const state::Session s = Saved();
  ASSERT_TRUE(state::SaveSession(s));
  dir_.Write("token.json", "{}");
  dir_.Write("daemon.pid", "1\n");
  testing::FakeRouter router;
  Disconnect();
  EXPECT_EQ(router.Calls(), TeardownCalls(&s));
  EXPECT_FALSE(Exists("session.json"));
  EXPECT_FALSE(Exists("daemon.pid"));
  EXPECT_TRUE(Exists("token.json"));  // the token cache stays

  // A second run finds nothing to remove and does the same teardown again.
  router.ClearCalls();
  Disconnect();
  EXPECT_EQ(router.Calls(), TeardownCalls(nullptr));
}

TEST_F(DisconnectTest, UnreadableSessionMeansNone) {
  dir_.Write("session.json", "{not json");
  testing::FakeRouter router;
  Disconnect();
  EXPECT_EQ(router.Calls(), TeardownCalls(nullptr));
  EXPECT_FALSE(Exists("session.json"));
}

TEST_F(DisconnectTest, PidFileTexts) {
  Started ours = Started::OurCopy();
  ASSERT_GT(ours.pid(), 0);
  const std::string pid = std::to_string(ours.pid());
  const std::string no_signal[] = {
      "1\n", "0\n", "-" + pid + "\n", "abc\n", "", " \n", pid + "x\n", "4294967296\n",
      "2147483648\n", "99999999999999999999\n", pid + " 1\n",
  };
  testing::FakeRouter router;
  for (const std::string& text : no_signal) {
    dir_.Write("daemon.pid", text);
    Disconnect();
    EXPECT_FALSE(Exists("daemon.pid"));
    EXPECT_FALSE(TermPending(ours.pid())) << text;
  }
  dir_.Write("daemon.pid", "\n  " + pid + "\t\n");
  Disconnect();
  EXPECT_TRUE(TermPending(ours.pid()));
  EXPECT_FALSE(Exists("daemon.pid"));
}

TEST_F(DisconnectTest, OtherProgramIsNotSignalled) {
  Started other = Started::Other();
  ASSERT_GT(other.pid(), 0);
  dir_.Write("daemon.pid", std::to_string(other.pid()) + "\n");
  testing::FakeRouter router;
  Disconnect();
  EXPECT_FALSE(TermPending(other.pid()));
  EXPECT_FALSE(Exists("daemon.pid"));
  EXPECT_EQ(router.Calls(), TeardownCalls(nullptr));
}

// After an upgrade the instance runs a deleted file that is not ours; the
// lock file's start stamp still tells it from a stranger with its pid.
TEST_F(DisconnectTest, InstanceOfAReplacedBinaryIsSignalled) {
  testutil::TempDir bin;
  ASSERT_EQ(testutil::Sh("cp /bin/sleep '" + bin.File("ketctl") + "'").status, 0);
  Started old = Started::Other(bin.File("ketctl").c_str());
  ASSERT_GT(old.pid(), 0);
  ASSERT_EQ(::unlink(bin.File("ketctl").c_str()), 0);  // the package replaced it
  ASSERT_FALSE(RunsOurExecutable(old.pid()));
  const auto stamp = state::ProcessStamp(old.pid());
  ASSERT_TRUE(stamp);
  const std::string pid = std::to_string(old.pid());
  const std::string boot = stamp->substr(stamp->find(' ') + 1);

  // A lock file that names the pid with another start time, or no lock
  // file at all: a later process that reuses the number is left alone.
  for (const std::string& lock : {pid + " 1 " + boot + "\n", std::string()}) {
    if (lock.empty()) {
      ::unlink(dir_.File("daemon.lock").c_str());
    } else {
      dir_.Write("daemon.lock", lock);
    }
    dir_.Write("daemon.pid", pid + "\n");
    testing::FakeRouter router;
    Disconnect();
    EXPECT_FALSE(TermPending(old.pid())) << lock;
  }

  dir_.Write("daemon.lock", pid + " " + *stamp + "\n");
  dir_.Write("daemon.pid", pid + "\n");
  testing::FakeRouter router;
  Disconnect();
  EXPECT_TRUE(TermPending(old.pid()));
  EXPECT_FALSE(Exists("daemon.pid"));
  EXPECT_EQ(router.Calls(), TeardownCalls(nullptr));
}

TEST_F(DisconnectTest, EndedProcessIsHarmless) {
  pid_t gone;
  {
    Started ours = Started::OurCopy();
    gone = ours.pid();
  }  // killed and reaped: the number names no process now
  dir_.Write("daemon.pid", std::to_string(gone) + "\n");
  testing::FakeRouter router;
  Disconnect();
  EXPECT_FALSE(Exists("daemon.pid"));
}

}  // namespace
}  // namespace ketctl::netcfg
