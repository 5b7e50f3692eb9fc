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
  static Started Other() {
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
    if (::posix_spawn(&pid, "/bin/sleep", nullptr, &attr, argv, environ) != 0) pid = -1;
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

}  // namespace
}  // namespace ketctl::netcfg
