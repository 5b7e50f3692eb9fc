// Running the router's programs: by argument vector, no shell, the program
// found on PATH (read at call time). Every call owns its child from start to
// reaping: the caller blocks until the child has ended, so no child outlives
// the call or is left a zombie, and no descriptor of ours leaks into it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace ketctl::netcfg {

// Which of the child's output streams to collect; the others go to /dev/null
// (standard input always does).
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

// Starts argv (argv[0] looked up with LookPath and passed on unchanged as the
// program's own argv[0]) with the current environment and working directory,
// collects the chosen streams whole and waits for the end. No time limit.
Completed Execute(const std::vector<std::string>& argv, Capture capture);

// The command runner: standard error captured, everything else /dev/null. On
// failure the error reads "<argv joined by blanks>: <cause>: <trimmed stderr>"
// and wraps the cause.
base::Status run(const std::vector<std::string>& argv);

// Starts argv with all three streams on /dev/null, waits for it and drops the
// outcome, whatever it is.
void startDirect(const std::vector<std::string>& argv);

}  // namespace ketctl::netcfg
