#include "internal/runner/runner.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "internal/base/addr.h"
#include "internal/base/names.h"
#include "internal/base/fd.h"
#include "internal/base/text.h"
#include "internal/doh/server.h"
#include "internal/netcfg/exec.h"
#include "internal/netcfg/fwevents.h"
#include "internal/netcfg/marktable.h"
#include "internal/netcfg/netcfg.h"
#include "internal/runner/probe.h"
#include "internal/runner/status.h"
#include "internal/wg/wg.h"

namespace ketctl::runner {
namespace {

// The forwarder's result: room for exactly one value, so putting it in never
// blocks; the eventfd lets the runner wait on it together with signals.
class ResultSlot {
 public:
  explicit ResultSlot(base::EventFd ready) : ready_(std::move(ready)) {}
  void Put(base::Status result) {
    {
      std::lock_guard lock(mu_);
      if (value_) return;
      value_ = std::move(result);
    }
    ready_.Signal();
  }
  std::optional<base::Status> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(value_, std::nullopt);
  }
  const base::EventFd& ready() const { return ready_; }

 private:
  std::mutex mu_;
  std::optional<base::Status> value_;
  base::EventFd ready_;
};

// Signal delivery: the handlers count signals into a queue of two (later ones
// are dropped) and wake the runner through an eventfd. The subscription
// stays for the rest of the process, as a service manager expects.
std::atomic<int> g_signal_fd{-1};
std::atomic<int> g_signals_queued{0};

extern "C" void OnStopSignal(int) {
  const int saved_errno = errno;
  int queued = g_signals_queued.load();
  while (queued < 2 && !g_signals_queued.compare_exchange_weak(queued, queued + 1)) {
  }
  const int fd = g_signal_fd.load();
  if (queued < 2 && fd >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  }
  errno = saved_errno;
}

// Subscribes SIGINT, SIGTERM and SIGHUP, in this order, with an empty queue,
// and ignores SIGPIPE: a reader of our output that goes away must not end
// the process without its teardown. The eventfd lives for the rest of the
// process because the handlers may still write to it.
int subscribeStopSignals(bool keep_pending) {
  static const base::EventFd* const signalled = [] {
    auto ev = base::EventFd::Create();
    return new base::EventFd(ev ? std::move(*ev) : base::EventFd());
  }();
  const int fd = signalled->fd();
  g_signal_fd.store(fd);
  // A run starts with no stop pending (only a test runs a session twice),
  // unless its supervisor subscribed before and a stop came meanwhile.
  if (!keep_pending) {
    if (signalled->ok()) signalled->Drain();
    g_signals_queued.store(0);
  }
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGHUP, &sa, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
  return fd;
}

bool stopRequested() { return g_signals_queued.load() > 0; }

// While a run brings the session up, a stop signal cuts the router command
// in progress short (see netcfg::SetInterruptFd); the teardown's commands
// are never cut short.
struct InterruptCommands {
  explicit InterruptCommands(int fd) { netcfg::SetInterruptFd(fd); }
  ~InterruptCommands() { netcfg::SetInterruptFd(-1); }
  InterruptCommands(const InterruptCommands&) = delete;
  InterruptCommands& operator=(const InterruptCommands&) = delete;
};

enum class Woken { kSignal, kForwarder, kEngine };

std::int64_t UnixNow();

// Keeps the running session's rules in force: a flush of the firewall (fw4
// flush, a firewall stop and start, `nft flush ruleset`) takes iptables-nft's
// tables, and with them the mark chain and its jumps (the guard's marking
// too). The marking is put back as soon as the change is heard; after the
// ruleset settled, and every kRulesCheckEvery besides, all the rules are
// checked and what is missing put back; the tunnel keeps running.
class RulesKeeper {
 public:
  using Clock = std::chrono::steady_clock;
  RulesKeeper(bool guard, bool ipv6) : guard_(guard), ipv6_(ipv6) {
    routing_.guard = guard;
    // Without the events (legacy iptables, which no nftables flush touches)
    // the periodic check remains, more often.
    auto events = netcfg::FirewallEvents::Open();
    if (events) events_.emplace(std::move(*events));
    every_ = events_ ? kRulesCheckEvery : kRulesCheckUnheard;
    next_check_ = Clock::now() + every_;
  }
  int fd() const { return events_ ? events_->fd() : -1; }
  Clock::time_point due() const { return next_check_; }
  // The events' descriptor was readable. A flush's burst is drained whole;
  // the marking it took is put back at once, since listed packets leave
  // unmarked meanwhile, and the full check follows once the change settled.
  void Changed(Clock::time_point now) {
    if (!events_ || !events_->Drain()) return;
    const std::vector<std::string> put_back = netcfg::RestoreMarking(guard_ || ipv6_);
    // The restore's own notices come back here and find nothing missing;
    // they are not drained now, since a second flush may be among them.
    if (!put_back.empty()) {
      ++routing_.restored;
      routing_.restored_at = UnixNow();
      routing_.last_restored = base::Join(put_back, ", ");
    }
    next_check_ = std::min(next_check_, now + kFirewallSettle);
  }
  // Checks when a check is due; true when it did.
  bool CheckIfDue(Clock::time_point now) {
    if (now < next_check_) return false;
    const netcfg::RulesCheck check = netcfg::CheckRules(guard_, ipv6_);
    routing_.in_force = check.InForce;
    routing_.checked_at = UnixNow();
    if (!check.Restored.empty()) {
      ++routing_.restored;
      routing_.restored_at = routing_.checked_at;
      routing_.last_restored = base::Join(check.Restored, ", ");
    }
    // What the check put back announces itself too: the next check, soon
    // after, finds it in place.
    next_check_ = Clock::now() + every_;
    return true;
  }
  const RoutingStatus& routing() const { return routing_; }

