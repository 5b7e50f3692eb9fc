#include "cmd/ketctl/commands.h"

namespace ketctl::cmd {

base::Status RunDaemon(const std::vector<std::string>& /*args*/) {
  return base::Fail("daemon: not built yet");
}

}  // namespace ketctl::cmd
