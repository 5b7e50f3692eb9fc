// The device's diagnostics. Errors become whole lines on one descriptor
// (standard output by default): "ERROR: " + prefix + local date and time +
// message; debug reports are dropped unless the level asks for them. One
// Logger is shared by every thread of a device; each line is one write(2),
// so lines from different threads never interleave.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/mutex.h"

namespace ketctl::wg {

class Logger {
 public:
  enum class Level { kSilent = 0, kError = 1, kVerbose = 2 };

  explicit Logger(Level level = Level::kError, std::string prefix = {}, int fd = 1);

  void Error(std::string_view message) const;
  void Debug(std::string_view message) const;

  template <typename... Args>
  void Errorf(fmt::format_string<Args...> f, Args&&... args) const {
    if (level_ >= Level::kError) Error(fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Debugf(fmt::format_string<Args...> f, Args&&... args) const {
    if (level_ >= Level::kVerbose) Debug(fmt::format(f, std::forward<Args>(args)...));
  }

  // Makes every later line best effort, for a logger that the packet paths
  // call: a line is dropped rather than wait for a full pipe or a stopped
  // terminal (and a closed reader never raises SIGPIPE), and past a burst of
  // `burst` lines at most `per_second` lines a second get through. Call it
  // before the logger is shared.
  void MakeBestEffort(int burst = 20, int per_second = 5);

  // The latest error line that got through (a burst the limit drops is
  // not remembered either): its message and Unix time; empty and 0 before
  // the first. Any thread.
  struct Report {
    std::string message;
    std::int64_t at = 0;
  };
  Report LastError() const;

  // The exact line Error would write at the given Unix time (for tests).
  std::string FormatLine(std::string_view tag, std::string_view message, long unix_seconds) const;

 private:
  void Write(std::string_view tag, std::string_view message, bool error) const;
  bool Admit() const;
  void WriteNow(const std::string& line) const;

  Level level_;
  std::string prefix_;
  int fd_;
  bool best_effort_ = false;
  std::int64_t interval_ns_ = 0;  // between lines, once the burst is used
  std::int64_t burst_ns_ = 0;     // how far ahead of time a burst may run
  mutable std::atomic<std::int64_t> next_ns_{0};
  mutable base::Mutex write_mu_;  // one line at a time into a full pipe's room
  mutable base::Mutex last_mu_;
  mutable Report last_error_ GUARDED_BY(last_mu_);
};

}  // namespace ketctl::wg
