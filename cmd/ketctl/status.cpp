// status: what the session file and the pid file hold. It reads only: it
// never checks whether the recorded process is alive and changes no file.
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "cmd/ketctl/commands.h"
#include "internal/base/fd.h"
#include "internal/base/text.h"
#include "internal/state/state.h"

namespace ketctl::cmd {

namespace {

// Best effort: a closed standard output is not the command's failure.
void Print(const std::string& s) { (void)std::fwrite(s.data(), 1, s.size(), stdout); }

}  // namespace

base::Status RunStatus(const std::vector<std::string>& /*args*/) {
  const auto session = state::LoadSession();
  if (!session) {
    Print("session: none\n");
  } else {
    const std::size_t routes = session->Routes ? session->Routes->size() : 0;
    Print(fmt::format("session: server={} user={} routes={} doh={}\n", session->Server,
                      session->Username, routes, session->DoHURL));
  }
  const auto pid = state::ReadRunFile(state::PidPath());
  if (!pid) {
    Print("daemon pid: none\n");
  } else {
    Print(fmt::format("daemon pid file: {}\n", base::TrimSpace(*pid)));
  }
  (void)std::fflush(stdout);  // best effort, as Print
  return {};
}

}  // namespace ketctl::cmd