 private:
  bool guard_;
  bool ipv6_;
  std::optional<netcfg::FirewallEvents> events_;
  std::chrono::seconds every_{kRulesCheckEvery};
  Clock::time_point next_check_;
  RoutingStatus routing_;
};

// The probe's resends: soon at first, then less often while the resolver
// cannot be reached, so a waiting instance wakes rarely.
constexpr int kProbeFirstRetryMs = 1000;
constexpr int kProbeMaxRetryMs = 30000;
// How often the status file is rewritten: a reader never sees it older
// than this plus the time to write it, and an idle instance wakes no more
// often.
constexpr std::chrono::seconds kStatusEvery{1};

// Removes the files that say the instance serves: dns.ready first, so
// that the router's resolver is switched back before anything else goes.
void RemoveLiveFiles() {
  state::RemoveRunFile(state::ReadyPath());
  state::RemoveStatusFile();
}

void RemovePidFile() { state::RemoveRunFile(state::PidPath()); }

// The pid file of a run that is up, removed when the run ends, after the
// router's rules are gone.
class PidFile {
 public:
  PidFile() = default;
  PidFile(const PidFile&) = delete;
  PidFile& operator=(const PidFile&) = delete;
  ~PidFile() {
    if (written_) RemovePidFile();
  }
  // A pid file that cannot be written does not stop the run.
  void Write() {
    (void)state::WritePidFile(state::PidPath(), fmt::format("{}\n", ::getpid()));
    written_ = true;
  }

