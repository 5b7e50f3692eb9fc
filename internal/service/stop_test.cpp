#include "internal/service/stop.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <sys/syscall.h>

#include "internal/state/lock.h"
#include "tests/support/testutil.h"

namespace ketctl::service {
namespace {

using testutil::TempDir;

// Until cond holds, at most a generous 30 s.
bool WaitFor(const std::function<bool()>& cond) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    ::usleep(10000);
  }
  return true;
}

// A child of the test that plays the instance: sleeps until signalled
// (ignoring SIGTERM when asked). Killed and reaped at the end in any case.
class Child {
 public:
  explicit Child(bool ignore_term) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (ignore_term) ::signal(SIGTERM, SIG_IGN);
      ::execlp("sleep", "sleep", "1000", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

class StopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KETCTL_RUN_DIR", run_.path().c_str(), 1);
    ::chmod(run_.path().c_str(), 0700);
    env_.term_timeout = std::chrono::milliseconds(300);
    env_.log = [this](int, const std::string& line) { log_.push_back(line); };
  }
  void TearDown() override { ::unsetenv("KETCTL_RUN_DIR"); }
  // daemon.lock as the instance lock writes it, naming pid with stamp.
  void Lock(pid_t pid, const std::string& stamp) {
    run_.Write("daemon.lock", fmt::format("{} {}\n", pid, stamp), 0644);
  }
  // The real signal, recorded.
  void Record() {
    env_.send_signal = [this](int pidfd, int sig) {
      sent_.push_back(sig);
      return static_cast<int>(::syscall(424, pidfd, sig, nullptr, 0));
    };
  }

  TempDir run_;
  StopEnv env_;
  std::vector<int> sent_;
  std::vector<std::string> log_;
};

TEST_F(StopTest, AStaleLockNamingAnotherProcessIsNeitherSignalledNorWaitedFor) {
  Record();
  const Child other(/*ignore_term=*/false);
  ASSERT_GT(other.pid(), 0);
  ASSERT_TRUE(WaitFor([&] { return state::ProcessStamp(other.pid()).has_value(); }));
  // The pid is live, but its start time is not the one the lock recorded.
  Lock(other.pid(), "1 " + std::string(state::ProcessStamp(other.pid())->substr(
                                 state::ProcessStamp(other.pid())->find(' ') + 1)));
  EXPECT_EQ(StopInstance(env_), StopOutcome::kNone);
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(::kill(other.pid(), 0), 0);
  // No lock file, garbage, our own pid, a pid that is gone.
  for (const std::string& text : {std::string(), std::string("garbage\n"),
                                  fmt::format("{} {}\n", ::getpid(), *state::ProcessStamp(::getpid())),
                                  std::string("2147483646 1 x\n")}) {
    if (text.empty()) ::unlink(run_.File("daemon.lock").c_str());
    else run_.Write("daemon.lock", text, 0644);
    EXPECT_EQ(StopInstance(env_), StopOutcome::kNone) << text;
  }
  EXPECT_TRUE(sent_.empty());
}

TEST_F(StopTest, TheInstanceGetsSigtermAndOneThatIgnoresItSigkill) {
  Record();
  {
    const Child instance(false);
    ASSERT_TRUE(WaitFor([&] { return state::ProcessStamp(instance.pid()).has_value(); }));
    Lock(instance.pid(), *state::ProcessStamp(instance.pid()));
    EXPECT_EQ(StopInstance(env_), StopOutcome::kStopped);
    EXPECT_EQ(sent_, std::vector<int>{SIGTERM});
    EXPECT_TRUE(log_.empty());
  }
  sent_.clear();
  {
    const Child stubborn(true);
    // Wait until the child runs sleep with SIGTERM ignored: its comm is sleep.
    ASSERT_TRUE(WaitFor([&] {
      return testutil::Sh(fmt::format("cat /proc/{}/comm", stubborn.pid())).out == "sleep\n";
    }));
    Lock(stubborn.pid(), *state::ProcessStamp(stubborn.pid()));
    EXPECT_EQ(StopInstance(env_), StopOutcome::kKilled);
    EXPECT_EQ(sent_, (std::vector<int>{SIGTERM, SIGKILL}));
    EXPECT_EQ(log_, std::vector<std::string>{fmt::format("instance {} did not stop; killing it", stubborn.pid())});
  }
}

}  // namespace
}  // namespace ketctl::service
