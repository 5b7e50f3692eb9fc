#include "internal/service/service.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "internal/base/fd.h"
#include "internal/base/text.h"
#include "internal/netcfg/exec.h"
#include "internal/netcfg/fwevents.h"
#include "internal/netcfg/marktable.h"
#include "internal/netcfg/netcfg.h"
#include "internal/service/dir_file.h"
#include "internal/runner/runner.h"
#include "internal/service/dns_switch.h"
#include "internal/service/flash.h"
#include "internal/service/retry.h"
#include "internal/service/stop.h"
#include "internal/service/uci.h"
#include "internal/service/wan.h"
#include "internal/state/lock.h"
#include "internal/state/state.h"

namespace ketctl::service {
namespace {

std::string envOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

DnsEnv dnsEnv(const Env& env) {
  DnsEnv d;
  d.run_dir = env.run_dir;
  d.dnsmasq_init = env.dnsmasq_init;
  d.dnsmasq_root = env.dnsmasq_root;
  d.log = Log;
  return d;
}

FlashEnv flashEnv(const Env& env) {
  FlashEnv f;
  f.run_dir = env.run_dir;
  f.flash_dir = env.flash_dir;
  f.log = Log;
  return f;
}

std::string wanPath(const Env& env) { return env.run_dir + "/wan.state"; }

// The first field of state::ProcessStamp: field 22 of /proc/pid/stat.
std::string startTime(pid_t pid) {
  const auto stamp = state::ProcessStamp(pid);
  if (!stamp) return "";
  const auto f = base::Fields(*stamp);
  return f.empty() ? "" : std::string(f.front());
}

struct Config {
  bool enabled = false;
  std::string server;
  std::string username;
  std::string wan_interface = "wan";
  // Listed traffic through the tunnel or nowhere while the service runs,
  // restarts included (netcfg::InstallGuard); on unless option guard is 0.
  bool guard = true;
};

Config readConfig(const Uci& uci) {
  Config c;
  c.enabled = uci.Get("ketctl.main.enabled").value_or("") == "1";
  c.server = uci.Get("ketctl.main.server").value_or("");
  c.username = uci.Get("ketctl.main.username").value_or("");
  const std::string wan = uci.Get("ketctl.main.wan_interface").value_or("");
  if (!wan.empty()) c.wan_interface = wan;
  c.guard = uci.Get("ketctl.main.guard").value_or("1") != "0";
  return c;
}

std::optional<WanState> interfaceNow(const Env& env, const std::string& iface) {
  const netcfg::Completed done = netcfg::Execute(
      {env.ubus, "-S", "call", "network.interface." + iface, "status"}, netcfg::Capture::kStdout);
  if (!done.status) return std::nullopt;
  return ParseInterfaceStatus(done.out);
}

// Stop signals: while a login runs they end the process at once (nothing
// has changed yet that needs undoing; a login may wait 60 s on a silent
// provider, longer than procd waits); everywhere else they are counted and
// wake the waits.
void stopSignalsKill() {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
}

// Waits for a stop signal at most wait; true when one came.
// With events (the guard is on), a firewall change meanwhile is followed,
// once it settled, by a check of the guard that puts back what a flush
// took: between two runs nothing else holds listed traffic off the WAN.
bool waitForStop(int signal_fd, std::chrono::milliseconds wait,
                 netcfg::FirewallEvents* events = nullptr) {
  using C = std::chrono::steady_clock;
  const C::time_point end = C::now() + wait;
  // A check is due at check_at while checking; a plain time point and a flag
  // rather than an optional, which GCC's optimiser takes for unset.
  bool checking = false;
  C::time_point check_at = end;
  while (!runner::StopRequested()) {
    const C::time_point now = C::now();
    // At the end of the wait a pending check runs at once: the next run
    // puts the guard in place anyway.
    if (checking && (now >= check_at || now >= end)) {
      checking = false;
      const netcfg::RulesCheck check = netcfg::CheckGuard();
      if (!check.InForce) Log(LOG_ERR, "guard: cannot be put back");
      if (!check.Restored.empty()) {
        Log(LOG_NOTICE, "guard put back after a firewall change: " + base::Join(check.Restored, ", "));
      }
      continue;
    }
    if (now >= end) return false;
    const C::time_point until = checking ? std::min(end, check_at) : end;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    pollfd p[2] = {{signal_fd, POLLIN, 0}, {events ? events->fd() : -1, POLLIN, 0}};
    // At most a day a poll: poll's timeout is an int.
    const auto slice = std::clamp<decltype(left)>(left, 0, 24 * 3600 * 1000);
    (void)::poll(p, 2, static_cast<int>(slice));  // EINTR and wake-ups: look again
    if (events && p[1].revents != 0 && events->Drain()) {
      // The marking a flush took comes back at once, the rest once the
      // change settled; the restore's own notices come back here and find
      // nothing missing.
      if (const auto put_back = netcfg::RestoreMarking(/*ipv6=*/true); !put_back.empty()) {
        Log(LOG_NOTICE, "guard put back after a firewall change: " + base::Join(put_back, ", "));
      }
      if (!checking) {
        checking = true;
        check_at = C::now() + runner::kFirewallSettle;
      }
    }
  }
  return true;
}

// The guard as the configuration wants it: installed, with the marking
// also held in the process's own nftables tables (netcfg::MarkTable), which
// no flush of the ruleset takes; or removed with the sets a guarded run
// left (the tables first: they hold the sets in use).
void applyGuardSetting(const Config& config, std::shared_ptr<netcfg::MarkTable>& marks) {
  if (!config.guard) {
    marks.reset();
    netcfg::RemoveGuard();
    return;
  }
  if (auto ok = netcfg::InstallGuard(); !ok) Log(LOG_ERR, ok.error().message());
  if (marks) return;
  if (auto held = netcfg::MarkTable::Hold()) {
    marks = std::move(*held);
  } else {
    Log(LOG_ERR, "guard: " + held.error().message());
  }
}

// service.lock, taken exclusively by stop and waited for by run.
base::Result<base::UniqueFd> lockService(const Env& env, int how) {
  return LockRunFile(env.run_dir + "/service.lock", how);
}

// What an instance that ended without its teardown (killed) left: its
// rules, routes and sets, and the files that say it runs. The session
// stays (the next attempt may start from it).
void teardownLeftovers(netcfg::Sets sets) {
  const auto session = state::LoadSession();
  netcfg::HostRoutes hosts;
  if (session) {
    hosts = {.Gateway = session->WANGateway,
             .Dev = session->WANDev,
             .IPs = session->DoHHostIPs.value_or(std::vector<std::string>{})};
  }
  netcfg::Teardown(hosts, sets);
  ::unlink(state::ReadyPath().c_str());
  state::RemoveStatusFile();
  ::unlink(state::PidPath().c_str());
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Inside a run a stop signal cuts every router command short (the
// runner's bring-up must not wait on a hanging one). The service's own
// commands at the run's moments must run to their end all the same: a
// dnsmasq restart cut short while the switch is taken back would leave
// dnsmasq forwarding to a forwarder that is going away.
class Uninterrupted {
 public:
  explicit Uninterrupted(int signal_fd) : signal_fd_(signal_fd) { netcfg::SetInterruptFd(-1); }
  ~Uninterrupted() { netcfg::SetInterruptFd(signal_fd_); }
  Uninterrupted(const Uninterrupted&) = delete;
  Uninterrupted& operator=(const Uninterrupted&) = delete;

 private:
  int signal_fd_;
};

// One run of a session, with the service's part at each of its moments.
class SessionRun {
 public:
  SessionRun(const Env& env, const Config& config, bool saved, int signal_fd)
      : env_(env), config_(config), saved_(saved), signal_fd_(signal_fd) {}

  base::Status Run(const runner::ParsedSession& session) {
    runner::RunOptions o;
    o.SavedSession = saved_;
    o.Guard = config_.guard;
    o.KeepPendingStop = true;
    o.OnUp = [&] {
      const Uninterrupted keep(signal_fd_);
      up(session.Saved);
    };
    o.OnDNSReady = [&] {
      const Uninterrupted keep(signal_fd_);
      dnsReady();
    };
    o.OnStopping = [&] {
      const Uninterrupted keep(signal_fd_);
      stopping();
    };
    return runner::RunSession(session, o);
  }
  bool was_up() const { return up_; }

 private:
  void up(const state::Session& s) {
    up_ = true;
    Log(LOG_NOTICE, fmt::format("tunnel is up ({}, pid {})", saved_ ? "daemon" : "connect", ::getpid()));
    // Only a session whose tunnel came up goes to flash, and this process
    // writes it: no stop can race it, a stop waits for this process to end.
    (void)SaveToFlash(flashEnv(env_));
    WanRecord record;
    record.owner = ::getpid();
    record.owner_start = startTime(::getpid());
    record.wan = TunnelWan(interfaceNow(env_, config_.wan_interface), s.WANGateway, s.WANDev);
    (void)state::WriteStatusFile(wanPath(env_), FormatWanRecord(record));  // without it, the next WAN event restarts: safe
  }

  void dnsReady() {
    if (!DnsWanted(env_)) return;
    const DnsEnv d = dnsEnv(env_);
    auto dhcp = Uci(env_.uci).Show("dhcp");
    const std::vector<std::string> dirs = dhcp ? ConfDirs(d, *dhcp) : std::vector<std::string>{};
    if (Switch(d, dirs, ::getpid()) == SwitchResult::kNoInstance) {
      Log(LOG_NOTICE, fmt::format("no dnsmasq instance to point at {}", kForwarder));
    }
  }

  void stopping() {
    ::unlink(wanPath(env_).c_str());
    if (auto ok = Release(dnsEnv(env_)); !ok) Log(LOG_ERR, "dns switch: " + ok.error().message());
  }

  const Env& env_;
  const Config& config_;
  const bool saved_;
  const int signal_fd_;
  bool up_ = false;
};

LoginOutcome outcomeOf(const base::Error& err) {
  switch (runner::ClassifyLoginError(err)) {
    case runner::LoginFailure::kUnreachable: return LoginOutcome::kUnreachable;
    case runner::LoginFailure::kRefused: return LoginOutcome::kRefused;
    case runner::LoginFailure::kOther: return LoginOutcome::kFailed;
  }
  return LoginOutcome::kFailed;
}

}  // namespace

Env Env::FromEnvironment() {
  Env e;
  e.run_dir = state::runDir();
  e.flash_dir = envOr("KETCTL_STATE_DIR", e.flash_dir);
  e.rc_d = envOr("KETCTL_RC_D", e.rc_d);
  e.uci = envOr("KETCTL_UCI", e.uci);
  e.ubus = envOr("KETCTL_UBUS", e.ubus);
  e.dnsmasq_init = envOr("KETCTL_DNSMASQ_INIT", e.dnsmasq_init);
  e.dnsmasq_root = envOr("KETCTL_DNSMASQ_ROOT", "");
  return e;
}

void Log(int priority, const std::string& line) {
  static const bool to_stderr = [] {
    const char* v = std::getenv("KETCTL_LOG_STDERR");
    return v != nullptr && std::string_view(v) == "1";
  }();
  if (to_stderr) {
    fmt::print(stderr, "ketctl: {}\n", line);
    return;
  }
  static const bool opened = [] {
    ::openlog("ketctl", LOG_PID, LOG_DAEMON);
    return true;
  }();
  (void)opened;
  ::syslog(LOG_DAEMON | priority, "%s", line.c_str());
}

bool DnsWanted(const Env& env) {
  bool linked = false;
  if (DIR* d = ::opendir(env.rc_d.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string_view n(e->d_name);
      if (n.size() == 9 && n[0] == 'S' && n[1] >= '0' && n[1] <= '9' && n[2] >= '0' && n[2] <= '9' &&
          n.substr(3) == "ketctl") {
        linked = true;
      }
    }
    ::closedir(d);
  }
  if (!linked) return false;
  const Uci uci(env.uci);
  return uci.Get("ketctl.main.enabled").value_or("") == "1" && uci.Get("ketctl.main.dns").value_or("") == "1";
}

std::optional<runner::ParsedSession> SavedSessionForGuard(const Env& env) {
  for (const std::string& path : {env.run_dir + "/session.json", env.flash_dir + "/session.json"}) {
    if (!exists(path)) continue;
    auto saved = state::LoadSessionFrom(path);
    auto parsed = saved ? runner::ParseSession(std::move(*saved))
                        : base::Result<runner::ParsedSession>(base::Fail(saved.error()));
    if (parsed) return std::move(*parsed);
    Log(LOG_ERR, "guard: saved session " + path + ": " + parsed.error().message());
  }
  return std::nullopt;
}

void GuardSavedSession(const Env& env) {
  const std::optional<runner::ParsedSession> saved = SavedSessionForGuard(env);
  if (!saved) {
    if (auto ok = netcfg::InstallGuard(); !ok) Log(LOG_ERR, ok.error().message());
    return;
  }
  if (auto ok = runner::GuardSavedLists(*saved); !ok) Log(LOG_ERR, "guard: " + ok.error().message());
}

int Run(const Env& env) {
  stopSignalsKill();
  if (auto ok = state::PrepareRunDir(); !ok) {
    Log(LOG_ERR, ok.error().message());
    return 1;
  }
  // A stop still under way (procd respawned the instance it ended) ends
  // first; procd then ends this one.
  if (auto held = lockService(env, LOCK_SH); !held) {
    Log(LOG_ERR, held.error().message());
    return 1;
  }
  const int signal_fd = runner::SubscribeStopSignals(/*keep_pending=*/true);
  const Uci uci(env.uci);
  const DnsEnv dns = dnsEnv(env);

  Config config = readConfig(uci);
  if (!config.enabled) {
    Log(LOG_NOTICE, "disabled in /etc/config/ketctl (option enabled)");
    (void)waitForStop(signal_fd, std::chrono::hours(24 * 365 * 100));  // until stopped: procd would respawn an exit
    return 0;
  }

  Backoff backoff;
  std::optional<state::InstanceLock> lock;
  while (!lock) {
    auto taken = state::InstanceLock::Acquire();
    if (taken) {
      lock.emplace(std::move(*taken));
      break;
    }
    Log(LOG_ERR, taken.error().message());
    if (waitForStop(signal_fd, backoff.Next(false, false))) return 0;
  }

  // The lock is ours: whatever names an instance in the run directory was
  // left by one that was killed.
  if (auto ok = Release(dns); !ok) Log(LOG_ERR, "dns switch: " + ok.error().message());
  ::unlink(wanPath(env).c_str());
  // Before anything else may take time (a login on a silent provider): a
  // crashed instance's guard and sets are kept, a missing guard comes back.
  std::shared_ptr<netcfg::MarkTable> marks;
  applyGuardSetting(config, marks);
  if (exists(state::PidPath()) || exists(state::StatusPath()) || exists(state::ReadyPath())) {
    teardownLeftovers(config.guard ? netcfg::Sets::kKeep : netcfg::Sets::kRemove);
  }
  // After a reboot the router holds nothing of the guard's lists: they come
  // from the saved session before the login, which may wait on a silent
  // provider or a WAN that is not up.
  if (config.guard) GuardSavedSession(env);
  std::optional<netcfg::FirewallEvents> events;
  if (auto opened = netcfg::FirewallEvents::Open()) events.emplace(std::move(*opened));
  (void)Migrate(env);
  RestoreFromFlash(flashEnv(env));

  backoff = Backoff();
  while (!runner::StopRequested()) {
    // The router's own lookups (the provider, the resolver) never go
    // through a forwarder that is not running.
    if (auto ok = Release(dns); !ok) Log(LOG_ERR, "dns switch: " + ok.error().message());
    config = readConfig(uci);
    applyGuardSetting(config, marks);
    LoginOutcome outcome = LoginOutcome::kNotConfigured;
    bool was_up = false;
    std::optional<std::string> password;
    if (!config.server.empty() && !config.username.empty()) password = uci.Get("ketctl_auth.main.password");
    if (password && !password->empty()) {
      stopSignalsKill();
      auto session = runner::Login(config.server, config.username, *password);
      base::Wipe(*password);
      (void)runner::SubscribeStopSignals(/*keep_pending=*/true);
      if (session) {
        outcome = LoginOutcome::kUp;
        if (auto saved = state::SaveSession(session->Saved); !saved) {
          Log(LOG_ERR, "save session: " + saved.error().message());
        }
        SessionRun run(env, config, /*saved=*/false, signal_fd);
        const base::Status ran = run.Run(*session);
        was_up = run.was_up();
        if (!ran) Log(LOG_ERR, ran.error().message());
      } else {
        outcome = outcomeOf(session.error());
        if (outcome == LoginOutcome::kRefused) {
          Log(LOG_ERR, fmt::format("login refused: {}", session.error().message()));
        } else {
          Log(LOG_ERR, fmt::format("connect failed: {}", session.error().message()));
        }
      }
    } else if (password) {
      base::Wipe(*password);
    }
    const bool have_saved = exists(state::sessionPath());
    if (!runner::StopRequested() && FallBackToSaved(outcome, have_saved)) {
      Log(LOG_NOTICE, "starting from the saved session");
      auto saved = state::LoadSession();
      auto parsed = saved ? runner::ParseSession(std::move(*saved)) : base::Result<runner::ParsedSession>(base::Fail(saved.error()));
      if (parsed) {
        SessionRun run(env, config, /*saved=*/true, signal_fd);
        const base::Status ran = run.Run(*parsed);
        was_up = was_up || run.was_up();
        if (!ran) Log(LOG_ERR, ran.error().message());
      } else {
        Log(LOG_ERR, "saved session: " + parsed.error().message());
      }
    } else if (outcome == LoginOutcome::kNotConfigured) {
      Log(LOG_ERR, "not configured: server, username (/etc/config/ketctl) and password (/etc/config/ketctl_auth) are needed");
    }
    if (runner::StopRequested()) break;
    const auto wait = backoff.Next(was_up, outcome == LoginOutcome::kRefused);
    Log(LOG_NOTICE, fmt::format("trying again in {} s", wait.count()));
    if (waitForStop(signal_fd, wait, config.guard && events ? &*events : nullptr)) break;
  }
  if (auto ok = Release(dns); !ok) Log(LOG_ERR, "dns switch: " + ok.error().message());
  ::unlink(wanPath(env).c_str());
  return 0;
}

int Stop(const Env& env) {
  auto held = lockService(env, LOCK_EX);
  if (!held) {
    Log(LOG_ERR, held.error().message());
    return 1;
  }
  StopEnv s;
  s.log = Log;
  (void)StopInstance(s);
  // The instance's own teardown ran unless it was killed; a second one is
  // harmless, and nothing to undo costs nothing.
  // A guarded service keeps the guard and its sets for the start that
  // follows a restart; guard-off (the init script's stop and disable)
  // removes them.
  if (exists(state::PidPath()) || exists(state::sessionPath()) || exists(state::StatusPath())) {
    teardownLeftovers(readConfig(Uci(env.uci)).guard ? netcfg::Sets::kKeep : netcfg::Sets::kRemove);
  }
  int rc = 0;
  if (auto ok = Release(dnsEnv(env)); !ok) {
    Log(LOG_ERR, "dns switch: " + ok.error().message());
    rc = 1;
  }
  // The session stays on flash for the next start; the run directory's
  // copy is only for a running instance.
  state::ClearSession();
  ::unlink(wanPath(env).c_str());
  return rc;
}

int GuardOff(const Env&) {
  netcfg::RemoveGuard();
  return 0;
}

int GuardOn(const Env& env) {
  if (!readConfig(Uci(env.uci)).guard) return 0;
  // A running instance keeps its own lists; nothing may refill them with
  // an older list from flash.
  auto lock = state::InstanceLock::Acquire();
  if (!lock) return 0;
  GuardSavedSession(env);
  return 0;
}

int DnsOff(const Env& env) {
  if (auto ok = Release(dnsEnv(env)); !ok) {
    Log(LOG_ERR, "dns switch: " + ok.error().message());
    return 1;
  }
  return 0;
}

int WanChangedCommand(const Env& env, const std::string& iface) {
  const std::optional<WanState> now = interfaceNow(env, iface);
  std::optional<WanState> running;
  if (auto text = state::ReadRunFile(wanPath(env))) {
    if (auto record = ParseWanRecord(*text);
        record && !record->owner_start.empty() && startTime(record->owner) == record->owner_start) {
      running = record->wan;
    }
  }
  return WanChanged(now, running) ? 0 : 1;
}

int Migrate(const Env& env) {
  const Uci uci(env.uci);
  auto dhcp = uci.Show("dhcp");
  if (!dhcp) return 1;
  bool changed = false;
  bool failed = false;
  const auto change = [&](const std::vector<std::string>& args) {
    if (auto ok = uci.Change(args); !ok) {
      Log(LOG_ERR, "migrate: " + ok.error().message());
      failed = true;
    }
  };
  for (const UciSection& s : *dhcp) {
    bool has = false;
    for (const auto& [name, values] : s.options) has = has || base::HasPrefix(name, "ketctl_");
    if (!has) continue;
    changed = true;
    const std::string key = "dhcp." + s.name;
    std::vector<std::string> servers;
    if (s.First("ketctl_switched") == "1") {
      if (const auto* v = s.Values("ketctl_server")) servers = *v;
      const std::string noresolv = s.First("ketctl_noresolv");
      if (!noresolv.empty()) {
        change({"set", key + ".noresolv=" + noresolv});
      } else if (s.Values("noresolv") != nullptr) {
        change({"delete", key + ".noresolv"});
      }
    } else if (const auto* v = s.Values("server")) {
      servers = *v;
    }
    if (s.Values("server") != nullptr) change({"delete", key + ".server"});
    std::vector<std::string> seen;
    for (const std::string& srv : servers) {
      if (srv == kForwarder) continue;
      bool dup = false;
      for (const std::string& x : seen) dup = dup || x == srv;
      if (dup) continue;
      seen.push_back(srv);
      change({"add_list", key + ".server=" + srv});
    }
    for (const auto& [name, values] : s.options) {
      if (base::HasPrefix(name, "ketctl_")) change({"delete", key + "." + name});
    }
  }
  if (!changed) return 0;
  change({"commit", "dhcp"});
  if (::access(env.dnsmasq_init.c_str(), X_OK) == 0) {
    (void)netcfg::Execute({env.dnsmasq_init, "restart"}, netcfg::Capture::kNone);  // best effort
  }
  if (!failed) Log(LOG_NOTICE, "dnsmasq settings of an earlier ketctl put back in /etc/config/dhcp");
  return failed ? 1 : 0;
}

}  // namespace ketctl::service
