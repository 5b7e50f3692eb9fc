#include "internal/service/flash.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/testutil.h"

namespace ketctl::service {
namespace {

using testutil::TempDir;

std::string Read(const std::string& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
ino_t Inode(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

class FlashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KETCTL_RUN_DIR", run_.path().c_str(), 1);
    ::chmod(run_.path().c_str(), 0700);
    env_.run_dir = run_.path();
    env_.flash_dir = etc_.File("ketctl");
    env_.free_bytes = [this](const std::string&) {
      ++free_asked_;
      return free_;
    };
    env_.log = [this](int, const std::string& line) { log_.push_back(line); };
  }
  void TearDown() override { ::unsetenv("KETCTL_RUN_DIR"); }
  void RunFile(const std::string& name, const std::string& text) { run_.Write(name, text, 0600); }

  TempDir run_;
  TempDir etc_;
  FlashEnv env_;
  std::optional<std::uint64_t> free_ = std::uint64_t{1} << 30;
  int free_asked_ = 0;
  std::vector<std::string> log_;
};

TEST_F(FlashTest, WritesOnlyWhatChangedByItsBytes) {
  RunFile("session.json", "{\"Server\": \"a\"}");
  RunFile("token.json", "{\"token\": \"t\"}");
  EXPECT_EQ(SaveToFlash(env_), 2);
  const std::string session = env_.flash_dir + "/session.json";
  EXPECT_EQ(Read(session), "{\"Server\": \"a\"}");
  struct stat st {};
  ASSERT_EQ(::stat(env_.flash_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(session.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const ino_t before = Inode(session);

  // A start that changes nothing writes nothing.
  EXPECT_EQ(SaveToFlash(env_), 0);
  EXPECT_EQ(Inode(session), before);
  // One byte differs: that file alone.
  RunFile("session.json", "{\"Server\": \"b\"}");
  EXPECT_EQ(SaveToFlash(env_), 1);
  EXPECT_EQ(Read(session), "{\"Server\": \"b\"}");
  EXPECT_TRUE(log_.empty());
  EXPECT_FALSE(::access((env_.flash_dir + "/.session.json.tmp").c_str(), F_OK) == 0);
}

TEST_F(FlashTest, TooLittleRoomIsRefusedOnceAndNotRetriedForTheSameContent) {
  const std::string big(100000, 'x');
  RunFile("session.json", big);
  free_ = 50000;
  EXPECT_EQ(SaveToFlash(env_), 0);
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0], "not saving session.json to " + env_.flash_dir + ": 50000 bytes free, " +
                         std::to_string(100000 + kFlashReserve) + " needed");
  // Every later start: not even the free space is looked at again.
  free_asked_ = 0;
  free_ = std::uint64_t{1} << 30;
  EXPECT_EQ(SaveToFlash(env_), 0);
  EXPECT_EQ(SaveToFlash(env_), 0);
  EXPECT_EQ(free_asked_, 0);
  EXPECT_EQ(log_.size(), 1u);
  EXPECT_NE(::access((env_.flash_dir + "/session.json").c_str(), F_OK), 0);
  // Another session is tried afresh.
  RunFile("session.json", big + "y");
  EXPECT_EQ(SaveToFlash(env_), 1);
  EXPECT_EQ(Read(env_.flash_dir + "/session.json"), big + "y");
}

TEST_F(FlashTest, ALinkOnFlashIsReplacedNotFollowed) {
  ASSERT_EQ(::mkdir(env_.flash_dir.c_str(), 0700), 0);
  etc_.Write("shadow", "root:x:\n", 0600);
  ASSERT_EQ(::symlink(etc_.File("shadow").c_str(), (env_.flash_dir + "/session.json").c_str()), 0);
  ASSERT_EQ(::symlink(etc_.File("shadow").c_str(), (env_.flash_dir + "/.session.json.tmp").c_str()), 0);
  RunFile("session.json", "{}");
  EXPECT_EQ(SaveToFlash(env_), 1);
  EXPECT_EQ(Read(etc_.File("shadow")), "root:x:\n");
  EXPECT_EQ(Read(env_.flash_dir + "/session.json"), "{}");
}

TEST_F(FlashTest, RestoreFillsOnlyWhatTheRunDirectoryLacks) {
  ASSERT_EQ(::mkdir(env_.flash_dir.c_str(), 0700), 0);
  std::ofstream(env_.flash_dir + "/session.json") << "flash session";
  std::ofstream(env_.flash_dir + "/token.json") << "flash token";
  RunFile("token.json", "ram token");
  RestoreFromFlash(env_);
  EXPECT_EQ(run_.Read("session.json"), "flash session");
  EXPECT_EQ(run_.Read("token.json"), "ram token");
  struct stat st {};
  ASSERT_EQ(::stat(run_.File("session.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace ketctl::service
