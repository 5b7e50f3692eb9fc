#include "internal/netcfg/netcfg.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "internal/base/addr.h"
#include "internal/base/names.h"
#include "internal/base/text.h"
#include "internal/netcfg/exec.h"

namespace ketctl::netcfg {
namespace {

std::string S(std::string_view v) { return std::string(v); }

std::string TableText() { return std::to_string(kTable); }

}  // namespace

bool IsAcceptedIP(std::string_view text) { return base::ParseIPv4(text).has_value(); }

const base::Error& ErrNoDefaultRoute() {
  static const base::Error none("no default route");
  return none;
}

base::Result<WANRoute> DefaultRoute() {
  Completed c = Execute({"ip", "-4", "route", "show", "default"}, Capture::kBoth);
  if (!c.status) return base::Fail(c.status.error());
  const std::string_view out = base::TrimSpace(c.out);
  WANRoute r;
  const std::vector<std::string_view> f = base::Fields(out);
  for (size_t i = 0; i + 1 < f.size(); ++i) {
    if (f[i] == "via") r.Gateway = S(f[i + 1]);
    if (f[i] == "dev") r.Dev = S(f[i + 1]);
  }
  if (r.Dev.empty()) {
    return base::Fail(base::WrapMessage("no default route: " + base::Quote(out), ErrNoDefaultRoute()));
  }
  return r;
}

namespace {

std::optional<std::uint32_t> ParseIPv4(std::string_view text) {
  const auto b = base::ParseIPv4(text);
  if (!b) return std::nullopt;
  return std::uint32_t{(*b)[0]} << 24 | std::uint32_t{(*b)[1]} << 16 | std::uint32_t{(*b)[2]} << 8 |
         std::uint32_t{(*b)[3]};
}

// Whether ip lies in a destination network in one of the forms the set
// takes: an address, address/prefix or first-last.
bool InNetwork(std::uint32_t ip, std::string_view net) {
  if (const auto dash = net.find('-'); dash != std::string_view::npos) {
    const auto lo = ParseIPv4(base::TrimSpace(net.substr(0, dash)));
    const auto hi = ParseIPv4(base::TrimSpace(net.substr(dash + 1)));
    return lo && hi && *lo <= ip && ip <= *hi;
  }
  int prefix = 32;
  if (const auto slash = net.find('/'); slash != std::string_view::npos) {
    const std::string_view p = net.substr(slash + 1);
    if (p.empty() || p.size() > 2 || !std::all_of(p.begin(), p.end(), [](char c) {
          return c >= '0' && c <= '9';
        })) {
      return false;
    }
    prefix = std::stoi(std::string(p));
    if (prefix > 32) return false;
    net = net.substr(0, slash);
  }
  const auto base = ParseIPv4(net);
  if (!base) return false;
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (ip & mask) == (*base & mask);
}

}  // namespace

std::vector<std::string> EndpointsInRoutes(const std::vector<std::string>& endpoints,
                                           const std::vector<std::string>& routes) {
  std::vector<std::string> out;
  for (const std::string& host : endpoints) {
    const auto ip = ParseIPv4(host);
    if (!ip) continue;  // IPv6: not in an inet set
    const bool inside = std::any_of(routes.begin(), routes.end(), [&](const std::string& r) {
      const std::string_view net = base::TrimSpace(r);
      return !net.empty() && InNetwork(*ip, net);
    });
    if (inside && std::find(out.begin(), out.end(), host) == out.end()) out.push_back(host);
  }
  return out;
}

RouteForm CheckRoute(std::string_view entry) {
  if (const auto dash = entry.find('-'); dash != std::string_view::npos) {
    const auto lo = ParseIPv4(entry.substr(0, dash));
    const auto hi = ParseIPv4(entry.substr(dash + 1));
    if (!lo || !hi || *lo > *hi) return RouteForm::kInvalid;
    return *lo == 0 && *hi == ~std::uint32_t{0} ? RouteForm::kEverything : RouteForm::kNetwork;
  }
  std::string_view addr = entry;
  int prefix = 32;
  if (const auto slash = entry.find('/'); slash != std::string_view::npos) {
    // One or two digits, no leading zero: "08" means 8 to some parsers and
    // nothing to others.
    const std::string_view p = entry.substr(slash + 1);
    if (p.empty() || p.size() > 2 || (p.size() == 2 && p[0] == '0') ||
        !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return RouteForm::kInvalid;
    }
    prefix = std::stoi(std::string(p));
    if (prefix > 32) return RouteForm::kInvalid;
    addr = entry.substr(0, slash);
  }
  if (!ParseIPv4(addr)) return RouteForm::kInvalid;
  return prefix == 0 ? RouteForm::kEverything : RouteForm::kNetwork;
}

namespace {

constexpr std::string_view kLowerHalf = "0.0.0.0/1";
constexpr std::string_view kUpperHalf = "128.0.0.0/1";

// Walks the set entries of a route list in list order: the trimmed entries
// that CheckRoute takes, a whole-space entry as its two halves. Views into
// the list, so that a long list is never copied.
class SetEntries {
 public:
  explicit SetEntries(const std::vector<std::string>& routes) : routes_(routes) {}

