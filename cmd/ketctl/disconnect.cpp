#include "cmd/ketctl/commands.h"

namespace ketctl::cmd {

base::Status RunDisconnect(const std::vector<std::string>& /*args*/) {
  return base::Fail("disconnect: not built yet");
}

}  // namespace ketctl::cmd
