// The bring-ups of the connect and daemon commands: from a fresh login or
// the saved session to a running one.
#include <string>
#include <string_view>
#include <utility>

#include "internal/api/client.h"
#include "internal/base/text.h"
#include "internal/doh/endpoint.h"
#include "internal/netcfg/netcfg.h"
#include "internal/runner/resolve.h"
#include "internal/runner/runner.h"
#include "internal/state/lock.h"
#include "internal/state/state.h"
#include "internal/wg/wg.h"

namespace ketctl::runner {

LoginFailure ClassifyLoginError(const base::Error& err) {
  if (base::Is(err, api::ErrRefused())) return LoginFailure::kRefused;
  if (api::IsUnreachable(err) || base::Is(err, netcfg::ErrNoDefaultRoute())) return LoginFailure::kUnreachable;
  return LoginFailure::kOther;
}

base::Result<ParsedSession> Login(std::string_view server, std::string_view username,
                                  std::string& password) {
  auto client = api::NewClient(server, username, password);
  // The client keeps the one copy still needed, which FetchLogin wipes.
  base::Wipe(password);

  // The token cache is the run directory's token file.
  auto info = client.FetchLogin(api::TokenStore{.Load = state::LoadToken, .Save = state::SaveToken});
  if (!info) return base::Fail(info.error());
  const std::string token = info->Token;

  auto routes = client.FetchRoutes(token);
  if (!routes) return base::Fail(base::Wrap("getroutes", routes.error()));

  auto uapi = api::BuildUAPI(*info);
  // The keys are in the configuration text now, and the answer lives as
  // long as the tunnel: its copies go.
  base::Wipe(info->PrivateKey);
  base::Wipe(info->WireGuardConfig);
  if (!uapi) return base::Fail(uapi.error());
  // Read whole here, so that a text the engine refuses fails before
  // anything is saved or changed on the router.
  auto config = wg::Config::Parse(*uapi);
  if (!config) return base::Fail(config.error());

  // A blank URL is the answer's fault ("getinfo: doh_url is required"); one
  // that cannot be read is reported where its host is looked up.
  auto url = doh::URL::Parse(info->DoHURL);
  if (!url) {
    return base::Fail(base::Wrap(base::TrimSpace(info->DoHURL).empty() ? "getinfo" : "resolve doh host",
                                 url.error()));
  }
  auto dohIPs = ResolveDoHHostIPs(*url);
  if (!dohIPs) return base::Fail(base::Wrap("resolve doh host", dohIPs.error()));

  auto wan = netcfg::DefaultRoute();
  if (!wan) return base::Fail(base::Wrap("wan route", wan.error()));

  state::Session session;
  session.Server = std::string(server);
  session.APIHost = api::APIHost(server);
  session.Username = std::string(username);
  session.Token = token;
  session.WgUAPI = std::move(*uapi);
  session.Address = info->Address;
  session.DoHURL = url->text();
  session.DoHHostIPs = std::move(*dohIPs);
  session.Routes = std::move(*routes);
  session.WANGateway = wan->Gateway;
  session.WANDev = wan->Dev;
  session.MTU = info->MTU >= 1 ? info->MTU : wg::kDefaultMTU;
  return ParsedSession{.Saved = std::move(session),
                       .WireGuard = std::move(*config),
                       .DoHURL = std::move(*url)};
}

base::Status Connect(std::string_view server, std::string_view username, std::string& password) {
  // One instance at a time, from before the first file (the token cache) or
  // router state is touched until the process ends. The password is wiped
  // on this way out too.
  auto lock = state::InstanceLock::Acquire();
  if (!lock) {
    base::Wipe(password);
    return base::Fail(lock.error());
  }
  auto session = Login(server, username, password);
  if (!session) return base::Fail(session.error());
  if (auto saved = state::SaveSession(session->Saved); !saved) {
    return base::Fail(base::Wrap("save session", saved.error()));
  }
  RunOptions options;
  options.SavedSession = false;
  return RunSession(*session, options);
}

base::Status RunSaved() {
  auto session = state::LoadSession();
  if (!session) {
    return base::Fail(base::Wrap("no session: run ketctl connect first", session.error()));
  }
  // One instance at a time, held until the process ends; a second one
  // leaves the running instance's rules alone.
  auto lock = state::InstanceLock::Acquire();
  if (!lock) return base::Fail(lock.error());
  RunOptions options;
  options.SavedSession = true;
  return RunSession(std::move(*session), options);
}

}  // namespace ketctl::runner