  // The next set entry; empty at the end.
  std::string_view Next() {
    if (upper_half_) {
      upper_half_ = false;
      return kUpperHalf;
    }
    while (next_ < routes_.size()) {
      const std::string_view route = base::TrimSpace(routes_[next_++]);
      if (route.empty()) continue;
      switch (CheckRoute(route)) {
        case RouteForm::kNetwork:
          return route;
        case RouteForm::kEverything:
          upper_half_ = true;
          return kLowerHalf;
        case RouteForm::kInvalid:
          break;
      }
    }
    return {};
  }

 private:
  const std::vector<std::string>& routes_;
  std::size_t next_ = 0;
  bool upper_half_ = false;
};

// How many set entries the list makes; the entries left out go to skipped.
std::size_t CountSetEntries(const std::vector<std::string>& routes,
                            std::vector<std::string>& skipped) {
  std::size_t n = 0;
  for (const std::string& entry : routes) {
    const std::string_view route = base::TrimSpace(entry);
    if (route.empty()) continue;
    switch (CheckRoute(route)) {
      case RouteForm::kNetwork:
        ++n;
        break;
      case RouteForm::kEverything:
        n += 2;
        break;
      case RouteForm::kInvalid:
        skipped.emplace_back(route);
        break;
    }
  }
  return n;
}

// How long `ipset restore` may take per entry beyond the usual command
// time: a few microseconds each on a router, with a wide margin.
constexpr std::chrono::microseconds kRestorePerEntry{50};

// Loads the routes' set in one `ipset restore`, sized for the list. A set
// that exists already (a reload, a start after a crash) keeps serving
// while a new one is filled and is then swapped for it, so the listed
// networks are never out of the set longer than the swap.
base::Status RestoreRouteSet(const std::vector<std::string>& routes, std::size_t n) {
  const std::string set = S(kRouteSet), swap = S(kRouteSwapSet);
  bool set_exists = false, swap_exists = false;
  // Whether the sets exist decides the script; a listing that fails leaves
  // both false, and the restore then fails on its own account.
  const Completed names = Execute({"ipset", "list", "-n"}, Capture::kStdout);
  if (names.status) {
    for (std::string_view name : base::Fields(names.out)) {
      set_exists = set_exists || name == set;
      swap_exists = swap_exists || name == swap;
    }
  }
  const std::string& target = set_exists ? swap : set;
  // Room to spare for ranges, which the set holds as several networks, and
  // about two entries per bucket so that the load never rehashes.
  const std::size_t maxelem = std::max<std::size_t>(65536, std::bit_ceil(n) * 2);
  const std::size_t hashsize = std::max<std::size_t>(1024, std::bit_ceil(n / 2 + 1));
  std::string head;
  // A swap set left behind by a load that was cut short may be sized for
  // another list.
  if (swap_exists) head += fmt::format("destroy {}\n", swap);
  head += fmt::format("create {} hash:net family inet hashsize {} maxelem {}\n", target,
                      hashsize, maxelem);
  const std::string tail =
      set_exists ? fmt::format("swap {} {}\ndestroy {}\n", swap, set, swap) : std::string();
  SetEntries entries(routes);
  bool head_out = false, adds_out = false, tail_out = false;
  const Input input{
      .fill =
          [&](std::string& buf) {
            if (!head_out) {
              head_out = true;
              buf = head;
              return true;
            }
            while (!adds_out && buf.size() < 65536) {
              const std::string_view entry = entries.Next();
              if (entry.empty()) {
                adds_out = true;
                break;
              }
              buf.append("add ").append(target).append(" ").append(entry).append("\n");
            }
            if (!buf.empty()) return true;
            if (tail_out || tail.empty()) return false;
            tail_out = true;
            buf = tail;
            return true;
          },
      .extra_time = std::chrono::duration_cast<std::chrono::milliseconds>(kRestorePerEntry *
                                                                          n)};
  // -exist: a network listed twice is no error.
  return run({"ipset", "-exist", "restore"}, input);
}

using Argv = std::vector<std::string>;

Argv Concat(Argv head, const Argv& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Whether the mark chain holds exactly these rules, in this order (as
// `iptables -S` prints them).
bool ChainHolds(const std::vector<Argv>& rules) {
  const std::string chain = S(kChain);
  const Completed c = Execute({"iptables", "-t", "mangle", "-S", chain}, Capture::kStdout);
  if (!c.status) return false;
  std::vector<std::string> want = {"-N " + chain};
  for (const Argv& r : rules) want.push_back(base::Join(r, " "));
  std::vector<std::string> got;
  for (std::string_view line : base::Split(base::TrimSpace(c.out), "\n")) {
    got.emplace_back(base::TrimSpace(line));
  }
  return got == want;
}

// Whether the policy rule stands at its preference.
bool PolicyRuleInPlace() {
  const Completed c = Execute({"ip", "rule", "list", "fwmark", std::to_string(kFwMark), "lookup",
                               TableText(), "pref", std::to_string(kRulePref)},
                              Capture::kStdout);
  return c.status && !base::TrimSpace(c.out).empty();
}

}  // namespace

base::Status Apply(const std::vector<std::string>& routes,
                   const std::vector<std::string>& dohIPs,
                   std::string_view gateway, std::string_view device,
                   const std::vector<std::string>& exempt, std::vector<std::string>& skipped) {
  const std::string set = S(kRouteSet), doh = S(kDoHSet), chain = S(kChain);
  // Entries the set cannot take never reach ipset: one bad entry would
  // otherwise stop the whole list, and ipset looks host names up through
  // the router's resolver, which may be our own forwarder.
  const std::size_t n = CountSetEntries(routes, skipped);
  // Only the routes' own set entries decide whether Apply worked. The other
  // steps are best effort: they are idempotent (-exist, flush, -F), their
  // failure shows in the checked step after them (a set that could not be
  // made fails its first add), or they only narrow the marking (the DoH and
  // endpoint exemptions, the routes to the resolver).
  const bool long_list = n > kPerEntryRoutes;
  if (!long_list) {
    (void)run({"ipset", "create", set, "hash:net", "family", "inet", "-exist"});
    (void)run({"ipset", "create", doh, "hash:ip", "family", "inet", "-exist"});
    (void)run({"ipset", "flush", set});
    SetEntries entries(routes);
    for (std::string_view route = entries.Next(); !route.empty(); route = entries.Next()) {
      if (auto st = run({"ipset", "add", set, S(route), "-exist"}); !st) {
        return base::Fail(base::Wrap("ipset add ketctl", st.error()));
      }
    }
  } else {
    (void)run({"ipset", "create", doh, "hash:ip", "family", "inet", "-exist"});
    if (auto st = RestoreRouteSet(routes, n); !st) {
      return base::Fail(base::Wrap("ipset restore ketctl", st.error()));
    }
  }
  (void)run({"ipset", "flush", doh});
  for (const std::string& entry : dohIPs) {
    const std::string_view ip = base::TrimSpace(entry);
    if (ip.empty() || !IsAcceptedIP(ip)) continue;
    (void)run({"ipset", "add", doh, S(ip), "-exist"});
    if (!gateway.empty() && !device.empty()) {
      (void)run({"ip", "route", "replace", S(ip) + "/32", "via", S(gateway), "dev", S(device),
                 "table", "main"});
    }
  }
  // The tunnel's own encrypted packets must never be marked into the tunnel.
  for (const std::string& ip : exempt) {
    if (!IsAcceptedIP(ip) || std::find(dohIPs.begin(), dohIPs.end(), ip) != dohIPs.end()) continue;
    (void)run({"ipset", "add", doh, ip, "-exist"});
  }
  const Argv return_rule = {"-A", chain, "-m", "set", "--match-set", doh, "dst", "-j", "RETURN"};
  const Argv mark_rule = {"-A", chain, "-m", "set", "--match-set", set, "dst",
                          "-j", "MARK", "--set-xmark", "0x1/0xffffffff"};
  startDirect({"sh", "-c", fmt::format("iptables -t mangle -N {} 2>/dev/null || true", chain)});
  // A long list leaves in place what is right already, so that a reload
  // keeps marking and routing the listed networks throughout; a short one
  // runs the plain sequence, whose gaps last a few commands.
  if (!long_list || !ChainHolds({return_rule, mark_rule})) {
    (void)run({"iptables", "-t", "mangle", "-F", chain});
    (void)run(Concat({"iptables", "-t", "mangle"}, return_rule));
    (void)run(Concat({"iptables", "-t", "mangle"}, mark_rule));
  }
  // -C first so that a second Apply does not stack a second jump.
  for (const char* hook : {"OUTPUT", "PREROUTING"}) {
    startDirect({"sh", "-c",
                 fmt::format("iptables -t mangle -C {0} -j {1} 2>/dev/null || "
                             "iptables -t mangle -A {0} -j {1}",
                             hook, chain)});
  }
  if (!long_list || !PolicyRuleInPlace()) {
    startDirect({"sh", "-c",
                 fmt::format("ip rule del fwmark {0} lookup {1} 2>/dev/null; "
                             "ip rule add fwmark {0} lookup {1} pref {2}",
                             kFwMark, kTable, kRulePref)});
  }
  // Best effort: ApplyPostUp flushes it again. A long list leaves a route
  // of the tunnel in place until then.
  if (!long_list) (void)run({"ip", "route", "flush", "table", TableText()});
  return {};
}

base::Status Apply(const std::vector<std::string>& routes,
                   const std::vector<std::string>& dohIPs,
                   std::string_view gateway, std::string_view device,
                   const std::vector<std::string>& exempt) {
  std::vector<std::string> skipped;
  return Apply(routes, dohIPs, gateway, device, exempt, skipped);
}

base::Status ConfigureTUN(std::string_view address) {
  if (base::TrimSpace(address).empty()) return {};
  for (std::string_view piece : base::Split(address, ",")) {
    const std::string_view a = base::TrimSpace(piece);
    if (a.empty()) continue;
    // Best effort: a rejected or duplicate address leaves the others to
    // add, and a link that did not come up fails the route ApplyPostUp adds.
    (void)run({"ip", "addr", "add", S(a), "dev", S(base::kTunName)});
  }
  (void)run({"ip", "link", "set", "dev", S(base::kTunName), "up"});  // best effort: see above
  return {};
}

base::Status ApplyPostUp() {
  (void)run({"ip", "route", "flush", "table", TableText()});  // best effort: the add below is what counts
  return run({"ip", "route", "add", "default", "dev", S(base::kTunName), "table", TableText()});
}

void Teardown(const HostRoutes& hosts) {
  const std::string set = S(kRouteSet), doh = S(kDoHSet), chain = S(kChain);
  // One budget for every command below, so that a hanging one cannot hold
  // the stop past the service manager's patience.
  const TeardownBudget budget;
  // Every step is best effort: what one fails to remove must not keep the
  // others from running.
  // Jumps first: a chain that is still referenced cannot be deleted.
  for (const char* hook : {"OUTPUT", "PREROUTING"}) {
    startDirect({"sh", "-c", fmt::format("iptables -t mangle -D {} -j {} 2>/dev/null", hook, chain)});
  }
  (void)run({"iptables", "-t", "mangle", "-F", chain});
  (void)run({"iptables", "-t", "mangle", "-X", chain});
  startDirect({"sh", "-c", fmt::format("ip rule del fwmark {} lookup {} 2>/dev/null", kFwMark, kTable)});
  (void)run({"ip", "route", "flush", "table", TableText()});
  if (!hosts.Gateway.empty() && !hosts.Dev.empty()) {
    for (const std::string& entry : hosts.IPs) {
      const std::string_view ip = base::TrimSpace(entry);
      if (!IsAcceptedIP(ip)) continue;  // Apply routed none other
      startDirect({"ip", "route", "del", S(ip) + "/32", "via", hosts.Gateway, "dev", hosts.Dev,
                   "table", "main"});
    }
  }
  // The chain is gone (or empty) by now, so the sets are no longer in use.
  (void)run({"ipset", "flush", set});
  (void)run({"ipset", "flush", doh});
  (void)run({"ipset", "destroy", set});
  (void)run({"ipset", "destroy", doh});
}

TeardownGuard& TeardownGuard::operator=(TeardownGuard&& other) noexcept {
  if (this != &other) {
    Run();
    hosts_ = std::move(other.hosts_);
    armed_ = std::exchange(other.armed_, false);
  }
  return *this;
}

TeardownGuard::~TeardownGuard() { Run(); }

void TeardownGuard::Run() {
  if (!std::exchange(armed_, false)) return;
  Teardown(hosts_);
}

}  // namespace ketctl::netcfg
