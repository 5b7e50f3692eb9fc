// status.json: what the running instance publishes of its live state for
// the router's status pages (rpcd reads it, LuCI shows it). The runner
// rewrites it whole about once a second while it waits for a stop, and
// removes it on every way out; one left behind by a killed instance names
// a pid that no longer runs, which is how a reader tells it from a live one.
// The router's resolver switch is not in it: the reader looks at that
// itself. Routing is as the run's own checks found it (RoutingStatus), so
// publishing runs no router command.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "internal/doh/stats.h"
#include "internal/wg/wg.h"

namespace ketctl::runner {

// Bumped when a member changes meaning or goes; new members may come
// without it.
inline constexpr int kStatusVersion = 1;

// Whether the session's rules are in force, as the latest check found them
// (the run checks after every change of the firewall's ruleset).
struct RoutingStatus {
  bool in_force = true;            // all in place after the latest check
  std::int64_t checked_at = 0;     // unix seconds; 0: not checked since the start
  std::int64_t restored = 0;       // checks that had to put something back
  std::int64_t restored_at = 0;    // unix seconds of the latest of them
  std::string last_restored;       // what it put back: "mark chain, policy rule"
  bool guard = false;              // the run keeps the guard (RunOptions::Guard)
};

struct LiveStatus {
  pid_t pid = 0;
  std::int64_t written_at = 0;  // unix seconds
  std::int64_t started_at = 0;  // unix seconds
  bool saved_session = false;   // started by the daemon command, not a fresh login
  wg::Engine::Traffic tunnel;
  std::string dns_url;
  doh::ForwarderStats::Snapshot dns;
  bool dns_ready = false;  // a query through the forwarder has been answered
  wg::Engine::Report engine_error;  // the tunnel engine's latest error line
  RoutingStatus routing;
};

// The file's text: an object in the two-blank indented form, members in
// this order:
//   version, pid, written_at, started_at, origin ("connect" | "daemon"),
//   tunnel {state ("up" | "connecting"), endpoint, latest_handshake,
//           rx_bytes, tx_bytes},
//   dns {url, address, protocol ("HTTP/2" | "HTTP/1.1" | ""), connected,
//        answered, failed, timed_out, mean_latency_ms, last_answer_at, ready},
//   last_error {message, at},
//   routing {in_force, checked_at, restored, restored_at, last_restored, guard}
// The tunnel is "up" while its latest handshake is younger than the
// protocol's 180 s key lifetime at written_at, else "connecting". The last
// error is the later of the engine's and the forwarder's (the engine's on a
// tie).
std::string StatusJSON(const LiveStatus& status);

// Which of the forwarder's errors also go to the log (standard error, which
// the service passes to syslog): a resolver certificate that does not
// verify, a fault someone has to fix, once, and again only when its words
// change or it failed anew after the resolver had answered. A resolver out of reach for
// a while is the status's business only.
class ForwarderErrorLog {
 public:
  // The line to log for this snapshot, or empty.
  std::string Next(const doh::ForwarderStats::Snapshot& dns);

 private:
  std::string logged_;           // the line last logged
  std::int64_t seen_at_ = 0;     // the latest certificate failure seen
  std::uint64_t answered_ = 0;   // answers by then
};

}  // namespace ketctl::runner
