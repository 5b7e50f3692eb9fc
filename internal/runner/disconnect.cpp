/*
 * Signals the running instance, tears down its routing rules and then deletes the run files, going
 * on whatever each step finds.
 */
#include "internal/runner/disconnect.h"


#include <string>
#include <vector>

#include "internal/netcfg/netcfg.h"
#include "internal/state/instance.h"
#include "internal/state/state.h"

namespace ketctl::runner {

void Disconnect() {
  // Without a readable session the teardown still runs, minus the host routes.
  const base::Result<state::Session> session = state::LoadSession();
  // Comes before the pid file is removed below, as that file names the process.
  state::SignalInstance(state::PidPath());
  netcfg::HostRoutes hosts;
  if (session) {
    // A session without saved DoH addresses gives an empty list, not a failure.
    hosts = {.Gateway = session->WANGateway,
             .Dev = session->WANDev,
             .IPs = session->DoHHostIPs.value_or(std::vector<std::string>{})};
  }
  netcfg::Teardown(hosts);
  state::ClearSession();
  state::RemoveRunFile(state::ReadyPath());
  state::RemoveStatusFile();
  state::RemoveRunFile(state::PidPath());
}

}  // namespace ketctl::runner
