/*
 * Checks the line format against a fixed timestamp, then level filtering and concurrent writers
 * through a pipe. ReadAll runs until end of file or an error, so the pipe tests must close the
 * write end before they can have the full output.
 */
#include "internal/wireguard/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace ketctl::wireguard {
namespace {

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// FormatLine renders local time, so the zone is pinned to UTC before exact strings are compared.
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
    log.Errorf("{} - Failed to send data packets: {}", "peer(AbCd\u2026wXyZ)", "network is unreachable");
    Logger silent(Logger::Level::kSilent, "", p[1]);
    silent.Error("not shown either");
  }
  ::close(p[1]);
  const std::string out = ReadAll(p[0]);
  ::close(p[0]);
  // The whole output must match, so a line from either suppressed call would also fail here.
  EXPECT_TRUE(std::regex_match(
      out, std::regex("ERROR: \\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} peer\\(AbCd\xE2\x80\xA6wXyZ\\) - "
                      "Failed to send data packets: network is unreachable\n")))
      << out;
}

TEST(Logger, ConcurrentLinesStayWhole) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::string out;
  // Drains the pipe while the writers run: 800 lines of 7 + 20 + 100 + 1 = 128 bytes make 102400,
  // more than a default Linux pipe holds, so without a reader the joins below would hang.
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
  // Each alternative repeats a single letter, so a line mixing two threads' bytes fails.
  const std::regex line_re("ERROR: [0-9/]{10} [0-9:]{8} (a{100}|b{100}|c{100}|d{100})");
  while (pos < out.size()) {
    const auto nl = out.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    EXPECT_TRUE(std::regex_match(out.substr(pos, nl - pos), line_re));
    pos = nl + 1;
    ++lines;
  }
  EXPECT_EQ(lines, 800u);
}

}  // namespace
}  // namespace ketctl::wireguard
