// Stopping the running service from a second process (the init script's
// stop_service). The process to stop is the holder of the instance lock,
// daemon.lock, and only while the lock file names it with the start time
// and boot it has now (the check `ketctl disconnect` makes): after a crash
// the file may name a later, unrelated process, which is neither signalled
// nor waited for. It is held through a pidfd from before the check on, so
// no signal can reach a process that took over its number meanwhile.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace ketctl::service {

inline constexpr std::chrono::milliseconds kTermTimeout{5000};
// How long a killed instance is waited for (the kernel's part only).
inline constexpr std::chrono::milliseconds kKillWait{10000};

struct StopEnv {
  std::chrono::milliseconds term_timeout = kTermTimeout;
  // Sends sig to the process behind pidfd (pidfd_send_signal by default).
  std::function<int(int pidfd, int sig)> send_signal;
  std::function<void(int priority, const std::string& line)> log;
};

// The pid that daemon.lock names, when it is that live process (and not
// this one).
std::optional<pid_t> LockHolder();

enum class StopOutcome { kNone, kStopped, kKilled, kStuck };

// Signals the lock's holder with SIGTERM and waits until it has ended, at
// most term_timeout; then SIGKILL and a wait for the kernel to end it. The
// teardown and the DNS release are the caller's, after this.
StopOutcome StopInstance(const StopEnv& env);

}  // namespace ketctl::service
