#include "internal/state/instance.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>

#include "internal/base/fd.h"
#include "internal/base/text.h"
#include "internal/state/lock.h"
#include "internal/state/state.h"

namespace ketctl::state {

std::optional<pid_t> ParsePid(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Magnitude up to 2^63, so that the most negative value still parses.
  const std::uint64_t limit = std::uint64_t{1} << 63;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (!negative && v == limit) return std::nullopt;
  if (negative || v <= 1) return std::nullopt;
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    return std::nullopt;
  }
  return static_cast<pid_t>(v);
}

bool RunsOurExecutable(pid_t pid) {
  struct stat self {}, other {};
  if (::stat("/proc/self/exe", &self) != 0) return false;
  const std::string path = "/proc/" + std::to_string(pid) + "/exe";
  if (::stat(path.c_str(), &other) != 0) return false;
  return self.st_dev == other.st_dev && self.st_ino == other.st_ino;
}

std::optional<pid_t> InstanceToSignal(const std::string& pidPath) {
  const auto text = ReadRunFile(pidPath);
  if (!text) return std::nullopt;
  const std::optional<pid_t> pid = ParsePid(*text);
  // Our own id can only be a stale file's number reused for this process.
  if (!pid || *pid == ::getpid()) return std::nullopt;
  // After an upgrade the instance still runs the old, deleted file, so
  // the executables differ; the lock file then vouches for it by its start
  // time, which a later process reusing the pid cannot have.
  if (!RunsOurExecutable(*pid) && !LockNames(*pid)) return std::nullopt;
  return pid;
}

void SignalInstance(const std::string& pidPath, const KillFunction& kill) {
  const std::optional<pid_t> pid = InstanceToSignal(pidPath);
  // ParsePid already refuses these; a number that names a group or every
  // process must not reach kill whatever the parsing above comes to be.
  if (!pid || *pid <= 1) return;
  // No such process any more is as good as stopped.
  (void)kill(*pid, SIGTERM);
}

}  // namespace ketctl::state
