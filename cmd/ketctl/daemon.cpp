#include "cmd/ketctl/commands.h"
#include "internal/runner/runner.h"
#include "internal/state/lock.h"
#include "internal/state/state.h"

namespace ketctl::cmd {

// Brings the saved session up again, with every saved value as it is: no
// login, no route list, no new lookup of the resolver or the WAN route.
base::Status RunDaemon(const std::vector<std::string>& /*args*/) {
  auto session = state::LoadSession();
  if (!session) {
    return base::Fail(base::Wrap("no session: run ketctl connect first", session.error()));
  }
  // One instance at a time, held until the process ends; a second one
  // leaves the running instance's rules alone.
  auto lock = state::InstanceLock::Acquire();
  if (!lock) return base::Fail(lock.error());
  return runner::RunSession(*session, {.SavedSession = true});
}

}  // namespace ketctl::cmd
