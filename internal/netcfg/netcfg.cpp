#include "internal/netcfg/netcfg.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <fstream>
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
                                           const base::PackedTexts& routes) {
  std::vector<std::string> out;
  for (const std::string& host : endpoints) {
    const auto ip = ParseIPv4(host);
    if (!ip) continue;  // IPv6: not in an inet set
    const bool inside = std::any_of(routes.begin(), routes.end(), [&](std::string_view r) {
      const std::string_view net = base::TrimSpace(r);
      return !net.empty() && InNetwork(*ip, net);
    });
    if (inside && std::find(out.begin(), out.end(), host) == out.end()) out.push_back(host);
  }
  return out;
}

namespace {

// The addresses a route entry stands for, first to last; none for a text
// CheckRoute refuses.
struct AddressRange {
  std::uint32_t first = 0, last = 0;
  bool range = false;  // written first-last
};

std::optional<AddressRange> ParseRoute(std::string_view entry) {
  if (const auto dash = entry.find('-'); dash != std::string_view::npos) {
    const auto lo = ParseIPv4(entry.substr(0, dash));
    const auto hi = ParseIPv4(entry.substr(dash + 1));
    if (!lo || !hi || *lo > *hi) return std::nullopt;
    return AddressRange{*lo, *hi, true};
  }
  std::string_view addr = entry;
  int prefix = 32;
  if (const auto slash = entry.find('/'); slash != std::string_view::npos) {
    // One or two digits, no leading zero: "08" means 8 to some parsers and
    // nothing to others.
    const std::string_view p = entry.substr(slash + 1);
    if (p.empty() || p.size() > 2 || (p.size() == 2 && p[0] == '0') ||
        !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    prefix = std::stoi(std::string(p));
    if (prefix > 32) return std::nullopt;
    addr = entry.substr(0, slash);
  }
  const auto ip = ParseIPv4(addr);
  if (!ip) return std::nullopt;
  const std::uint32_t hostbits =
      prefix == 0 ? ~std::uint32_t{0} : prefix == 32 ? 0 : ~std::uint32_t{0} >> prefix;
  return AddressRange{*ip & ~hostbits, *ip | hostbits, false};
}

bool WholeSpace(const AddressRange& r) { return r.first == 0 && r.last == ~std::uint32_t{0}; }

// The largest network that starts at first and ends at or before last, as
// its host bits (0 to 31; the whole space is two /1 networks).
int BlockBits(std::uint64_t first, std::uint64_t last) {
  int bits = first == 0 ? 31 : std::min(31, std::countr_zero(static_cast<std::uint32_t>(first)));
  while (bits > 0 && first + (std::uint64_t{1} << bits) - 1 > last) --bits;
  return bits;
}

}  // namespace

RouteForm CheckRoute(std::string_view entry) {
  const auto r = ParseRoute(entry);
  if (!r) return RouteForm::kInvalid;
  return WholeSpace(*r) ? RouteForm::kEverything : RouteForm::kNetwork;
}

std::size_t SetEntryCount(std::string_view entry) {
  const auto r = ParseRoute(entry);
  if (!r) return 0;
  if (!r->range) return WholeSpace(*r) ? 2 : 1;
  std::size_t n = 0;
  for (std::uint64_t at = r->first; at <= r->last; at += std::uint64_t{1} << BlockBits(at, r->last)) {
    ++n;
  }
  return n;
}

namespace {

std::string NetworkText(std::uint32_t ip, int prefix) {
  return fmt::format("{}.{}.{}.{}/{}", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255, ip & 255, prefix);
}

// Walks the set entries of a route list in list order: the trimmed entries
// that CheckRoute takes, a whole-space entry as its two halves, a range as
// the networks that cover it (the set would otherwise split it by its own
// rules, into more entries than it was sized for). Views into the list, or
// into the walker for a range's networks, valid until the next call, so
// that a long list is never copied.
class SetEntries {
 public:
  explicit SetEntries(const base::PackedTexts& routes) : next_(routes.begin()), end_(routes.end()) {}

