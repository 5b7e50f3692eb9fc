// The session runner: makes a session (login, route list, configuration,
// the resolver's and the WAN's addresses) or reads the saved one, brings it
// up (rules, tunnel, addresses, policy route, pid file, DNS forwarder),
// keeps it running until SIGINT, SIGTERM or SIGHUP, or until the forwarder
// fails or the tunnel engine stops by itself, and takes it all down again.
// Owns every resource it starts for the length of one RunSession call.
#pragma once

#include <functional>
#include <string>
#include <string_view>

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
// URL (doh::URL::Parse), and fails with their errors.
base::Result<ParsedSession> ParseSession(state::Session session);

// Runs the session in the calling thread until it is stopped. From the first
// change to the router on, a stop signal at any step leads to the ordered
// teardown, and SIGPIPE is ignored. Returns no error after an orderly stop
// by a signal; otherwise the error of the step that failed, or "tunnel
// stopped: kettun is gone" (the rules and the tunnel already removed where
// they had been installed).
// While it waits for a stop, status.json (state::StatusPath, runner/status.h)
// is rewritten about once a second; it is removed on every way out.
base::Status RunSession(const ParsedSession& session, const RunOptions& options = {});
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
