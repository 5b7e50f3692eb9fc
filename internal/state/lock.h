// One instance at a time: `connect` and `daemon` hold an exclusive flock on
// daemon.lock in the run directory for their whole life, taken before they
// change anything. The file names its holder by pid, the process's start
// time and the boot it started in, so that a second process can tell the
// holder from a later process that reuses its pid, even after the binary
// was replaced on disk.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/fd.h"

namespace ketctl::state {

std::string LockPath();

// "<start time in clock ticks> <boot id>" of a live process, read from
// /proc; nullopt when there is no such process.
std::optional<std::string> ProcessStamp(pid_t pid);

class InstanceLock {
 public:
  // Creates the run directory when missing (as the saves do), checks it and
  // takes the lock without waiting. A held lock fails at once with
  // "ketctl is already running (pid N)", and nothing is changed.
  static base::Result<InstanceLock> Acquire();

 private:
  explicit InstanceLock(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::UniqueFd fd_;  // the lock lasts as long as this descriptor
};

// Whether the lock file names pid, with the start stamp pid has now: then
// pid is the instance that took the lock, whatever its executable is now.
bool LockNames(pid_t pid);

}  // namespace ketctl::state