 private:
  bool written_ = false;
};

// All the files that name an instance as running.
void RemoveRunFiles() {
  RemoveLiveFiles();
  RemovePidFile();
}

std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Blocks until a signal is queued, the forwarder has put its result or the
// tunnel engine has stopped. Meanwhile it asks the forwarder through probe
// until an answer comes back, then writes dns.ready and closes the probe;
// and it calls publish (with whether dns.ready is written) at once, every
// kStatusEvery after, and as soon as dns.ready is written.
Woken WaitForStop(int signal_fd, const ResultSlot& slot, int engine_fd,
                  std::optional<ForwarderProbe> probe, RulesKeeper& rules,
                  const std::function<void(bool ready)>& publish,
                  const std::function<void()>& on_ready) {
  using Clock = std::chrono::steady_clock;
  using Ms = std::chrono::milliseconds;
  int retry_ms = kProbeFirstRetryMs;
  bool ready = false;
  if (probe) probe->Send();
  Clock::time_point next_probe = Clock::now() + Ms(retry_ms);
  Clock::time_point next_publish = Clock::now();
  while (true) {
    Clock::time_point now = Clock::now();
    if (now >= next_publish) {
      publish(ready);
      now = Clock::now();
      next_publish = now + kStatusEvery;
    }
    if (probe && now >= next_probe) {
      probe->Send();
      retry_ms = std::min(retry_ms * 2, kProbeMaxRetryMs);
      next_probe = now + Ms(retry_ms);
    }
    if (rules.CheckIfDue(now)) {
      next_publish = Clock::now();  // a reader learns the outcome at once
      continue;
    }
    Clock::time_point until = probe ? std::min(next_publish, next_probe) : next_publish;
    until = std::min(until, rules.due());
    const auto wait_ms = std::chrono::ceil<Ms>(until - now).count();
    pollfd fds[5] = {{signal_fd, POLLIN, 0},
                     {slot.ready().fd(), POLLIN, 0},
                     {engine_fd, POLLIN, 0},
                     {probe ? probe->fd() : -1, POLLIN, 0},
                     {rules.fd(), POLLIN, 0}};
    const int n = ::poll(fds, 5, static_cast<int>(std::max<decltype(wait_ms)>(wait_ms, 0)));
    if (n < 0) continue;  // EINTR: a handler ran; look again
    if (fds[0].revents & POLLIN) return Woken::kSignal;
    if (fds[1].revents & POLLIN) return Woken::kForwarder;
    if (fds[2].revents & POLLIN) return Woken::kEngine;
    if (fds[4].revents != 0) rules.Changed(Clock::now());
    if (probe && fds[3].revents != 0 && probe->Answered()) {
      // Best effort: without the file the service keeps the router's own
      // resolver, which is safe.
      (void)state::WritePidFile(state::ReadyPath(), fmt::format("{}\n", ::getpid()));
      probe.reset();
      ready = true;
      next_publish = Clock::now();  // a reader learns it at once
      if (on_ready) on_ready();
    }
  }
}

// The running tunnel and a watcher that reports, through an eventfd, when
// the engine stops by itself (its TUN device deleted or failing). Closes
// the tunnel on destruction, the last action of every way out.
class Tunnel {
 public:
  Tunnel(std::unique_ptr<wg::Engine> engine, base::EventFd stopped)
      : engine_(std::move(engine)), stopped_(std::move(stopped)) {
    watcher_ = std::jthread([this] {
      engine_->Wait();
      stopped_.Signal();
    });
  }
  // The watcher, declared last, is joined first: Close has ended its wait.
  // Best effort: the last step of every way out, with no one left to tell.
  ~Tunnel() { (void)engine_->Close(); }
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;
  int stopped_fd() const { return stopped_.fd(); }
  wg::Engine::Traffic traffic() const { return engine_->Stats(); }
  wg::Engine::Report last_error() const { return engine_->LastError(); }

 private:
  std::unique_ptr<wg::Engine> engine_;
  base::EventFd stopped_;
  std::jthread watcher_;
};

}  // namespace

int SubscribeStopSignals(bool keep_pending) { return subscribeStopSignals(keep_pending); }
bool StopRequested() { return stopRequested(); }

base::Result<ParsedSession> ParseSession(state::Session session) {
  auto config = wg::Config::Parse(session.WgUAPI);
  if (!config) return base::Fail(config.error());
  // A saved URL the forwarder would refuse fails in the forwarder's words,
  // before anything changes.
  auto url = doh::URL::Parse(session.DoHURL);
  if (!url) {
    const std::string_view trimmed = base::TrimSpace(session.DoHURL);
    if (trimmed.empty()) return base::Fail("doh: empty DoHURL");
    return base::Fail(fmt::format("doh: invalid URL {}", base::Quote(trimmed)));
  }
  return ParsedSession{.Saved = std::move(session), .WireGuard = std::move(*config), .DoHURL = std::move(*url)};
}

