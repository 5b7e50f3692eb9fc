#include <string.h>

#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "cmd/ketctl/commands.h"
#include "internal/api/client.h"
#include "internal/base/text.h"
#include "internal/netcfg/netcfg.h"
#include "internal/runner/resolve.h"
#include "internal/runner/runner.h"
#include "internal/state/lock.h"
#include "internal/state/state.h"
#include "internal/wg/wg.h"

namespace ketctl::cmd {
namespace {

// Overwrites a copy of the password before its memory can be reused.
void Wipe(std::string& s) {
  if (!s.empty()) explicit_bzero(s.data(), s.size());
  s.clear();
}

// The password stays readable in /proc/PID/cmdline for the whole life of the
// tunnel unless we blank it: overwrite the third positional argument after
// "connect" in the process's own argument memory, as database clients do.
void ScrubPassword() {
  const std::span<char*> argv = ProcessArgs();
  int positional = -1;  // -1 until the command word has been seen
  bool only_positional = false;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    char* arg = argv[i];
    if (arg == nullptr) break;
    const std::string_view a(arg);
    if (!only_positional && a == "--") {
      only_positional = true;
      continue;
    }
    if (!only_positional && a.size() > 1 && a[0] == '-') continue;
    if (positional < 0) {
      positional = 0;  // the command word itself
      continue;
    }
    if (++positional == 3) {
      std::memset(arg, 'x', a.size());
      // main's copy of the argument vector holds it at the same place.
      if (std::vector<std::string>* copy = ArgumentCopy(); copy != nullptr && i - 1 < copy->size()) {
        Wipe((*copy)[i - 1]);
      }
      return;
    }
  }
}

}  // namespace

base::Status RunConnect(const std::vector<std::string>& args) {
  const std::string& server = args.at(0);
  const std::string& username = args.at(1);
  auto client = api::NewClient(server, username, args.at(2));
  // The parser's vector is not const, only this view of it; the client
  // keeps the one copy still needed, which FetchLogin wipes.
  Wipe(const_cast<std::string&>(args.at(2)));
  ScrubPassword();

  // One instance at a time, from before the first file (the token cache) or
  // router state is touched until the process ends.
  auto lock = state::InstanceLock::Acquire();
  if (!lock) return base::Fail(lock.error());

  // The token cache is the run directory's token file.
  auto info = client.FetchLogin(api::TokenStore{.Load = state::LoadToken, .Save = state::SaveToken});
  if (!info) return base::Fail(info.error());
  const std::string token = info->Token;

  auto routes = client.FetchRoutes(token);
  if (!routes) return base::Fail(base::Wrap("getroutes", routes.error()));

  auto uapi = api::BuildUAPI(*info);
  // The keys are in the configuration text now, and the answer lives as
  // long as the tunnel: its copies go.
  Wipe(info->PrivateKey);
  Wipe(info->WireGuardConfig);
  if (!uapi) return base::Fail(uapi.error());

  if (base::TrimSpace(info->DoHURL).empty()) {
    return base::Fail("getinfo: doh_url is required");
  }
  auto dohIPs = runner::ResolveDoHHostIPs(info->DoHURL);
  if (!dohIPs) return base::Fail(base::Wrap("resolve doh host", dohIPs.error()));

  auto wan = netcfg::DefaultRoute();
  if (!wan) return base::Fail(base::Wrap("wan route", wan.error()));

  state::Session session;
  session.Server = server;
  session.APIHost = api::APIHost(server);
  session.Username = username;
  session.Token = token;
  session.WgUAPI = std::move(*uapi);
  session.Address = info->Address;
  session.DoHURL = std::string(base::TrimSpace(info->DoHURL));
  session.DoHHostIPs = std::move(*dohIPs);
  session.Routes = std::move(*routes);
  session.WANGateway = wan->Gateway;
  session.WANDev = wan->Dev;
  session.MTU = info->MTU >= 1 ? info->MTU : wg::kDefaultMTU;

  if (auto saved = state::SaveSession(session); !saved) {
    return base::Fail(base::Wrap("save session", saved.error()));
  }
  return runner::RunSession(session, {.SavedSession = false});
}

}  // namespace ketctl::cmd
