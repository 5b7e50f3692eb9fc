#include "internal/state/instance.h"

#include <signal.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/testutil.h"

namespace ketctl::state {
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

// Every pid file text and which process would get the signal: only a
// running copy of our own executable, never a group, every process, init,
// ourselves or a process running something else.
TEST(SignalInstance, SignalsOnlyOurInstance) {
  testutil::TempDir dir;
  const std::string pidfile = dir.File("daemon.pid");
  testutil::Started ours = testutil::Started::OurCopy();
  ASSERT_GT(ours.pid(), 0);
  testutil::Started other = testutil::Started::Other();
  ASSERT_GT(other.pid(), 0);
  const std::string o = std::to_string(ours.pid());

  struct Case {
    std::optional<std::string> text;  // nullopt: no pid file
    std::vector<std::pair<pid_t, int>> want;
  };
  const Case cases[] = {
      {std::nullopt, {}},
      {"", {}},
      {"-1\n", {}},
      {"0\n", {}},
      {"1\n", {}},
      {"-" + o + "\n", {}},
      {"abc\n", {}},
      {"4294967297\n", {}},
      {std::to_string(::getpid()) + "\n", {}},
      {std::to_string(other.pid()) + "\n", {}},
      {"9\n" + o + "\n", {}},
      {o, {{ours.pid(), SIGTERM}}},
      {"\n\t" + o + " \n", {{ours.pid(), SIGTERM}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.value_or("(no file)"));
    if (c.text) dir.Write("daemon.pid", *c.text);
    else ::unlink(pidfile.c_str());
    std::vector<std::pair<pid_t, int>> sent;
    SignalInstance(pidfile, [&](pid_t pid, int sig) {
      sent.emplace_back(pid, sig);
      return 0;
    });
    EXPECT_EQ(sent, c.want);
  }
  EXPECT_FALSE(testutil::TermPending(ours.pid()));
}

// By default the signal is really sent, to that process alone.
TEST(SignalInstance, DefaultKillReachesTheInstance) {
  testutil::TempDir dir;
  testutil::Started ours = testutil::Started::OurCopy();
  ASSERT_GT(ours.pid(), 0);
  testutil::Started other = testutil::Started::Other();
  ASSERT_GT(other.pid(), 0);
  dir.Write("daemon.pid", std::to_string(ours.pid()) + "\n");
  SignalInstance(dir.File("daemon.pid"));
  EXPECT_TRUE(testutil::TermPending(ours.pid()));
  EXPECT_FALSE(testutil::TermPending(other.pid()));
}

TEST(RunsOurExecutable, Processes) {
  testutil::Started ours = testutil::Started::OurCopy();
  ASSERT_GT(ours.pid(), 0);
  EXPECT_TRUE(RunsOurExecutable(ours.pid()));
  testutil::Started other = testutil::Started::Other();
  ASSERT_GT(other.pid(), 0);
  // posix_spawn returns once the exec is done, so /proc already shows sleep.
  EXPECT_FALSE(RunsOurExecutable(other.pid()));
  EXPECT_FALSE(RunsOurExecutable(1));
}

TEST(InstanceToSignal, NothingToSignal) {
  testutil::TempDir dir;
  EXPECT_EQ(InstanceToSignal(dir.File("missing.pid")), std::nullopt);
  // Our own pid can only be a stale number.
  dir.Write("self.pid", std::to_string(::getpid()) + "\n");
  EXPECT_EQ(InstanceToSignal(dir.File("self.pid")), std::nullopt);
  // -1 would be every process, 0 our own group, 1 init.
  for (const char* text : {"", "1\n", "0\n", "-1\n", "abc\n", "4294967297\n"}) {
    dir.Write("x.pid", text);
    EXPECT_EQ(InstanceToSignal(dir.File("x.pid")), std::nullopt) << text;
  }
}

TEST(RunsOurExecutable, NoSuchProcess) {
  // pid_max is at most 2^22, so this id never names a process.
  EXPECT_FALSE(RunsOurExecutable(2147483647));
  EXPECT_TRUE(RunsOurExecutable(::getpid()));
}

}  // namespace
}  // namespace ketctl::state
