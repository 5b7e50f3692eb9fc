// The running instance named by the pid file, as a second process (the
// disconnect command) sees it.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ketctl::state {

// The process id a pid file's text names: the trimmed text, an optional sign
// and decimal digits within the signed 64-bit range, greater than 1 and
// fitting a 32-bit pid. Anything else names no process.
std::optional<pid_t> ParsePid(std::string_view text);

// Whether pid is a live process running the same executable file as this
// one (same device and inode behind /proc/<pid>/exe and /proc/self/exe).
bool RunsOurExecutable(pid_t pid);

// The process the pid file names, when it is a running instance of ours:
// it runs our own executable, or it is the holder that the instance lock
// names (an instance started from a binary since replaced). A stale pid
// file whose number now belongs to some other process must not get that
// process killed. Any failure (no file, bad number, no such process, our
// own pid, an unsafe run directory) names none.
std::optional<pid_t> InstanceToSignal(const std::string& pidPath);

// How a signal is sent: ::kill, or a stand-in that records what would be.
using KillFunction = std::function<int(pid_t pid, int sig)>;

// Sends SIGTERM through kill to the instance InstanceToSignal names, if any.
// Only a single process ever gets it: kill never sees a pid below 2 (0 is
// our own group, -1 every process, -N the group N, 1 init).
void SignalInstance(const std::string& pidPath, const KillFunction& kill = ::kill);

}  // namespace ketctl::state
