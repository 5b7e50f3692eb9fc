// The instance lock: one holder at a time, and the lock file naming that
// holder by pid and start time.
#include "internal/state/lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "tests/support/testutil.h"

namespace ketctl::state {
namespace {

class RunDirEnv : public testutil::ScopedEnv {
 public:
  explicit RunDirEnv(const std::string& value) : ScopedEnv("KETCTL_RUN_DIR", value) {}
};

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(InstanceLock, SecondHolderRefusedUntilTheFirstEnds) {
  testutil::TempDir dir;
  const std::string run = dir.File("run");
  RunDirEnv env(run);
  {
    auto first = InstanceLock::Acquire();
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(ModeOf(run), 0700u);
    // flock belongs to the open file, so a second open in the same process
    // is refused just as a second process would be.
    auto second = InstanceLock::Acquire();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(),
              "ketctl is already running (pid " + std::to_string(::getpid()) + ")");
    EXPECT_TRUE(LockNames(::getpid()));
    EXPECT_FALSE(LockNames(::getppid()));
  }
  auto again = InstanceLock::Acquire();
  EXPECT_TRUE(again);
}

TEST(InstanceLock, NamesItsHolderByStartTime) {
  testutil::TempDir dir;
  RunDirEnv env(dir.path());
  const auto stamp = ProcessStamp(::getpid());
  ASSERT_TRUE(stamp);
  EXPECT_EQ(ProcessStamp(::getpid()), stamp);  // stable for a process
  EXPECT_EQ(ProcessStamp(0x7ffffff0), std::nullopt);
  const std::string pid = std::to_string(::getpid());
  struct Case {
    std::string file;
    bool names;
  };
  const Case cases[] = {
      {pid + " " + *stamp + "\n", true},
      // The same pid with another start time is a later process.
      {pid + " 1 " + stamp->substr(stamp->find(' ') + 1) + "\n", false},
      {pid + " " + stamp->substr(0, stamp->find(' ')) + " another-boot\n", false},
      {pid + "\n", false},
      {"", false},
  };
  for (const Case& c : cases) {
    dir.Write("daemon.lock", c.file);
    EXPECT_EQ(LockNames(::getpid()), c.names) << c.file;
  }
  // A planted link is refused, never followed.
  ASSERT_EQ(::unlink(dir.File("daemon.lock").c_str()), 0);
  testutil::TempDir elsewhere;
  elsewhere.Write("victim", pid + " " + *stamp + "\n");
  ASSERT_EQ(::symlink(elsewhere.File("victim").c_str(), dir.File("daemon.lock").c_str()), 0);
  EXPECT_FALSE(LockNames(::getpid()));
  auto lock = InstanceLock::Acquire();
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message(), "unsafe file " + dir.File("daemon.lock") + ": symbolic link");
}

}  // namespace
}  // namespace ketctl::state