  // The next set entry; empty at the end.
  std::string_view Next() {
    if (in_range_) {
      const int bits = BlockBits(at_, last_);
      text_ = NetworkText(static_cast<std::uint32_t>(at_), 32 - bits);
      at_ += std::uint64_t{1} << bits;
      in_range_ = at_ <= last_;
      return text_;
    }
    for (; next_ != end_; ++next_) {
      const std::string_view route = base::TrimSpace(*next_);
      if (route.empty()) continue;
      const auto r = ParseRoute(route);
      if (!r) continue;
      // The whole space is a range too: BlockBits makes it two halves.
      if (r->range || WholeSpace(*r)) {
        at_ = r->first;
        last_ = r->last;
        in_range_ = true;
        ++next_;
        return Next();
      }
      // A copy: the iterator's text goes when it moves on.
      text_.assign(route);
      ++next_;
      return text_;
    }
    return {};
  }

 private:
  base::PackedTexts::const_iterator next_, end_;
  bool in_range_ = false;
  std::uint64_t at_ = 0, last_ = 0;
  std::string text_;
};

// An IPv6 network as the set takes it: an address, or address/prefix with
// a prefix of 0 to 128 written without leading zeros.
bool IsIPv6Network(std::string_view entry) {
  std::string_view addr = entry;
  if (const auto slash = entry.find('/'); slash != std::string_view::npos) {
    const std::string_view p = entry.substr(slash + 1);
    if (p.empty() || p.size() > 3 || (p.size() > 1 && p[0] == '0') ||
        !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(std::string(p)) > 128) {
      return false;
    }
    addr = entry.substr(0, slash);
  }
  return base::ParseIPv6(addr).has_value();
}

// How many set entries the list makes; the entries left out go to skipped.
// IPv6 networks are not left out: they have a set of their own (ApplyIPv6).
std::size_t CountSetEntries(const base::PackedTexts& routes, SkippedRoutes& skipped) {
  std::size_t n = 0;
  for (const std::string_view entry : routes) {
    const std::string_view route = base::TrimSpace(entry);
    if (route.empty()) continue;
    if (const std::size_t k = SetEntryCount(route); k > 0) {
      n += k;
      continue;
    }
    if (IsIPv6Network(route)) continue;
    if (skipped.Named.size() < kSkippedNamed) {
      skipped.Named.push_back({.Text = std::string(route.substr(0, kSkippedNameBytes)),
                               .Cut = route.size() > kSkippedNameBytes});
    }
    ++skipped.Count;
  }
  return n;
}

base::Status RouteCountError(std::size_t n, std::size_t bound) {
  return base::Fail(fmt::format("route list too long: {} networks, at most {}", n, bound));
}

}  // namespace

std::size_t MaxSetEntries(std::uint64_t available) {
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(kMaxSetEntries, available / 2 / kBytesPerSetEntry));
}

std::size_t RouterMaxSetEntries() {
  std::ifstream meminfo("/proc/meminfo");
  for (std::string line; std::getline(meminfo, line);) {
    const std::vector<std::string_view> f = base::Fields(line);
    if (f.size() == 3 && f[0] == "MemAvailable:" && f[2] == "kB") {
      std::uint64_t kib = 0;
      const auto [end, ec] = std::from_chars(f[1].data(), f[1].data() + f[1].size(), kib);
      if (ec == std::errc() && end == f[1].data() + f[1].size()) return MaxSetEntries(kib * 1024);
    }
  }
  return kMaxSetEntries;
}

base::Status CheckRouteCount(const base::PackedTexts& routes, std::size_t bound) {
  SkippedRoutes skipped;
  if (const std::size_t n = CountSetEntries(routes, skipped); n > bound) {
    return RouteCountError(n, bound);
  }
  return {};
}

