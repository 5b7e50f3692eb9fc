#include "internal/wg/device/logger.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>

namespace ketctl::wg {

Logger::Logger(Level level, std::string prefix, int fd)
    : level_(level), prefix_(std::move(prefix)), fd_(fd) {}

void Logger::Error(std::string_view message) const {
  if (level_ >= Level::kError) Write("ERROR: ", message, /*error=*/true);
}

void Logger::Debug(std::string_view message) const {
  if (level_ >= Level::kVerbose) Write("DEBUG: ", message, /*error=*/false);
}

std::string Logger::FormatLine(std::string_view tag, std::string_view message,
                               long unix_seconds) const {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  std::string line;
  line.reserve(tag.size() + prefix_.size() + 20 + message.size() + 1);
  line.append(tag).append(prefix_);
  line += fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

void Logger::MakeBestEffort(int burst, int per_second) {
  best_effort_ = true;
  interval_ns_ = 1'000'000'000LL / std::max(per_second, 1);
  burst_ns_ = interval_ns_ * std::max(burst - 1, 0);
}

// A generic cell rate limit: each line moves the theoretical arrival time
// one interval on; a line that would put it more than a burst ahead of now
// is dropped. Lock-free, as packet threads call it.
bool Logger::Admit() const {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  std::int64_t tat = next_ns_.load(std::memory_order_relaxed);
  for (;;) {
    const std::int64_t start = std::max(tat, now);
    if (start - now > burst_ns_) return false;
    if (next_ns_.compare_exchange_weak(tat, start + interval_ns_, std::memory_order_relaxed)) {
      return true;
    }
  }
}

Logger::Report Logger::LastError() const {
  base::MutexLock lock(last_mu_);
  return last_error_;
}

void Logger::Write(std::string_view tag, std::string_view message, bool error) const {
  if (best_effort_ && !Admit()) return;
  const std::time_t now = std::time(nullptr);
  if (error) {
    base::MutexLock lock(last_mu_);
    last_error_.message.assign(message);
    while (!last_error_.message.empty() && last_error_.message.back() == '\n') {
      last_error_.message.pop_back();
    }
    last_error_.at = static_cast<std::int64_t>(now);
  }
  const std::string line = FormatLine(tag, message, static_cast<long>(now));
  if (best_effort_) {
    WriteNow(line);
    return;
  }
  // One write per line keeps concurrent reports whole; a short write to a
  // pipe of this size does not happen, but finish it if it does.
  std::size_t off = 0;
  while (off < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + off, line.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    off += static_cast<std::size_t>(n);
  }
}

void Logger::WriteNow(const std::string& line) const {
  // A socket takes a non-blocking send of its own; anything else is written
  // only when poll says it has room now. The lock keeps our own threads from
  // sharing that room between two lines.
  const ssize_t sent = ::send(fd_, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent >= 0 || errno != ENOTSOCK) return;
  base::MutexLock lock(write_mu_);
  // POLLERR: the reader has gone, and a write would raise SIGPIPE.
  pollfd p{fd_, POLLOUT, 0};
  if (::poll(&p, 1, 0) != 1 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 ||
      (p.revents & POLLOUT) == 0) {
    return;
  }
  [[maybe_unused]] const ssize_t n = ::write(fd_, line.data(), line.size());
}

}  // namespace ketctl::wg
