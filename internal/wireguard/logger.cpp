/*
 * Turns a leveled message into one timestamped line on a file descriptor. Error and Debug test the
 * level first, so a dropped message is never formatted. The rest goes through Write, which gets
 * the complete line from FormatLine before it hands anything to the kernel.
 */
#include "internal/wireguard/logger.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace ketctl::wireguard {

Logger::Logger(Level level, std::string prefix, int fd)
    : level_(level), prefix_(std::move(prefix)), fd_(fd) {}

void Logger::Error(std::string_view message) const {
  if (level_ >= Level::kError) Write("ERROR: ", message);
}

void Logger::Debug(std::string_view message) const {
  if (level_ >= Level::kVerbose) Write("DEBUG: ", message);
}

std::string Logger::FormatLine(std::string_view tag, std::string_view message,
                               long unix_seconds) const {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  std::string line;
  // 20 is the timestamp with its two spaces, 10 + 1 + 8 + 1; the final 1 is the line feed.
  line.reserve(tag.size() + prefix_.size() + 20 + message.size() + 1);
  line.append(tag).append(prefix_);
  line += fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

void Logger::Write(std::string_view tag, std::string_view message) const {
  const std::string line = FormatLine(tag, message, static_cast<long>(std::time(nullptr)));
  // One write per line keeps concurrent reports whole; a short write to a
  // pipe of this size does not happen, but finish it if it does.
  std::size_t off = 0;
  while (off < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + off, line.size() - off);
    // Only an interrupted call is retried; any other failure drops the rest of the line, as
    // callers get no status.
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    off += static_cast<std::size_t>(n);
  }
}

}  // namespace ketctl::wireguard
