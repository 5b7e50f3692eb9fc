// The bodies of ketctl's commands, one file each, and the process's own
// argument vector. main.cpp declares the command tree and hands each
// command's positional arguments to these functions; the front end alone
// prints a returned error and sets the exit status.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace ketctl::cmd {

// connect <server> <username> <password>: exactly three arguments.
base::Status RunConnect(const std::vector<std::string>& args);
// disconnect: arguments are ignored.
base::Status RunDisconnect(const std::vector<std::string>& args);
// status: arguments are ignored; never fails.
base::Status RunStatus(const std::vector<std::string>& args);
// daemon: arguments are ignored.
base::Status RunDaemon(const std::vector<std::string>& args);

// main() records argc/argv here before parsing, so that a body can overwrite
// a secret in the process's own argument vector (visible in /proc/PID/cmdline)
// in place. Empty until set.
void SetProcessArgs(int argc, char** argv);
std::span<char*> ProcessArgs();
// main()'s copy of argv[1..] as strings, which the same body wipes too;
// nullptr until set.
void SetArgumentCopy(std::vector<std::string>* args);
std::vector<std::string>* ArgumentCopy();

}  // namespace ketctl::cmd
