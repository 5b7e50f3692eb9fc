// The session runner: makes a session (login, route list, configuration,
// the resolver's and the WAN's addresses) or reads the saved one, brings it
// up (rules, tunnel, addresses, policy route, pid file, DNS forwarder),
// keeps it running until SIGINT, SIGTERM or SIGHUP, or until the forwarder
// fails or the tunnel engine stops by itself, and takes it all down again.
// Owns every resource it starts for the length of one RunSession call.
#pragma once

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
};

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

// daemon: runs the saved session with every saved value as it is: no
// login, no route list, no new lookup of the resolver or the WAN route.
// Fails with "no session: run ketctl connect first: ..." without one.
base::Status RunSaved();

}  // namespace ketctl::runner