namespace {

// How long `ipset restore` may take per entry beyond the usual command
// time: a few microseconds each on a router, with a wide margin.
constexpr std::chrono::microseconds kRestorePerEntry{50};

// Loads the routes' set in one `ipset restore`, sized for the list. A set
// that exists already (a reload, a start after a crash) keeps serving
// while a new one is filled and is then swapped for it, so the listed
// networks are never out of the set longer than the swap.
base::Status RestoreRouteSet(const base::PackedTexts& routes, std::size_t n) {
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
  // n counts every network of the list, ranges split; room to spare for a
  // set that other entries were added to by hand, and about two entries per
  // bucket so that the load never rehashes.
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

bool Succeeds(const Argv& argv) { return static_cast<bool>(Execute(argv, Capture::kNone).status); }

Argv Concat(Argv head, const Argv& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Whether the mark chain holds exactly these rules, in this order (as
// `iptables -S` prints them).
bool ChainHolds(const std::vector<Argv>& rules, const char* tables = "iptables") {
  const std::string chain = S(kChain);
  const Completed c = Execute({tables, "-t", "mangle", "-S", chain}, Capture::kStdout);
  if (!c.status) return false;
  std::vector<std::string> want = {"-N " + chain};
  for (const Argv& r : rules) want.push_back(base::Join(r, " "));
  std::vector<std::string> got;
  for (std::string_view line : base::Split(base::TrimSpace(c.out), "\n")) {
    got.emplace_back(base::TrimSpace(line));
  }
  return got == want;
}

// Whether the policy rule that sends marked packets to table stands at pref.
bool PolicyRuleInPlace(const std::string& table, int pref) {
  const Completed c = Execute({"ip", "rule", "list", "fwmark", std::to_string(kFwMark), "lookup",
                               table, "pref", std::to_string(pref)},
                              Capture::kStdout);
  return c.status && !base::TrimSpace(c.out).empty();
}

// The rule of kExemptRulePref, as `ip rule` takes it after "ip rule add"
// or "ip rule del".
std::string ExemptRule() {
  return fmt::format("fwmark {} lookup main suppress_prefixlength 0", kFwMark);
}

}  // namespace

namespace {

Argv ReturnRule() {
  return {"-A", S(kChain), "-m", "set", "--match-set", S(kDoHSet), "dst", "-j", "RETURN"};
}
Argv MarkRule() {
  return {"-A", S(kChain), "-m", "set", "--match-set", S(kRouteSet), "dst",
          "-j", "MARK", "--set-xmark", "0x1/0xffffffff"};
}

base::Status apply(const base::PackedTexts& routes,
                   const std::vector<std::string>& dohIPs,
                   std::string_view gateway, std::string_view device,
                   const std::vector<std::string>& exempt, SkippedRoutes& skipped,
                   bool guarded) {
  const std::string set = S(kRouteSet), doh = S(kDoHSet), chain = S(kChain);
  // Entries the set cannot take never reach ipset: one bad entry would
  // otherwise stop the whole list, and ipset looks host names up through
  // the router's resolver, which may be our own forwarder.
  const std::size_t n = CountSetEntries(routes, skipped);
  if (n > kMaxSetEntries) return RouteCountError(n, kMaxSetEntries);
  // Only the routes' own set entries decide whether Apply worked. The other
  // steps are best effort: they are idempotent (-exist, flush, -F), their
  // failure shows in the checked step after them (a set that could not be
  // made fails its first add), or they only narrow the marking (the DoH and
  // endpoint exemptions, the routes to the resolver).
  // Beside the guard the set is never emptied: an empty set guards nothing.
  const bool long_list = n > kPerEntryRoutes || guarded;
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
  const Argv return_rule = ReturnRule();
  const Argv mark_rule = MarkRule();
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
  // The exemption goes in first, so that no marked packet to the router's
  // own networks ever meets the tunnel's route.
  if (!long_list || !PolicyRuleInPlace("main", kExemptRulePref)) {
    startDirect({"sh", "-c",
                 fmt::format("ip rule del {0} 2>/dev/null; ip rule add {0} pref {1}", ExemptRule(),
                             kExemptRulePref)});
  }
  if (!long_list || !PolicyRuleInPlace(TableText(), kRulePref)) {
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

}  // namespace

base::Status Apply(const base::PackedTexts& routes,
                   const std::vector<std::string>& dohIPs,
                   std::string_view gateway, std::string_view device,
                   const std::vector<std::string>& exempt, SkippedRoutes& skipped) {
  return apply(routes, dohIPs, gateway, device, exempt, skipped, false);
}

base::Status Apply(const base::PackedTexts& routes,
                   const std::vector<std::string>& dohIPs,
                   std::string_view gateway, std::string_view device,
                   const std::vector<std::string>& exempt) {
  SkippedRoutes skipped;
  return Apply(routes, dohIPs, gateway, device, exempt, skipped);
}

base::Status ApplyGuarded(const base::PackedTexts& routes,
                          const std::vector<std::string>& dohIPs,
                          std::string_view gateway, std::string_view device,
                          const std::vector<std::string>& exempt,
                          SkippedRoutes& skipped) {
  return apply(routes, dohIPs, gateway, device, exempt, skipped, true);
}

std::vector<std::string> IPv6Routes(const base::PackedTexts& routes) {
  std::vector<std::string> out;
  for (std::string_view entry : routes) {
    const std::string_view route = base::TrimSpace(entry);
    if (IsIPv6Network(route)) out.emplace_back(route);
  }
  return out;
}

bool HasIPv6Address(std::string_view address) {
  for (std::string_view piece : base::Split(address, ",")) {
    std::string_view a = base::TrimSpace(piece);
    a = a.substr(0, a.find('/'));
    if (base::ParseIPv6(a)) return true;
  }
  return false;
}

namespace {

Argv MarkRule6() {
  return {"-A", S(kChain), "-m", "set", "--match-set", S(kRouteSet6), "dst",
          "-j", "MARK", "--set-xmark", "0x1/0xffffffff"};
}
Argv ReturnRule6() {
  return {"-A", S(kChain), "-m", "set", "--match-set", S(kDoHSet6), "dst", "-j", "RETURN"};
}

// Whether the IPv6 policy rule stands at its preference.
bool PolicyRule6InPlace() {
  const Completed c = Execute({"ip", "-6", "rule", "list", "fwmark", std::to_string(kFwMark),
                               "lookup", TableText(), "pref", std::to_string(kRulePref)},
                              Capture::kStdout);
  return c.status && !base::TrimSpace(c.out).empty();
}

// The names `ipset list -n` shows.
std::vector<std::string> SetNames() {
  std::vector<std::string> out;
  const Completed names = Execute({"ipset", "list", "-n"}, Capture::kStdout);
  if (!names.status) return out;
  for (std::string_view name : base::Fields(names.out)) out.emplace_back(name);
  return out;
}

bool Has(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

Argv IP(bool v6, const Argv& args) { return Concat(v6 ? Argv{"ip", "-6"} : Argv{"ip"}, args); }

// The guard's route: refuses what reaches the policy table while the
// tunnel's route (metric 0, or IPv6's 1024) is not there to take it.
Argv GuardRoute(bool v6, const char* op) {
  return IP(v6, {"route", op, "prohibit", "default", "table", TableText(), "metric",
                 std::to_string(kGuardMetric)});
}

bool GuardRouteInPlace(bool v6) {
  const Completed c = Execute(IP(v6, {"route", "show", "table", TableText()}), Capture::kStdout);
  if (!c.status) return false;
  const std::string metric = fmt::format(" metric {}", kGuardMetric);
  for (std::string_view line : base::Split(c.out, "\n")) {
    line = base::TrimSpace(line);
    if (base::HasPrefix(line, "prohibit default") && line.find(metric) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// Whether the tunnel's route stands in the policy table: a session runs.
bool TunnelRouteInPlace(bool v6) {
  const Completed c = Execute(IP(v6, {"route", "show", "table", TableText()}), Capture::kStdout);
  return c.status && c.out.find(fmt::format("default dev {}", base::kTunName)) != std::string::npos;
}

bool ExemptRule6InPlace() {
  const Completed c = Execute({"ip", "-6", "rule", "list", "fwmark", std::to_string(kFwMark), "lookup",
                               "main", "pref", std::to_string(kExemptRulePref)},
                              Capture::kStdout);
  return c.status && !base::TrimSpace(c.out).empty();
}

// The marking of the listed networks and the rules that route marked
// packets, IPv4, put back where missing and left alone where in place:
// the exemption rule, the policy rule, the mark chain and its jumps, in
// that order, so that no packet is marked before the rules that route it
// stand. The first failure is the result; the other steps run anyway.
base::Status ensureMarking(std::vector<std::string>& restored) {
  base::Status out;
  auto note = [&](base::Status st) {
    if (!st && out) out = std::move(st);
  };
  const std::string chain = S(kChain);
  if (!PolicyRuleInPlace("main", kExemptRulePref)) {
    note(run({"ip", "rule", "add", "fwmark", std::to_string(kFwMark), "lookup", "main",
              "suppress_prefixlength", "0", "pref", std::to_string(kExemptRulePref)}));
    restored.emplace_back("exemption rule");
  }
  if (!PolicyRuleInPlace(TableText(), kRulePref)) {
    note(run({"ip", "rule", "add", "fwmark", std::to_string(kFwMark), "lookup", TableText(), "pref",
              std::to_string(kRulePref)}));
    restored.emplace_back("policy rule");
  }
  if (!ChainHolds({ReturnRule(), MarkRule()})) {
    (void)run({"iptables", "-t", "mangle", "-N", chain});  // best effort: it may exist
    (void)run({"iptables", "-t", "mangle", "-F", chain});
    for (const Argv& rule : {ReturnRule(), MarkRule()}) {
      note(run(Concat({"iptables", "-t", "mangle"}, rule)));
    }
    restored.emplace_back("mark chain");
  }
  for (const char* hook : {"OUTPUT", "PREROUTING"}) {
    if (Succeeds({"iptables", "-t", "mangle", "-C", hook, "-j", chain})) continue;
    note(run({"iptables", "-t", "mangle", "-A", hook, "-j", chain}));
    restored.push_back(fmt::format("mark {} jump", hook));
  }
  return out;
}

// The same for IPv6: the exemption and policy rules, the mark chain (the
// resolver's and the endpoints' IPv6 addresses returned unmarked) and its
// jumps.
base::Status ensureMarking6(std::vector<std::string>& restored) {
  base::Status out;
  auto note = [&](base::Status st) {
    if (!st && out) out = std::move(st);
  };
  const std::string chain = S(kChain);
  if (!ExemptRule6InPlace()) {
    note(run({"ip", "-6", "rule", "add", "fwmark", std::to_string(kFwMark), "lookup", "main",
              "suppress_prefixlength", "0", "pref", std::to_string(kExemptRulePref)}));
    restored.emplace_back("IPv6 exemption rule");
  }
  if (!PolicyRule6InPlace()) {
    note(run({"ip", "-6", "rule", "add", "fwmark", std::to_string(kFwMark), "lookup", TableText(),
              "pref", std::to_string(kRulePref)}));
    restored.emplace_back("IPv6 policy rule");
  }
  if (!ChainHolds({ReturnRule6(), MarkRule6()}, "ip6tables")) {
    (void)run({"ip6tables", "-t", "mangle", "-N", chain});  // best effort: it may exist
    (void)run({"ip6tables", "-t", "mangle", "-F", chain});
    for (const Argv& rule : {ReturnRule6(), MarkRule6()}) {
      note(run(Concat({"ip6tables", "-t", "mangle"}, rule)));
    }
    restored.emplace_back("IPv6 mark chain");
  }
  for (const char* hook : {"OUTPUT", "PREROUTING"}) {
    if (Succeeds({"ip6tables", "-t", "mangle", "-C", hook, "-j", chain})) continue;
    note(run({"ip6tables", "-t", "mangle", "-A", hook, "-j", chain}));
    restored.push_back(fmt::format("IPv6 mark {} jump", hook));
  }
  return out;
}

}  // namespace

void ApplyIPv6(const std::vector<std::string>& routes6, bool tunnel,
               const std::vector<std::string>& exempt6) {
  // One load: each new list goes into a fresh set that is then swapped in,
  // so a set in use (by the guard, say) is never empty. -exist lets the
  // creates meet sets that are there already. The exemptions first: no
  // moment has a listed network without them.
  std::string script;
  const auto load = [&](std::string_view set, std::string_view swap, std::string_view type,
                        const std::vector<std::string>& entries) {
    script += fmt::format("create {0} {1} family inet6\nflush {0}\n", swap, type);
    for (const std::string& e : entries) script += fmt::format("add {} {}\n", swap, e);
    script += fmt::format("create {1} {2} family inet6\nswap {0} {1}\ndestroy {0}\n", swap, set, type);
  };
  std::vector<std::string> exempt;
  for (const std::string& entry : exempt6) {
    const std::string_view ip = base::TrimSpace(entry);
    if (!base::ParseIPv6(ip) || std::find(exempt.begin(), exempt.end(), ip) != exempt.end()) continue;
    exempt.emplace_back(ip);
  }
  load(kDoHSet6, kDoHSwapSet6, "hash:ip", exempt);
  load(kRouteSet6, kRouteSwapSet6, "hash:net", routes6);
  bool written = false;
  (void)run({"ipset", "-exist", "restore"}, Input{.fill = [&](std::string& buf) {
                                                    if (written) return false;
                                                    written = true;
                                                    buf = script;
                                                    return true;
                                                  }});
  if (!tunnel) return;
  // The IPv4 marking in IPv6, left alone where in place (a guard's), so
  // that no listed packet goes unmarked meanwhile.
  std::vector<std::string> restored;
  (void)ensureMarking6(restored);
}

base::Status ApplyPostUpIPv6() {
  return run({"ip", "-6", "route", "replace", "default", "dev", S(base::kTunName), "table",
              TableText()});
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
  // Replaced, never flushed first: the guard's route beside it stays, and
  // the table is never empty.
  return run({"ip", "route", "replace", "default", "dev", S(base::kTunName), "table", TableText()});
}

namespace {

void deleteHostRoutes(const HostRoutes& hosts) {
  if (hosts.Gateway.empty() || hosts.Dev.empty()) return;
  for (const std::string& entry : hosts.IPs) {
    const std::string_view ip = base::TrimSpace(entry);
    if (!IsAcceptedIP(ip)) continue;  // Apply routed none other
    startDirect({"ip", "route", "del", S(ip) + "/32", "via", hosts.Gateway, "dev", hosts.Dev,
                 "table", "main"});
  }
}

}  // namespace

void Teardown(const HostRoutes& hosts, Sets sets) {
  const std::string set = S(kRouteSet), doh = S(kDoHSet), chain = S(kChain);
  // One budget for every command below, so that a hanging one cannot hold
  // the stop past the service manager's patience.
  const TeardownBudget budget;
  // Every step is best effort: what one fails to remove must not keep the
  // others from running.
  if (sets == Sets::kKeep) {
    // The guard stays whole (sets, marking, rules, its route): only the
    // tunnel's routes and the resolver's host routes go.
    for (const bool v6 : {false, true}) {
      (void)run(IP(v6, {"route", "del", "default", "dev", S(base::kTunName), "table", TableText()}));
    }
    deleteHostRoutes(hosts);
    return;
  }
  // Jumps first: a chain that is still referenced cannot be deleted.
  for (const char* hook : {"OUTPUT", "PREROUTING"}) {
    startDirect({"sh", "-c", fmt::format("iptables -t mangle -D {} -j {} 2>/dev/null", hook, chain)});
  }
  (void)run({"iptables", "-t", "mangle", "-F", chain});
  (void)run({"iptables", "-t", "mangle", "-X", chain});
  startDirect({"sh", "-c", fmt::format("ip rule del fwmark {} lookup {} 2>/dev/null", kFwMark, kTable)});
  startDirect({"sh", "-c", fmt::format("ip rule del {} 2>/dev/null", ExemptRule())});
  (void)run({"ip", "route", "flush", "table", TableText()});
  deleteHostRoutes(hosts);
  // The IPv6 side, on a router without IPv6 as well: each step just fails.
  for (const char* hook : {"OUTPUT", "PREROUTING"}) {
    (void)run({"ip6tables", "-t", "mangle", "-D", hook, "-j", chain});
  }
  (void)run({"ip6tables", "-t", "mangle", "-F", chain});
  (void)run({"ip6tables", "-t", "mangle", "-X", chain});
  (void)run({"ip", "-6", "rule", "del", "fwmark", std::to_string(kFwMark), "lookup", TableText()});
  (void)run({"ip", "-6", "rule", "del", "fwmark", std::to_string(kFwMark), "lookup", "main"});
  (void)run({"ip", "-6", "route", "flush", "table", TableText()});
  (void)run({"ipset", "destroy", S(kRouteSet6)});
  (void)run({"ipset", "destroy", S(kDoHSet6)});
  // The chain is gone (or empty) by now, so the sets are no longer in use.
  (void)run({"ipset", "flush", set});
  (void)run({"ipset", "flush", doh});
  (void)run({"ipset", "destroy", set});
  (void)run({"ipset", "destroy", doh});
  // What a load into the swap set had put there before it was cut short.
  (void)run({"ipset", "destroy", S(kRouteSwapSet)});
}

TeardownGuard& TeardownGuard::operator=(TeardownGuard&& other) noexcept {
  if (this != &other) {
    Run();
    hosts_ = std::move(other.hosts_);
    sets_ = other.sets_;
    armed_ = std::exchange(other.armed_, false);
  }
  return *this;
}

TeardownGuard::~TeardownGuard() { Run(); }

void TeardownGuard::Run() {
  if (!std::exchange(armed_, false)) return;
  Teardown(hosts_, sets_);
}

namespace {

// InstallGuard, adding to restored what it put in place.
base::Status installGuard(std::vector<std::string>& restored) {
  const std::vector<std::string> names = SetNames();
  // Made empty when missing: the rules cannot name a set that does not
  // exist. Best effort: a set that cannot be made fails the rule naming it.
  if (!Has(names, kRouteSet)) {
    (void)run({"ipset", "create", S(kRouteSet), "hash:net", "family", "inet", "-exist"});
  }
  if (!Has(names, kDoHSet)) {
    (void)run({"ipset", "create", S(kDoHSet), "hash:ip", "family", "inet", "-exist"});
  }
  // The refusing route before the marking, so that no marked packet ever
  // finds the policy table empty and falls through to the WAN.
  if (!GuardRouteInPlace(false)) {
    if (auto st = run(GuardRoute(false, "replace")); !st) {
      return base::Fail(base::Wrap("guard", st.error()));
    }
    restored.emplace_back("guard route");
  }
  if (auto st = ensureMarking(restored); !st) return base::Fail(base::Wrap("guard", st.error()));
  // IPv6 best effort: a router without ip6tables or IPv6 has no IPv6
  // traffic to guard.
  if (!Has(names, kRouteSet6)) {
    (void)run({"ipset", "create", S(kRouteSet6), "hash:net", "family", "inet6", "-exist"});
  }
  if (!Has(names, kDoHSet6)) {
    (void)run({"ipset", "create", S(kDoHSet6), "hash:ip", "family", "inet6", "-exist"});
  }
  if (!GuardRouteInPlace(true) && run(GuardRoute(true, "replace"))) {
    restored.emplace_back("IPv6 guard route");
  }
  (void)ensureMarking6(restored);
  return {};
}

}  // namespace

base::Status InstallGuard() {
  std::vector<std::string> restored;
  return installGuard(restored);
}

void RemoveGuard() {
  const std::string chain = S(kChain);
  const TeardownBudget budget;
  // A running session (its tunnel's route in the table) keeps its marking
  // and rules; only the refusal goes. Otherwise everything the guard holds.
  for (const bool v6 : {false, true}) {
    const char* tables = v6 ? "ip6tables" : "iptables";
    if (!TunnelRouteInPlace(v6)) {
      for (const char* hook : {"OUTPUT", "PREROUTING"}) {
        (void)run({tables, "-t", "mangle", "-D", hook, "-j", chain});
      }
      (void)run({tables, "-t", "mangle", "-F", chain});
      (void)run({tables, "-t", "mangle", "-X", chain});
      (void)run(IP(v6, {"rule", "del", "fwmark", std::to_string(kFwMark), "lookup", TableText()}));
      (void)run(IP(v6, {"rule", "del", "fwmark", std::to_string(kFwMark), "lookup", "main"}));
    }
    (void)run(GuardRoute(v6, "del"));
  }
  (void)run({"ipset", "destroy", S(kRouteSet6)});
  (void)run({"ipset", "destroy", S(kDoHSet6)});
  // Not emptied first: a set that a running session's rules still use
  // refuses to go and must stay whole.
  (void)run({"ipset", "destroy", S(kRouteSet)});
  (void)run({"ipset", "destroy", S(kDoHSet)});
}

namespace {

// RestoreMarking for one family: the chain's rules as `-save` prints them.
void restoreMarking(bool v6, std::vector<std::string>& restored) {
  const std::string chain = S(kChain);
  const char* prefix = v6 ? "IPv6 " : "";
  const std::vector<Argv> rules = v6 ? std::vector<Argv>{ReturnRule6(), MarkRule6()}
                                     : std::vector<Argv>{ReturnRule(), MarkRule()};
  const Completed saved =
      Execute({v6 ? "ip6tables-save" : "iptables-save", "-t", "mangle"}, Capture::kStdout);
  // A table that is gone (a flush) lists nothing, or fails: all missing.
  bool declared = false;
  std::vector<std::string> chain_rules;
  bool jump[2] = {false, false};
  const char* hooks[2] = {"OUTPUT", "PREROUTING"};
  if (saved.status) {
    for (std::string_view line : base::Split(saved.out, "\n")) {
      line = base::TrimSpace(line);
      if (base::HasPrefix(line, ":" + chain + " ")) declared = true;
      if (base::HasPrefix(line, "-A " + chain + " ")) chain_rules.emplace_back(line);
      for (int i = 0; i < 2; ++i) {
        if (line == fmt::format("-A {} -j {}", hooks[i], chain)) jump[i] = true;
      }
    }
  }
  std::vector<std::string> want;
  for (const Argv& r : rules) want.push_back(base::Join(r, " "));
  std::string script = "*mangle\n";
  std::vector<std::string> put_back;
  if (!declared || chain_rules != want) {
    // Declared in a restore without flushing the table: made, or emptied
    // when it exists, then filled.
    script += fmt::format(":{} - [0:0]\n", chain);
    for (const std::string& r : want) script += r + "\n";
    put_back.push_back(fmt::format("{}mark chain", prefix));
  }
  for (int i = 0; i < 2; ++i) {
    if (jump[i]) continue;
    script += fmt::format("-A {} -j {}\n", hooks[i], chain);
    put_back.push_back(fmt::format("{}mark {} jump", prefix, hooks[i]));
  }
  if (put_back.empty()) return;
  script += "COMMIT\n";
  bool written = false;
  // What fails (a router without ip6tables, say) is named by the full
  // check that follows, not here.
  if (run({v6 ? "ip6tables-restore" : "iptables-restore", "--noflush"},
          Input{.fill = [&](std::string& buf) {
            if (written) return false;
            written = true;
            buf = script;
            return true;
          }})) {
    restored.insert(restored.end(), put_back.begin(), put_back.end());
  }
}

}  // namespace

std::vector<std::string> RestoreMarking(bool ipv6) {
  std::vector<std::string> restored;
  restoreMarking(false, restored);
  if (ipv6) restoreMarking(true, restored);
  return restored;
}

RulesCheck CheckGuard() {
  RulesCheck out;
  out.InForce = static_cast<bool>(installGuard(out.Restored));
  return out;
}

RulesCheck CheckRules(bool guard, bool ipv6) {
  RulesCheck out;
  out.InForce = true;
  // The guard holds the marking and the rules as well.
  if (guard) {
    out = CheckGuard();
  } else if (!ensureMarking(out.Restored)) {
    out.InForce = false;
  }
  const std::vector<std::string> names = SetNames();
  if (!Has(names, kRouteSet) || !Has(names, kDoHSet)) out.InForce = false;
  if (!TunnelRouteInPlace(false)) {
    if (!run({"ip", "route", "replace", "default", "dev", S(base::kTunName), "table", TableText()})) {
      out.InForce = false;
    }
    out.Restored.emplace_back("policy route");
  }
  if (ipv6) {
    if (!Has(names, kRouteSet6)) out.InForce = false;
    if (!guard && !ensureMarking6(out.Restored)) out.InForce = false;
    if (!TunnelRouteInPlace(true)) {
      if (!ApplyPostUpIPv6()) out.InForce = false;
      out.Restored.emplace_back("IPv6 policy route");
    }
  }
  return out;
}

}  // namespace ketctl::netcfg
