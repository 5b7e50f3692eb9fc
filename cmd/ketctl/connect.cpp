#include "cmd/ketctl/commands.h"

namespace ketctl::cmd {

// args: server, user name, password. The real body will scrub the password
// from the process's argument vector (ProcessArgs()) as soon as it has a copy.
base::Status RunConnect(const std::vector<std::string>& /*args*/) {
  return base::Fail("connect: not built yet");
}

}  // namespace ketctl::cmd
