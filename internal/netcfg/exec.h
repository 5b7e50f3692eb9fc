// Running the router's programs: by argument vector, no shell, the program
// found on PATH (read at call time). Every call owns its child from start to
// reaping: the caller blocks until the child has ended (or, past its
// deadline, has been killed), so no child outlives the call or is left a
// zombie, and no descriptor of ours leaks into it.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace ketctl::netcfg {

// Which of the child's output streams to collect; the others go to /dev/null
// (standard input does too, unless the call feeds it; see Input).
enum class Capture { kNone, kStdout, kStderr, kBoth };

struct Completed {
  // None when the program was found, started and exited with status 0;
  // otherwise the cause: "exit status 2", "signal: killed",
  // `exec: "ip": executable file not found in $PATH`,
  // "fork/exec /sbin/ip: exec format error".
  base::Status status;
  std::string out;  // captured standard output
  std::string err;  // captured standard error
};

// The error that not-found causes wrap (test with base::Is).
const base::Error& ErrNotFound();

// Looks a program up like a shell does: a name holding a slash is taken as a
// path; otherwise each directory of $PATH in turn (an empty entry meaning the
// current directory), the first regular file with an execute bit winning.
base::Result<std::string> LookPath(std::string_view name);

// How long one router command may run. A command that outlives its time (an
// iptables waiting on the xtables lock) is killed with its whole process group
// and fails with "signal: killed".
inline constexpr std::chrono::milliseconds kCommandTimeout{10000};

// Inside a teardown the commands share one budget, so that the whole teardown
// ends within a service manager's stop timeout even when some of them hang:
// each command gets at most kTeardownCommandTimeout, and what is left of the
// budget, but never less than kTeardownCommandFloor, so every later step
// still gets its chance.
inline constexpr std::chrono::milliseconds kTeardownBudget{3500};
inline constexpr std::chrono::milliseconds kTeardownCommandTimeout{2000};
inline constexpr std::chrono::milliseconds kTeardownCommandFloor{100};

// While alive, every command that this thread runs draws on one teardown
// budget, and is not cut short by the interrupt descriptor.
class TeardownBudget {
 public:
  explicit TeardownBudget(std::chrono::milliseconds budget = kTeardownBudget);
  ~TeardownBudget();
  TeardownBudget(const TeardownBudget&) = delete;
  TeardownBudget& operator=(const TeardownBudget&) = delete;

 private:
  TeardownBudget* outer_;
  std::chrono::steady_clock::time_point end_;
  friend std::chrono::steady_clock::time_point CommandDeadline();
};

// When this command, started now on this thread, must have ended.
std::chrono::steady_clock::time_point CommandDeadline();

// A descriptor that becomes readable when the process is told to stop (-1:
// none). A command running outside a teardown is killed as soon as it is
// readable, so that a stop during bring-up is not held up by a hanging
// command. The descriptor is only polled, never read.
void SetInterruptFd(int fd);

// What a call writes to the child's standard input. fill appends the next
// piece to its (empty) argument and returns false once there is no more;
// the input is written as the child reads it, beside the reading of its
// output, so neither side waits on the other whatever the sizes. A child
// that exits without reading it all just ends the writing. extra_time is
// added to the command's deadline outside a teardown, for a command whose
// work grows with its input.
struct Input {
  std::function<bool(std::string&)> fill;
  std::chrono::milliseconds extra_time{0};
};

// Starts argv (argv[0] looked up with LookPath and passed on unchanged as the
// program's own argv[0]) in a process group of its own, with the current
// environment and working directory, collects the chosen streams whole and
// waits for the end, at most until CommandDeadline() (plus the input's
// extra_time). With input, standard input is a socket that the input is
// written to and then shut down.
Completed Execute(const std::vector<std::string>& argv, Capture capture);
Completed Execute(const std::vector<std::string>& argv, Capture capture, const Input& input);

// The command runner: standard error captured, everything else /dev/null. On
// failure the error reads "<argv joined by blanks>: <cause>: <trimmed stderr>"
// and wraps the cause.
base::Status run(const std::vector<std::string>& argv);
base::Status run(const std::vector<std::string>& argv, const Input& input);

// Starts argv with all three streams on /dev/null, waits for it and drops the
// outcome, whatever it is.
void startDirect(const std::vector<std::string>& argv);

}  // namespace ketctl::netcfg
