#include "internal/wg/device/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace ketctl::wg {
namespace {

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// "ERROR: YYYY/MM/DD hh:mm:ss " followed by rest.
bool IsErrorLine(const std::string& line, const std::string& rest) {
  const std::string form = "ERROR: 0000/00/00 00:00:00 ";
  if (line.size() != form.size() + rest.size() || line.substr(form.size()) != rest) return false;
  for (std::size_t i = 0; i < form.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (form[i] == '0' ? !digit : line[i] != form[i]) return false;
  }
  return true;
}

TEST(Logger, LineFormIsErrorDateTimeMessage) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  Logger log(Logger::Level::kError, "");
  // 2021-03-04 05:06:07 UTC
  EXPECT_EQ(log.FormatLine("ERROR: ", "Unable to update bind: boom", 1614834367),
            "ERROR: 2021/03/04 05:06:07 Unable to update bind: boom\n");
  // A message that ends with a line feed gets no second one.
  EXPECT_EQ(log.FormatLine("ERROR: ", "x\n", 1614834367), "ERROR: 2021/03/04 05:06:07 x\n");
  EXPECT_EQ(log.FormatLine("ERROR: ", "", 1614834367), "ERROR: 2021/03/04 05:06:07 \n");
}

TEST(Logger, ErrorsPassDebugIsDropped) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  {
    Logger log(Logger::Level::kError, "", p[1]);
    log.Debug("not shown");
    EXPECT_EQ(log.LastError().message, "");
    EXPECT_EQ(log.LastError().at, 0);
    log.Errorf("{} - Failed to send data packets: {}", "peer(AbCd\u2026wXyZ)", "network is unreachable");
    log.Debug("not an error");
    // The latest error line is remembered for the status, without its line feed.
    EXPECT_EQ(log.LastError().message,
              "peer(AbCd\u2026wXyZ) - Failed to send data packets: network is unreachable");
    EXPECT_GT(log.LastError().at, 0);
    Logger silent(Logger::Level::kSilent, "", p[1]);
    silent.Error("not shown either");
    EXPECT_EQ(silent.LastError().message, "");
  }
  ::close(p[1]);
  const std::string out = ReadAll(p[0]);
  ::close(p[0]);
  EXPECT_TRUE(IsErrorLine(out, "peer(AbCd\u2026wXyZ) - Failed to send data packets: network is unreachable\n"))
      << out;
}

TEST(Logger, ConcurrentLinesStayWhole) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::string out;
  std::thread reader([&] { out = ReadAll(p[0]); });
  {
    Logger log(Logger::Level::kError, "", p[1]);
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t) {
      ts.emplace_back([&log, t] {
        for (int i = 0; i < 200; ++i) log.Error(std::string(100, static_cast<char>('a' + t)));
      });
    }
    for (auto& t : ts) t.join();
  }
  ::close(p[1]);
  reader.join();
  ::close(p[0]);
  std::size_t lines = 0, pos = 0;
  while (pos < out.size()) {
    const auto nl = out.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    const std::string line = out.substr(pos, nl - pos);
    const char c = line.empty() ? 'x' : line.back();
    EXPECT_TRUE(IsErrorLine(line, std::string(100, c)) && c >= 'a' && c <= 'd') << line;
    pos = nl + 1;
    ++lines;
  }
  EXPECT_EQ(lines, 800u);
}

// The logger the packet paths use never waits for its reader and never
// raises SIGPIPE; past its burst, lines are dropped.
TEST(Logger, BestEffortNeverBlocksAndLimitsTheRate) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  {
    Logger log(Logger::Level::kError, "", p[1]);
    log.MakeBestEffort(/*burst=*/20, /*per_second=*/1);
    // 200 lines at once: only the burst gets through.
    for (int i = 0; i < 200; ++i) log.Error(std::string(100, 'x'));
  }
  ASSERT_EQ(::fcntl(p[0], F_SETFL, O_NONBLOCK), 0);
  std::string out = ReadAll(p[0]);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 20);

  // A pipe that nobody reads fills up; the lines after that are dropped
  // instead of blocking the caller.
  {
    Logger log(Logger::Level::kError, "", p[1]);
    log.MakeBestEffort(/*burst=*/1'000'000, /*per_second=*/1'000'000);
    for (int i = 0; i < 2000; ++i) log.Error(std::string(1000, 'y'));
  }
  out = ReadAll(p[0]);
  const auto lines = std::count(out.begin(), out.end(), '\n');
  EXPECT_GT(lines, 0);
  EXPECT_LT(lines, 2000);
  for (std::size_t pos = 0; pos < out.size();) {  // no line was cut
    const auto nl = out.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    EXPECT_TRUE(IsErrorLine(out.substr(pos, nl - pos), std::string(1000, 'y')));
    pos = nl + 1;
  }

  // The reader is gone: no SIGPIPE (its default action would end this test).
  ::close(p[0]);
  {
    Logger log(Logger::Level::kError, "", p[1]);
    log.MakeBestEffort();
    log.Error("nobody reads this");
  }
  ::close(p[1]);

  // A socket as standard output: also best effort, also no SIGPIPE.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ::close(sv[1]);
  {
    Logger log(Logger::Level::kError, "", sv[0]);
    log.MakeBestEffort();
    log.Error("nobody reads this either");
  }
  ::close(sv[0]);
}

}  // namespace
}  // namespace ketctl::wg
