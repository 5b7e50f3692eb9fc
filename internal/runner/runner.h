// The session runner: makes a session (login, route list, configuration,
// the resolver's and the WAN's addresses) or reads the saved one, brings it
// up (rules, tunnel, addresses, policy route, pid file, DNS forwarder),
// keeps it running until SIGINT, SIGTERM or SIGHUP, or until the forwarder
// fails or the tunnel engine stops by itself, and takes it all down again.
// Owns every resource it starts for the length of one RunSession call.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/doh/endpoint.h"
#include "internal/state/state.h"
#include "internal/wg/wg.h"

namespace ketctl::runner {

// How a run came about, for the status it publishes.
struct RunOptions {
  // The session was saved by an earlier login (the daemon command) rather
  // than made by a fresh one (connect).
  bool SavedSession = false;
  // Keep the guard (netcfg::InstallGuard) in place from before the first
  // rule on and leave it, with the sets it matches, when the run ends, so
  // that listed traffic goes through the tunnel or nowhere while a service
  // restarts the session; netcfg::RemoveGuard takes it away. Off, a run
  // leaves the router as it found it and touches no guard.
  bool Guard = false;
  // Whether the forwarder answers AAAA questions itself with no address
  // (doh::Server::FilterAAAA). Unset: it does in a guarded run whose
  // tunnel carries no listed IPv6 (no IPv6 address, or no IPv6 network in
  // the list), where an unlisted IPv6 address of a listed name would be
  // reached over the WAN in clear; a run by hand relays them as before.
  std::optional<bool> FilterAAAA = std::nullopt;
  // What a supervisor running the session in its own process hears, each at
  // most once per run and on the runner's thread (the wait for a stop
  // resumes when it returns; a stop signal meanwhile is kept):
  // OnUp once the tunnel is up and the pid file names this process;
  // OnDNSReady once a query through the forwarder was answered and
  // dns.ready is written; OnStopping when the run begins to end, after
  // dns.ready is gone and before the rules go (also after OnUp when the run
  // fails). Empty members are not called.
  std::function<void()> OnUp;
  std::function<void()> OnDNSReady;
  std::function<void()> OnStopping;
  // The caller subscribed the stop signals itself (SubscribeStopSignals
  // with keep_pending): a stop that came before this run ends it at once
  // instead of being forgotten.
  bool KeepPendingStop = false;
};

// SIGINT, SIGTERM and SIGHUP from now on wake the runner's waits instead of
// ending the process, and SIGPIPE is ignored (RunSession does this itself
// at its first change to the router). Without keep_pending, a stop counted
// before is forgotten. Returns the descriptor that becomes readable on a
// stop; it lives for the rest of the process.
int SubscribeStopSignals(bool keep_pending = false);
// Whether a stop signal has come since the last subscription that forgot.
bool StopRequested();

// A session as it runs: the saved record with its configuration text and
// its resolver's URL read once, where it comes in, and never again.
struct ParsedSession {
  state::Session Saved;
  wg::Config WireGuard;
  doh::URL DoHURL;
};

// Reads the session's configuration text (wg::Config::Parse) and resolver
// URL (doh::URL::Parse), and fails with the configuration's errors, or
// with the forwarder's for a URL it would refuse: "doh: empty DoHURL" for a
// blank one, "doh: invalid URL %q" (trimmed) for any other.
base::Result<ParsedSession> ParseSession(state::Session session);

// Where the forwarder reaches the resolver: the saved addresses that the
// rules route past the tunnel (trimmed IPv4), the others skipped as the
// rules skip them; none (a lookup) when none were saved. Fails with
// "doh: invalid resolver address %q" when some were saved and none is
// usable, unless the URL names the resolver's address itself.
base::Result<std::vector<std::string>> ResolverAddrs(const ParsedSession& session);

// The guard over a saved session's lists, for a service that has no
// tunnel yet (a boot before the WAN is up, a login that waits on a silent
// provider): the guard installed (netcfg::InstallGuard), the sets filled
// with the session's networks, the resolver's and the endpoints' addresses
// exempted, as a guarded run fills them, but no host route and no tunnel.
// A run that follows refills the sets with its own list. Fails as the
// run's bring-up would: the guard's error, a list too long, a set that
// cannot be filled.
base::Status GuardSavedLists(const ParsedSession& session);

// Runs the session in the calling thread until it is stopped. From the first
// change to the router on, a stop signal at any step leads to the ordered
// teardown, and SIGPIPE is ignored. Returns no error after an orderly stop
// by a signal; otherwise the error of the step that failed, or "tunnel
// stopped: kettun is gone" (the rules and the tunnel already removed where
// they had been installed).
// While it waits for a stop, status.json (state::StatusPath, runner/status.h)
// is rewritten about once a second; it is removed on every way out. Meanwhile
// the rules are checked after every change of the firewall's ruleset (and
// every kRulesCheckEvery besides), and what is missing is put back.
base::Status RunSession(const ParsedSession& session, const RunOptions& options = {});
// The checks of the rules while a session runs: this long after the
// firewall's ruleset changed (a reload comes as a burst of changes), and
// this often when nothing announced a change (a check runs about a dozen
// router commands: rarely, where the ruleset's changes are heard; more
// often where they cannot be).
inline constexpr std::chrono::milliseconds kFirewallSettle{250};
inline constexpr std::chrono::seconds kRulesCheckEvery{300};
inline constexpr std::chrono::seconds kRulesCheckUnheard{30};
// ParseSession, then RunSession: a text that cannot be read fails before
// anything changes.
base::Status RunSession(state::Session session, const RunOptions& options = {});

// connect: logs in to server as username (the cached token first, then
// password), fetches the route list, looks up the resolver's addresses and
// the WAN route, saves the session and runs it (RunSession). password is
// wiped and emptied as soon as the login's client holds its copy. One
// instance at a time: fails with the lock's error while another runs.
base::Status Connect(std::string_view server, std::string_view username, std::string& password);

// Why a login failed, for a supervisor's choice between the saved session,
// waiting, and neither: kUnreachable when the provisioning service or the
// WAN was never reached (a time-out, a refused connection, a name that
// does not resolve, no default route), kRefused when the service refused
// the password (HTTP 401 or 403), kOther for the rest.
enum class LoginFailure { kUnreachable, kRefused, kOther };
LoginFailure ClassifyLoginError(const base::Error& err);

// connect's bring-up up to the session, without the instance lock, the
// save of the session or the run: the login (the run directory's token
// cache first; no password login after a token login that got no answer),
// the route list, the configuration, the resolver's addresses and the WAN
// route. password is wiped and emptied as in Connect. The caller holds the
// instance lock.
base::Result<ParsedSession> Login(std::string_view server, std::string_view username,
                                  std::string& password);

// daemon: runs the saved session with every saved value as it is: no
// login, no route list, no new lookup of the resolver or the WAN route.
// Fails with "no session: run ketctl connect first: ..." without one.
base::Status RunSaved();

}  // namespace ketctl::runner
