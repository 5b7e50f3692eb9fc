#include "internal/service/stop.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "internal/base/fd.h"
#include "internal/base/text.h"
#include "internal/state/instance.h"
#include "internal/state/lock.h"
#include "internal/state/state.h"

// The generic numbers, the same on every architecture; older C library
// headers lack the names.
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif
#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

namespace ketctl::service {
namespace {

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfdSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Until the process behind pidfd has ended (its descriptor turns readable)
// or the time is up; true when it ended.
bool waitEnd(int pidfd, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + limit;
  while (true) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
    pollfd p{pidfd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::max<decltype(left)>(left, 0)));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

std::optional<pid_t> lockPid() {
  auto text = state::ReadRunFile(state::LockPath());
  if (!text) return std::nullopt;
  const auto fields = base::Fields(*text);
  if (fields.empty()) return std::nullopt;
  return state::ParsePid(fields[0]);
}

}  // namespace

std::optional<pid_t> LockHolder() {
  const auto pid = lockPid();
  if (!pid || *pid == ::getpid() || !state::LockNames(*pid)) return std::nullopt;
  return pid;
}

StopOutcome StopInstance(const StopEnv& env) {
  const auto pid = lockPid();
  if (!pid || *pid == ::getpid()) return StopOutcome::kNone;
  const int raw = pidfdOpen(*pid);
  if (raw < 0) return StopOutcome::kNone;  // no such process
  const base::UniqueFd pidfd(raw);
  // Checked after the pidfd was taken: if the number named the instance
  // then, the pidfd holds the instance.
  if (!state::LockNames(*pid)) return StopOutcome::kNone;
  const auto send = env.send_signal ? env.send_signal : pidfdSignal;
  if (send(pidfd.get(), SIGTERM) != 0 && errno == ESRCH) return StopOutcome::kStopped;
  if (waitEnd(pidfd.get(), env.term_timeout)) return StopOutcome::kStopped;
  if (env.log) env.log(LOG_ERR, fmt::format("instance {} did not stop; killing it", *pid));
  (void)send(pidfd.get(), SIGKILL);  // gone meanwhile is as good
  return waitEnd(pidfd.get(), kKillWait) ? StopOutcome::kKilled : StopOutcome::kStuck;
}

}  // namespace ketctl::service
