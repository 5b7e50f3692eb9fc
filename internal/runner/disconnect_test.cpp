#include "internal/runner/disconnect.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/netcfg/fakerouter.h"
#include "internal/netcfg/netcfg.h"
#include "internal/state/instance.h"
#include "internal/state/lock.h"
#include "internal/state/state.h"
#include "tests/support/testutil.h"

namespace ketctl::runner {
namespace {

using netcfg::testing::FakeRouter;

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

  // What Teardown itself runs with this session's host routes (or none).
  static std::vector<netcfg::testing::Argv> TeardownCalls(const state::Session& s) {
    FakeRouter router;
    netcfg::Teardown({.Gateway = s.WANGateway, .Dev = s.WANDev, .IPs = *s.DoHHostIPs});
    return router.Calls();
  }
  static std::vector<netcfg::testing::Argv> TeardownCalls() {
    FakeRouter router;
    netcfg::Teardown();
    return router.Calls();
  }

  bool Exists(const std::string& name) const { return ::access(dir_.File(name).c_str(), F_OK) == 0; }

  testutil::TempDir dir_;
  std::string old_dir_;
  bool had_dir_ = false;
};

TEST_F(DisconnectTest, NothingSavedStillTearsDown) {
  FakeRouter router;
  Disconnect();
  EXPECT_EQ(router.Calls(), TeardownCalls());
  EXPECT_FALSE(Exists("session.json"));
  EXPECT_FALSE(Exists("daemon.pid"));
}

TEST_F(DisconnectTest, SessionGivesTheHostRoutesAndIsRemoved) {
  const state::Session s = Saved();
  ASSERT_TRUE(state::SaveSession(s));
  dir_.Write("token.json", "{}");
  dir_.Write("daemon.pid", "1\n");
  FakeRouter router;
  Disconnect();
  EXPECT_EQ(router.Calls(), TeardownCalls(s));
  EXPECT_FALSE(Exists("session.json"));
  EXPECT_FALSE(Exists("daemon.pid"));
  EXPECT_TRUE(Exists("token.json"));  // the token cache stays

  // A second run finds nothing to remove and does the same teardown again.
  router.ClearCalls();
  Disconnect();
  EXPECT_EQ(router.Calls(), TeardownCalls());
}

TEST_F(DisconnectTest, UnreadableSessionMeansNone) {
  dir_.Write("session.json", "{not json");
  FakeRouter router;
  Disconnect();
  EXPECT_EQ(router.Calls(), TeardownCalls());
  EXPECT_FALSE(Exists("session.json"));
}

TEST_F(DisconnectTest, PidFileTexts) {
  testutil::Started ours = testutil::Started::OurCopy();
  ASSERT_GT(ours.pid(), 0);
  const std::string pid = std::to_string(ours.pid());
  const std::string no_signal[] = {
      "1\n", "0\n", "-" + pid + "\n", "abc\n", "", " \n", pid + "x\n", "4294967296\n",
      "2147483648\n", "99999999999999999999\n", pid + " 1\n",
  };
  FakeRouter router;
  for (const std::string& text : no_signal) {
    dir_.Write("daemon.pid", text);
    Disconnect();
    EXPECT_FALSE(Exists("daemon.pid"));
    EXPECT_FALSE(testutil::TermPending(ours.pid())) << text;
  }
  dir_.Write("daemon.pid", "\n  " + pid + "\t\n");
  Disconnect();
  EXPECT_TRUE(testutil::TermPending(ours.pid()));
  EXPECT_FALSE(Exists("daemon.pid"));
}

TEST_F(DisconnectTest, OtherProgramIsNotSignalled) {
  testutil::Started other = testutil::Started::Other();
  ASSERT_GT(other.pid(), 0);
  dir_.Write("daemon.pid", std::to_string(other.pid()) + "\n");
  FakeRouter router;
  Disconnect();
  EXPECT_FALSE(testutil::TermPending(other.pid()));
  EXPECT_FALSE(Exists("daemon.pid"));
  EXPECT_EQ(router.Calls(), TeardownCalls());
}

// After an upgrade the instance runs a deleted file that is not ours; the
// lock file's start stamp still tells it from a stranger with its pid.
TEST_F(DisconnectTest, InstanceOfAReplacedBinaryIsSignalled) {
  testutil::TempDir bin;
  ASSERT_EQ(testutil::Sh("cp /bin/sleep '" + bin.File("ketctl") + "'").status, 0);
  testutil::Started old = testutil::Started::Other(bin.File("ketctl").c_str());
  ASSERT_GT(old.pid(), 0);
  ASSERT_EQ(::unlink(bin.File("ketctl").c_str()), 0);  // the package replaced it
  ASSERT_FALSE(state::RunsOurExecutable(old.pid()));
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
    FakeRouter router;
    Disconnect();
    EXPECT_FALSE(testutil::TermPending(old.pid())) << lock;
  }

  dir_.Write("daemon.lock", pid + " " + *stamp + "\n");
  dir_.Write("daemon.pid", pid + "\n");
  FakeRouter router;
  Disconnect();
  EXPECT_TRUE(testutil::TermPending(old.pid()));
  EXPECT_FALSE(Exists("daemon.pid"));
  EXPECT_EQ(router.Calls(), TeardownCalls());
}

TEST_F(DisconnectTest, EndedProcessIsHarmless) {
  pid_t gone;
  {
    testutil::Started ours = testutil::Started::OurCopy();
    gone = ours.pid();
  }  // killed and reaped: the number names no process now
  dir_.Write("daemon.pid", std::to_string(gone) + "\n");
  FakeRouter router;
  Disconnect();
  EXPECT_FALSE(Exists("daemon.pid"));
}

}  // namespace
}  // namespace ketctl::runner
