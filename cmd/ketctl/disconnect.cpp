#include "cmd/ketctl/commands.h"
#include "internal/runner/disconnect.h"

namespace ketctl::cmd {

// disconnect never fails: every step ignores what went wrong, so it can run
// whether or not an instance is up, and twice.
base::Status RunDisconnect(const std::vector<std::string>& /*args*/) {
  runner::Disconnect();
  return {};
}

}  // namespace ketctl::cmd
