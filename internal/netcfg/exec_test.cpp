/*
 * Exercises the command runner against real child processes, mostly small shell scripts written
 * into a temporary directory. The fixture makes that directory the whole of PATH, so a bare name
 * resolves to a test's own script or to nothing, and scripts must call system tools by absolute
 * path. Tests then pass an argument vector to run, Execute or startDirect and check the exact
 * error text, the captured bytes or the traces the child left. The deadline tests also depend on
 * state outside the call: a live TeardownBudget or the descriptor given to SetInterruptFd, either
 * of which must be in place before the command starts.
 */
#include "internal/netcfg/exec.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "tests/support/testutil.h"

namespace ketctl::netcfg {
namespace {

// Puts a fresh directory of test programs alone on PATH.
class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied before setenv, which may invalidate the pointer getenv returned. The
    // separate flag tells an unset PATH from an empty one, so that TearDown can restore either.
    const char* p = std::getenv("PATH");
    had_path_ = p != nullptr;
    if (had_path_) old_path_ = p;
    ::setenv("PATH", dir_.path().c_str(), 1);
  }
  void TearDown() override {
    if (had_path_) {
      ::setenv("PATH", old_path_.c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  void Script(const std::string& name, const std::string& body, int mode = 0755) {
    dir_.Write(name, "#!/bin/sh\n" + body, mode);
  }

  testutil::TempDir dir_;
  std::string old_path_;
  bool had_path_ = false;
};

TEST_F(RunnerTest, MessageForms) {
  Script("ok-noisy", "echo out; echo complaint >&2\n");
  Script("fail-silent", "exit 1\n");
  // The blank lines and indentation around the text check that trimming touches only the ends: the
  // line feed between the two lines survives in the expected message.
  Script("fail-lines", "printf '\\n  first line\\nsecond line\\n\\n' >&2; exit 2\n");
  Script("killed", "echo dying >&2; kill -KILL $$\n");
  Script("terminated", "kill -TERM $$\n");
  Script("show-args", "for a; do echo \"[$a]\" >&2; done; exit 3\n");

  struct Case {
    std::vector<std::string> argv;
    std::string want;  // empty: success
    std::string cause;
  };
  // Arguments are joined by single blanks without quoting, so the empty argument of show-args
  // appears as two blanks in a row. The bracketed lines from the child show that it still received
  // three separate arguments. With empty standard error the message keeps its trailing ": ".
  const Case cases[] = {
      {{"ok-noisy", "a"}, "", ""},
      {{"fail-silent"}, "fail-silent: exit status 1: ", "exit status 1"},
      {{"fail-lines", "x"}, "fail-lines x: exit status 2: first line\nsecond line", "exit status 2"},
      {{"killed"}, "killed: signal: killed: dying", "signal: killed"},
      {{"terminated"}, "terminated: signal: terminated: ", "signal: terminated"},
      {{"show-args", "two words", "", "z"},
       "show-args two words  z: exit status 3: [two words]\n[]\n[z]", "exit status 3"},
      {{"ip", "-4", "route"},
       "ip -4 route: exec: \"ip\": executable file not found in $PATH: ",
       "exec: \"ip\": executable file not found in $PATH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv[0]);
    const base::Status st = run(c.argv);
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
      continue;
    }
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.want);
    // The cause must stay reachable as an error of its own, without the command line and the
    // standard error text that run puts around it.
    ASSERT_NE(st.error().cause(), nullptr);
    EXPECT_EQ(st.error().cause()->message(), c.cause);
  }
}

TEST_F(RunnerTest, NotFoundIsInspectable) {
  const base::Status st = run({"nosuchprogram"});
  ASSERT_FALSE(st.has_value());
  // Is has to follow the chain from run's message through its cause down to ErrNotFound.
  EXPECT_TRUE(base::Is(st.error(), ErrNotFound()));
}

TEST_F(RunnerTest, FilesThatCannotRun) {
  // Without an execute bit a file is passed over, as by a shell's search.
  Script("plain", "exit 0\n", 0644);
  const base::Status plain = run({"plain"});
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().message(), "plain: exec: \"plain\": executable file not found in $PATH: ");

  // The execute bit lets the search accept this file, so the failure comes from the exec itself
  // and names the resolved path. The expected error also shows that the content is not handed to a
  // shell instead.
  dir_.Write("garbage", "\x7f\x01\x02 not a program\n", 0755);
  const base::Status garbage = run({"garbage", "arg"});
  ASSERT_FALSE(garbage.has_value());
  EXPECT_EQ(garbage.error().message(),
            "garbage arg: fork/exec " + dir_.File("garbage") + ": exec format error: ");

  // Here the missing file is the interpreter, not the script, so the error is the exec's "no such
  // file or directory" and not the search's not-found message.
  dir_.Write("badinterp", "#!/nonexistent/interpreter\n", 0755);
  const base::Status bad = run({"badinterp"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "badinterp: fork/exec " + dir_.File("badinterp") + ": no such file or directory: ");
}

TEST_F(RunnerTest, SearchOrderAndEmptyEntries) {
  testutil::TempDir second;
  second.Write("prog", "#!/bin/sh\necho second >&2; exit 4\n", 0755);
  Script("prog", "exit 0\n", 0644);  // passed over: not executable
  ::setenv("PATH", (std::string("::") + dir_.path() + ":" + second.path()).c_str(), 1);
  // PATH now splits into two empty entries, the fixture's directory and the second one. Status 4
  // can only come from the second script, since the first would exit with 0.
  const base::Status st = run({"prog"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "prog: exit status 4: second");

  ::unsetenv("PATH");
  // Without PATH a bare name finds nothing, while a name holding a slash skips the search.
  EXPECT_FALSE(LookPath("sh").has_value());
  auto direct = LookPath("/bin/sh");
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(*direct, "/bin/sh");
}

TEST_F(RunnerTest, EmptyVectorStartsNothing) {
  const base::Status st = run({});
  ASSERT_FALSE(st.has_value());
}

TEST_F(RunnerTest, LargeOutputOnBothStreams) {
  // More than a pipe holds on each stream at once: both must be drained.
  Script("flood",
         "i=0; while [ $i -lt 3000 ]; do\n"
         "  echo 0123456789012345678901234567890123456789012345678901234567890123456789\n"
         "  echo abcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghij >&2\n"
         "  i=$((i+1)); done\nexit 5\n");
  const Completed c = Execute({"flood"}, Capture::kBoth);
  // Each echo writes 70 characters and a line feed, so 3000 rounds give 213000 bytes per stream.
  EXPECT_EQ(c.out.size(), 3000u * 71);
  EXPECT_EQ(c.err.size(), 3000u * 71);
  ASSERT_FALSE(c.status.has_value());
  EXPECT_EQ(c.status.error().message(), "exit status 5");

  const base::Status st = run({"flood"});
  ASSERT_FALSE(st.has_value());
  // Trimming removes just the final line feed, hence the 1 taken off.
  EXPECT_EQ(st.error().message().size(), std::string("flood: exit status 5: ").size() + 3000u * 71 - 1);
}

// An input far larger than a socket buffer, echoed back on standard output
// and standard error at once: writing and reading go on side by side, so
// neither the child nor we wait on the other. A child that reads nothing
// and exits ends the writing without a signal to us.
TEST_F(RunnerTest, InputWrittenBesideTheOutput) {
  Script("echo-both", "/usr/bin/tee /dev/stderr\n");
  Script("no-reader", "exit 0\n");
  const std::string line = "add ketctl 10.11.12.0/24\n";
  constexpr int kLines = 200000;  // about 5 MB
  for (const char* prog : {"echo-both", "no-reader"}) {
    int given = 0;
    const Input input{.fill = [&](std::string& buf) {
      if (given == kLines) return false;
      // One piece is 1000 lines of 25 bytes, so the whole input takes 200 calls and the next one
      // returns false.
      for (int i = 0; i < 1000 && given < kLines; ++i, ++given) buf += line;
      return true;
    }};
    const Completed c = Execute({prog}, Capture::kBoth, input);
    ASSERT_TRUE(c.status.has_value()) << prog << ": " << c.status.error().message();
    const std::size_t want = std::string(prog) == "echo-both" ? line.size() * kLines : 0;
    EXPECT_EQ(c.out.size(), want) << prog;
    EXPECT_EQ(c.err.size(), want) << prog;
  }
}

TEST_F(RunnerTest, ChildGetsNullStdinAndNoStrayDescriptors) {
  const int orig = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(orig, 0);
  const int leaked = ::fcntl(orig, F_DUPFD, 100);  // the copy is inheritable on purpose
  ::close(orig);
  ASSERT_GE(leaked, 100);
  // If standard input held data, cat would add it to the captured text and upset the count of
  // fields below.
  Script("fds", "/bin/cat; exec /bin/ls /proc/self/fd\n");
  const Completed c = Execute({"fds"}, Capture::kStdout);
  ::close(leaked);
  ASSERT_TRUE(c.status.has_value()) << c.status.error().message();
  // cat read nothing from stdin; ls shows 0, 1, 2 and its own directory fd.
  std::vector<std::string> fds;
  for (auto f : base::Fields(c.out)) fds.emplace_back(f);
  EXPECT_EQ(fds.size(), 4u) << c.out;
  for (const std::string& f : fds) EXPECT_NE(f, std::to_string(leaked));
}

TEST_F(RunnerTest, EnvironmentAndDirectoryInherited) {
  ::setenv("KETCTL_RUNNER_PROBE", "probe value", 1);
  Script("env", "echo \"$KETCTL_RUNNER_PROBE|$(pwd)\"\n");
  const Completed c = Execute({"env"}, Capture::kStdout);
  ::unsetenv("KETCTL_RUNNER_PROBE");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(c.out, std::string("probe value|") + cwd + "\n");
}

TEST_F(RunnerTest, StartDirectWaitsAndDropsEverything) {
  Script("touch-then-fail", "echo x > \"$1\"; echo noise; echo noise >&2; exit 9\n");
  startDirect({"touch-then-fail", dir_.File("mark")});
  // Finished by the time the call returned.
  EXPECT_EQ(dir_.Read("mark"), "x\n");
  startDirect({"missing-program"});
}

// Whether pid is gone or only a zombie that is no child of ours.
bool Ended(pid_t pid) {
  const std::string stat = [&] {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }();
  // The state letter follows the parenthesised program name, as in "1234 (sleep) Z 1". The search
  // runs from the right because the name may itself contain a parenthesis.
  const auto close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
}

TEST_F(RunnerTest, PastItsDeadlineTheWholeGroupIsKilled) {
  // A shell line whose program hangs, as `sh -c "iptables ..."` can.
  Script("hang-tree", "/bin/sleep 1000 & echo $! > \"$1\"; wait\n");
  // The command gets the smaller of its own 2000 ms limit and the 300 ms left in the budget.
  const TeardownBudget budget(std::chrono::milliseconds(300));
  const auto st = run({"hang-tree", dir_.File("child")});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "hang-tree " + dir_.File("child") + ": signal: killed: ");
  const std::string child = dir_.Read("child");
  ASSERT_FALSE(child.empty());
  const pid_t pid = static_cast<pid_t>(std::stol(child));
  // The sleep is the shell's child, not ours, so waitpid cannot be used on it. Its end is polled
  // for at most 100 times 20 ms, about 2 seconds.
  for (int i = 0; i < 100 && !Ended(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(Ended(pid));
}

TEST_F(RunnerTest, StopInterruptsCommandsOutsideTheTeardown) {
  Script("hang", "exec /bin/sleep 1000\n");
  const int fd = ::eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::uint64_t one = 1;
  // A nonzero counter makes the eventfd readable, and since nobody reads it, it stays so for both
  // halves of the test.
  ASSERT_EQ(::write(fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  SetInterruptFd(fd);
  const auto start = std::chrono::steady_clock::now();
  const auto st = run({"hang"});
  // A kill at the deadline gives the same message, so only the elapsed time shows that the
  // descriptor ended the command.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kCommandTimeout);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "hang: signal: killed: ");
  {
    // Inside a teardown the stop does not cut commands short: only the
    // budget does.
    Script("slow", "/bin/sleep 0.3; exit 4\n");
    // The descriptor is still readable here; exit status 4 proves the script ran through its 0.3
    // second sleep.
    const TeardownBudget budget;
    EXPECT_EQ(run({"slow"}).error().message(), "slow: exit status 4: ");
  }
  // Unset before the close, so that no later command polls a closed or reused descriptor number.
  SetInterruptFd(-1);
  ::close(fd);
}

}  // namespace
}  // namespace ketctl::netcfg
