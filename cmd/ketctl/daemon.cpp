/*
 * Hands the daemon command to runner::RunSaved and returns its status unchanged.
 */
#include "cmd/ketctl/commands.h"
#include "internal/runner/runner.h"

namespace ketctl::cmd {

base::Status RunDaemon(const std::vector<std::string>& /*args*/) { return runner::RunSaved(); }

}  // namespace ketctl::cmd