base::Result<std::vector<std::string>> ResolverAddrs(const ParsedSession& session) {
  std::vector<std::string> addrs;
  if (!session.Saved.DoHHostIPs) return addrs;
  const std::vector<std::string>& saved = *session.Saved.DoHHostIPs;
  for (const std::string& ip : saved) {
    const std::string_view trimmed = base::TrimSpace(ip);
    if (netcfg::IsAcceptedIP(trimmed)) addrs.emplace_back(trimmed);
  }
  // A URL naming an address needs no others.
  if (addrs.empty() && !saved.empty() && !session.DoHURL.endpoint().ip_literal) {
    return base::Fail(doh::NoUsableResolverAddress(saved.front()));
  }
  return addrs;
}

namespace {

struct ListsApplied {
  base::Status applied;
  bool guard_failed = false;  // applied holds the guard's own failure
  bool route_ipv6 = false;    // the tunnel carries the listed IPv6 networks
};

// The session's lists on the router: with guard, the guard first (the
// marking, the rules and the policy table's refusing route), so that
// nothing listed leaves in clear while the sets are refilled; then the
// sets, the exemptions and the rules, IPv4 and IPv6.
ListsApplied applyLists(const ParsedSession& session, bool guard, std::string_view gateway,
                        std::string_view device, netcfg::SkippedRoutes& skipped) {
  const state::Session& s = session.Saved;
  static const std::vector<std::string> kNone;
  static const base::PackedTexts kNoRoutes;
  const base::PackedTexts& routes = s.Routes ? *s.Routes : kNoRoutes;  // value_or would copy the list
  const std::vector<std::string>& doh_ips = s.DoHHostIPs ? *s.DoHHostIPs : kNone;
  ListsApplied out;
  if (guard) {
    if (auto guarded = netcfg::InstallGuard(); !guarded) {
      out.applied = std::move(guarded);
      out.guard_failed = true;
      return out;
    }
  }
  // Never marked: a peer endpoint inside a listed network (the tunnel's own
  // packets would be marked into the tunnel), and a resolver the URL names
  // by its address (the forwarder reaches it there, by the WAN).
  std::vector<std::string> exempt = netcfg::EndpointsInRoutes(session.WireGuard.EndpointIPv4s(), routes);
  std::vector<std::string> exempt6 = session.WireGuard.EndpointIPv6s();
  if (const doh::Endpoint& ep = session.DoHURL.endpoint(); ep.ip_literal) {
    (base::ParseIPv6(ep.host) ? exempt6 : exempt).push_back(ep.host);
  }
  out.applied = guard ? netcfg::ApplyGuarded(routes, doh_ips, gateway, device, exempt, skipped)
                      : netcfg::Apply(routes, doh_ips, gateway, device, exempt, skipped);
  // IPv6 networks have a set and rules of their own: through the tunnel
  // when it has an IPv6 address, else refused by the guard.
  const std::vector<std::string> routes6 = netcfg::IPv6Routes(routes);
  out.route_ipv6 = !routes6.empty() && netcfg::HasIPv6Address(s.Address);
  if (out.applied && (!routes6.empty() || guard)) netcfg::ApplyIPv6(routes6, out.route_ipv6, exempt6);
  return out;
}

}  // namespace

base::Status GuardSavedLists(const ParsedSession& session) {
  if (auto fits = netcfg::CheckRouteCount(session.Saved.Routes ? *session.Saved.Routes : base::PackedTexts());
      !fits) {
    return base::Fail(base::Wrap("netcfg apply", fits.error()));
  }
  netcfg::SkippedRoutes skipped;  // the run that follows names them
  // No host routes: the WAN may not be up yet, and the run routes the
  // resolver by the WAN it finds.
  return applyLists(session, /*guard=*/true, "", "", skipped).applied;
}

base::Status RunSession(state::Session session, const RunOptions& options) {
  auto parsed = ParseSession(std::move(session));
  if (!parsed) return base::Fail(parsed.error());
  return RunSession(*parsed, options);
}

