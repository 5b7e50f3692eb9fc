// The running instance named by the pid file, as the disconnect command
// sees it from a second process, and that command's body.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace ketctl::netcfg {

// The process id a pid file's text names: the trimmed text, an optional sign
// and decimal digits within the signed 64-bit range, greater than 1 and
// fitting a 32-bit pid. Anything else names no process.
std::optional<pid_t> ParsePid(std::string_view text);

// Whether pid is a live process running the same executable file as this
// one (same device and inode behind /proc/<pid>/exe and /proc/self/exe).
bool RunsOurExecutable(pid_t pid);

// Reads the pid file and sends SIGTERM to the process it names, but only when
// that process runs our own executable, or is the holder that the instance
// lock names (an instance started from a binary since replaced): a stale pid
// file whose number now belongs to some other process must not get that
// process killed. Any failure (no file, bad number, no such process, an
// unsafe run directory) just means no signal.
void SignalInstance(const std::string& pidPath);

// The whole of `ketctl disconnect`: signal the running instance named by the
// pid file (as above), tear the rules down with the saved session or without
// one, and remove the session file and the pid file. Prints nothing and never
// fails; it does not wait for the signalled process, whose own teardown may
// overlap this one harmlessly.
void Disconnect();

}  // namespace ketctl::netcfg
