// ketctl-service: the program procd runs for /etc/init.d/ketctl, and the
// init script's helpers. The tunnel runs inside the `run` process through
// the runner, as `ketctl connect` or `ketctl daemon` would run it; around
// it this module decides what the shell loop used to: when to log in and
// when to start from the saved session, how long to wait, what goes to
// flash, the DNS switch and the WAN check.
//
// Files in the run directory (RAM) besides the runner's own:
//   service.lock  held by `stop` for its whole length and waited for by a
//                 `run` that starts meanwhile (procd may respawn the
//                 instance that stop ended), so the two never overlap
//   dns.lock, dns.switch   the DNS switch (dns_switch.h)
//   wan.state     the WAN the running tunnel uses (wan.h)
//   flash.failed  copies to flash that failed (flash.h)
#pragma once

#include <optional>
#include <string>

#include "internal/runner/runner.h"

namespace ketctl::service {

// Where things are; each can be moved by an environment variable, for
// tests (the names in brackets).
struct Env {
  std::string run_dir;                                // state::runDir() [KETCTL_RUN_DIR]
  std::string flash_dir = "/etc/ketctl";              // [KETCTL_STATE_DIR]
  std::string rc_d = "/etc/rc.d";                     // [KETCTL_RC_D]
  std::string uci = "uci";                            // [KETCTL_UCI]
  std::string ubus = "ubus";                          // [KETCTL_UBUS]
  std::string dnsmasq_init = "/etc/init.d/dnsmasq";   // [KETCTL_DNSMASQ_INIT]
  std::string dnsmasq_root;                           // [KETCTL_DNSMASQ_ROOT]

  static Env FromEnvironment();
};

// Logs one line: syslog, ident "ketctl", facility daemon, with the pid;
// LOG_ERR for failures, LOG_NOTICE for the rest. With KETCTL_LOG_STDERR=1,
// "ketctl: <line>" on standard error instead.
void Log(int priority, const std::string& line);

// The subcommands; each returns the process's exit status.
int Run(const Env& env);
int Stop(const Env& env);
int DnsOff(const Env& env);
// Removes the guard and the sets it kept (netcfg::RemoveGuard): the init
// script's stop (not a restart's) and disable.
int GuardOff(const Env& env);
// With option guard on, the guard over the saved session's lists
// (GuardSavedSession): the init script's start at boot, which waits for
// the WAN before it starts the instance. Does nothing while an instance runs.
int GuardOn(const Env& env);
int WanChangedCommand(const Env& env, const std::string& iface);
int Migrate(const Env& env);

// The session the guard stands on before a run has brought up its own:
// the run directory's copy, else the flash copy (after a reboot, the RAM
// is empty); nullopt when neither can be read and parsed (a first
// install: nothing is known to guard yet).
std::optional<runner::ParsedSession> SavedSessionForGuard(const Env& env);

// The guard and the sets filled from SavedSessionForGuard, before any
// login: listed traffic is kept off the WAN from the service's start on.
// Without a saved session, the guard alone (empty sets). Logs what fails.
void GuardSavedSession(const Env& env);

// Whether the switch is wanted now: the service is enabled (a start link
// S??ketctl in rc_d) and options enabled and dns are 1.
bool DnsWanted(const Env& env);

}  // namespace ketctl::service