base::Status RunSession(const ParsedSession& session, const RunOptions& options) {
  const state::Session& s = session.Saved;
  const std::int64_t started_at = UnixNow();

  // A libcrypto without one of the tunnel's algorithms must stop us here,
  // before the first change to the router, not at the first handshake.
  if (auto ok = wg::SelfTest(); !ok) return ok;

  // The wake-ups of the wait for a stop, made before the router changes.
  auto tunnel_stopped = base::EventFd::Create();
  if (!tunnel_stopped) return base::Fail(tunnel_stopped.error());
  auto forwarder_done = base::EventFd::Create();
  if (!forwarder_done) return base::Fail(forwarder_done.error());

  // The forwarder's port is taken before the first change to the router:
  // a local process that holds it fails the start here, with nothing to undo.
  // Its counters outlive its thread.
  doh::ForwarderStats forwarder_stats;
  auto forwarder = doh::NewServer(std::string(doh::kDefaultListenAddr), session.DoHURL);
  forwarder.Stats = &forwarder_stats;
  // The resolver is reached at the addresses routed to the WAN, never
  // through a lookup that may come back to us.
  auto resolver_addrs = ResolverAddrs(session);
  if (!resolver_addrs) return base::Fail(resolver_addrs.error());
  forwarder.HTTP.addrs = std::move(*resolver_addrs);
  auto listening = forwarder.Listen();
  if (!listening) return base::Fail(listening.error());
  // A previous instance that was killed may have left its files.
  RemoveRunFiles();

  // From the first change to the router on, a stop signal leads to the
  // ordered teardown at whatever step it arrives.
  const int signal_fd = subscribeStopSignals(options.KeepPendingStop);
  const InterruptCommands interrupt(signal_fd);
  if (stopRequested()) return {};

  static const std::vector<std::string> kNone;
  static const base::PackedTexts kNoRoutes;
  const base::PackedTexts& routes = s.Routes ? *s.Routes : kNoRoutes;  // value_or would copy the list
  const std::vector<std::string>& doh_ips = s.DoHHostIPs ? *s.DoHHostIPs : kNone;

  // A list the router cannot hold is refused before anything changes there.
  if (auto fits = netcfg::CheckRouteCount(routes); !fits) {
    return base::Fail(base::Wrap("netcfg apply", fits.error()));
  }

  // What the run installs goes in the reverse order of these declarations,
  // on every way out: the router's rules first, then the pid file, and the
  // tunnel last.
  std::optional<Tunnel> tunnel;
  PidFile pid_file;
  netcfg::TeardownGuard rules({.Gateway = s.WANGateway, .Dev = s.WANDev, .IPs = doh_ips},
                              options.Guard ? netcfg::Sets::kKeep : netcfg::Sets::kRemove);

  // The guard (the marking, the rules and the policy table's refusing
  // route) stands before the sets are refilled, so that nothing listed
  // leaves in clear while the session comes up; it stays when the run ends.
  netcfg::SkippedRoutes skipped;
  const ListsApplied lists =
      applyLists(session, options.Guard, s.WANGateway, s.WANDev, skipped);
  if (lists.guard_failed) {
    if (stopRequested()) return {};
    return base::Fail(lists.applied.error());
  }
  const base::Status& applied = lists.applied;
  const bool route_ipv6 = lists.route_ipv6;
  forwarder.FilterAAAA = options.FilterAAAA.value_or(options.Guard && !route_ipv6);
  // The first few entries the set cannot hold by name, the rest counted, on
  // standard error (standard output carries the engine's log); route
  // entries are not secret, but a list of junk must not flood the log.
  for (const netcfg::SkippedRoutes::Entry& route : skipped.Named) {
    fmt::print(stderr, "route {}{} skipped: not an IPv4 network\n", base::Quote(route.Text),
               route.Cut ? "..." : "");
  }
  if (skipped.Count > skipped.Named.size()) {
    fmt::print(stderr, "{} more route entries skipped: not IPv4 networks\n",
               skipped.Count - skipped.Named.size());
  }
  if (stopRequested()) return {};
  // The sets and whatever else Apply made before it failed go with the guard.
  if (!applied) return base::Fail(base::Wrap("netcfg apply", applied.error()));
  // Beside the guard, the marking is also held where no flush of the
  // ruleset reaches it, for as long as this process runs (a supervisor in
  // the same process shares it); let go before the teardown, since it holds
  // the sets in use. Best effort: without it a flush is put back by the
  // rules' keeper, only later.
  std::shared_ptr<netcfg::MarkTable> mark_table;
  if (options.Guard) {
    if (auto held = netcfg::MarkTable::Hold()) mark_table = std::move(*held);
  }

  auto started = wg::Start(s.MTU, session.WireGuard);
  if (!started) {
    if (stopRequested()) return {};
    return base::Fail(started.error());
  }
  tunnel.emplace(std::move(*started), std::move(*tunnel_stopped));

  if (auto configured = netcfg::ConfigureTUN(s.Address); !configured) {
    return base::Fail(base::Wrap("configure tun", configured.error()));
  }

  const auto routed = stopRequested() ? base::Status{} : netcfg::ApplyPostUp();
  if (stopRequested()) return {};
  if (!routed) return base::Fail(base::Wrap("policy route", routed.error()));
  // Best effort: IPv4 is what the session stands on; a missing IPv6 route
  // shows in the rules' check (status.json's routing), and the guard
  // refuses what it would have carried.
  if (route_ipv6) (void)netcfg::ApplyPostUpIPv6();

  pid_file.Write();
  // From here on every way out tells the supervisor first (declared after
  // the rules, so it runs before their teardown).
  bool stopping_told = false;
  struct Stopping {
    const std::function<void()>& hook;
    const bool& told;
    ~Stopping() {
      if (hook && !told) hook();
    }
  } stopping{options.OnStopping, stopping_told};
  if (options.OnUp) options.OnUp();

  ResultSlot result(std::move(*forwarder_done));
  // Stopped and joined on every way out, before the rules go and the tunnel
  // closes (declared after them) and before the forwarder and the slot it
  // uses go.
  std::jthread forwarder_thread([&forwarder, &result, &listening](std::stop_token token) {
    result.Put(forwarder.Run(std::move(token), std::move(*listening)));
  });

  // Best effort: a status that cannot be written is left out, and the run
  // goes on. The run directory is RAM on a router, so nothing wears flash.
  const std::string status_path = state::StatusPath();
  RulesKeeper keeper(options.Guard, route_ipv6);
  ForwarderErrorLog error_log;
  const auto publish = [&](bool ready) {
    LiveStatus live;
    live.pid = ::getpid();
    live.written_at = UnixNow();
    live.started_at = started_at;
    live.saved_session = options.SavedSession;
    live.tunnel = tunnel->traffic();
    live.dns_url = forwarder.DoHURL.text();
    live.dns = forwarder_stats.Read();
    if (const std::string line = error_log.Next(live.dns); !line.empty()) fmt::print(stderr, "{}\n", line);
    live.dns_ready = ready;
    live.engine_error = tunnel->last_error();
    live.routing = keeper.routing();
    (void)state::WriteStatusFile(status_path, StatusJSON(live));
  };
  auto probe = ForwarderProbe::Open(doh::kDefaultListenAddr, session.DoHURL.host());
  const Woken woken = WaitForStop(signal_fd, result, tunnel->stopped_fd(),
                                  probe ? std::optional(std::move(*probe)) : std::nullopt, keeper,
                                  publish, options.OnDNSReady);
  // Stopping: the router's resolver must not be pointed at us any more, and
  // nothing may read as up.
  RemoveLiveFiles();
  if (options.OnStopping) {
    options.OnStopping();
    stopping_told = true;
  }
  if (woken == Woken::kForwarder) {
    base::Status forwarder_result = *result.Take();
    if (!forwarder_result && !forwarder_result.error().same(base::Canceled())) {
      return forwarder_result;
    }
  } else {
    forwarder_thread.request_stop();
    result.ready().Wait();
    (void)result.Take();  // asked to stop: the result is its cancellation
  }
  // A tunnel that died under us is an error, so that a service manager
  // starts the session again.
  if (woken == Woken::kEngine) {
    return base::Fail(fmt::format("tunnel stopped: {} is gone", base::kTunName));
  }
  return {};
}

}  // namespace ketctl::runner
