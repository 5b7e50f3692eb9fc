// Network configuration: every change this system makes to the router's
// firewall and routing tables, made only by running the router's own `ip`,
// `ipset`, `iptables` and `sh` (see exec.h). Nothing here keeps state between
// calls; the router holds it all, and Teardown may run at any time, twice,
// or from a second process at the same moment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/texts.h"

namespace ketctl::netcfg {

inline constexpr int kFwMark = 1;
inline constexpr int kTable = 51820;
inline constexpr int kRulePref = 101;
// Ahead of the policy rule, marked packets look up the main table first and
// keep any route there but its default route: the router's own networks (the
// connected LAN, guest and WAN subnets, routes its owner set) are never taken
// into the tunnel, whatever the list covers. The router's own addresses are
// the local table's, which comes before every rule.
inline constexpr int kExemptRulePref = 100;
inline constexpr std::string_view kRouteSet = "ketctl";
inline constexpr std::string_view kDoHSet = "doh";
inline constexpr std::string_view kChain = "KETCTL_MARK";
// The set a new route list is loaded into while kRouteSet still serves,
// then swapped with it.
inline constexpr std::string_view kRouteSwapSet = "ketctl-swap";
// Route lists up to this many set entries go into the set one `ipset add`
// each; longer ones in one `ipset restore`.
inline constexpr std::size_t kPerEntryRoutes = 64;
// The IPv6 networks of the route list (hash:net, family inet6), and the
// set a new list is loaded into before it is swapped in.
inline constexpr std::string_view kRouteSet6 = "ketctl6";
inline constexpr std::string_view kRouteSwapSet6 = "ketctl6-swap";
// IPv6's counterpart of kDoHSet: the resolver's and the tunnel's endpoints'
// IPv6 addresses, never marked (hash:ip, family inet6), and its load set.
inline constexpr std::string_view kDoHSet6 = "doh6";
inline constexpr std::string_view kDoHSwapSet6 = "doh6-swap";
// The metric of the guard's route in the policy table (see InstallGuard):
// worse than the tunnel's own route, which takes its place while it stands.
inline constexpr int kGuardMetric = 65535;
// Entries the set cannot take are named up to this many, each cut to
// kSkippedNameBytes; the others are only counted.
inline constexpr std::size_t kSkippedNamed = 5;
inline constexpr std::size_t kSkippedNameBytes = 64;

// The IPv4 default route: the WAN side.
struct WANRoute {
  std::string Gateway;  // may be empty: a route without "via"
  std::string Dev;      // never empty on success
};

// Reads `ip -4 route show default`; the last "via" and the last "dev" of the
// whole output win. Fails with the process error itself when `ip` fails, or
// with "no default route: <quoted output>" when no device was named.
base::Result<WANRoute> DefaultRoute();
// What the "no default route" failure wraps (test with base::Is).
const base::Error& ErrNoDefaultRoute();

// Whether a DoH resolver address may go into the set `doh` and get a host
// route: a literal IPv4 address, a dotted quad without leading zeros. Both
// sets are family inet and the host routes go via the IPv4 gateway, so an
// IPv6 address (mapped ones included) has no place there.
bool IsAcceptedIP(std::string_view text);

// The endpoint addresses (the tunnel's peers', IPv4 in dotted decimal;
// others are left out) that lie inside one of the destination networks:
// their packets would be marked into the tunnel that carries them. Each
// address once, in the order given.
std::vector<std::string> EndpointsInRoutes(const std::vector<std::string>& endpoints,
                                           const base::PackedTexts& routes);

// What a route entry becomes in the set: an IPv4 network (address/prefix,
// a bare address or a first-last range), the whole address space (a /0, or
// the range of all addresses, which the set cannot hold as one entry: it
// goes in as its two halves), or nothing (a host name, IPv6, any other
// text). Blank entries are for the caller to skip.
enum class RouteForm { kNetwork, kEverything, kInvalid };
RouteForm CheckRoute(std::string_view entry);

// How many set entries a route entry makes: 0 for one CheckRoute refuses, 2
// for the whole space, and for a range the networks that cover it exactly
// (at most 62), which is what goes into the set in its place.
std::size_t SetEntryCount(std::string_view entry);

// The most networks (set entries, ranges split) a route list may make on
// any router: past it the kernel's set alone takes more than 30 MB.
inline constexpr std::size_t kMaxSetEntries = 1'000'000;
// What a network of the list costs the router's memory, as bench/routes
// measures it: about 5 bytes in ketctl at its peak, connect and daemon
// alike (the packed list; the answer is read as it arrives and the
// session as it is parsed, neither held as text), and 29 to 33 in the
// kernel's set, which a reload holds twice for a moment; rounded up.
inline constexpr std::size_t kBytesPerSetEntry = 80;

// The bound of a router with available bytes of memory to spare: as many
// networks as fit in half of it at kBytesPerSetEntry, at most
// kMaxSetEntries.
std::size_t MaxSetEntries(std::uint64_t available);
// This router's bound: MaxSetEntries of the kernel's MemAvailable
// (/proc/meminfo) now, or kMaxSetEntries when it cannot be read.
std::size_t RouterMaxSetEntries();

// Fails with "route list too long: N networks, at most B" when the list
// makes more than bound set entries; runs nothing.
base::Status CheckRouteCount(const base::PackedTexts& routes,
                             std::size_t bound = RouterMaxSetEntries());

// The route entries left out of the set: the first kSkippedNamed, trimmed
// and cut to kSkippedNameBytes (Cut says where), and how many there were in
// all.
struct SkippedRoutes {
  struct Entry {
    std::string Text;
    bool Cut = false;
    bool operator==(const Entry&) const = default;
  };
  std::vector<Entry> Named;
  std::size_t Count = 0;
};

// Installs the split-routing rules: the sets of destination networks and of
// DoH addresses, the mark chain and its jumps, the policy rule, host routes
// for the DoH addresses on the WAN, and an empty policy table. exempt lists
// further addresses (tunnel endpoints) that only go into the set `doh`, so
// they are never marked. Only IPv4 takes part: DoH or exempt addresses that
// IsAcceptedIP refuses are left out, and so are route entries that
// CheckRoute refuses; those go to skipped, and nothing runs for them. A
// range goes into the set as the networks that cover it. Up to
// kPerEntryRoutes set entries go in one command each; a longer list is
// loaded in one `ipset restore` into a set sized for it, swapped in for a
// set that exists already. A list past kMaxSetEntries fails before the
// first command, as CheckRouteCount does. Otherwise it fails only
// when the routes cannot be put into the set ("ipset add ketctl: ..." or
// "ipset restore ketctl: ..."), and then stops.
// The routes are undone by Teardown; arm a TeardownGuard before Apply, as a
// failed Apply leaves what it made before the failure.
base::Status Apply(const base::PackedTexts& routes,
                   const std::vector<std::string>& dohIPs,
                   std::string_view gateway, std::string_view device,
                   const std::vector<std::string>& exempt,
                   SkippedRoutes& skipped);
// The same, for a caller that has no use for the skipped entries.
base::Status Apply(const base::PackedTexts& routes,
                   const std::vector<std::string>& dohIPs,
                   std::string_view gateway, std::string_view device,
                   const std::vector<std::string>& exempt = {});
// The same beside a guard (InstallGuard), which matches the route set: a
// set that exists is never emptied, but refilled as a new set and swapped
// in whatever the list's length, and what is in place already stays.
base::Status ApplyGuarded(const base::PackedTexts& routes,
                          const std::vector<std::string>& dohIPs,
                          std::string_view gateway, std::string_view device,
                          const std::vector<std::string>& exempt,
                          SkippedRoutes& skipped);

// The route entries that are IPv6 networks (address or address/prefix,
// trimmed, in list order), which Apply leaves out.
std::vector<std::string> IPv6Routes(const base::PackedTexts& routes);
// Whether the tunnel's address text holds an IPv6 address.
bool HasIPv6Address(std::string_view address);

// The IPv6 side of Apply: the set kRouteSet6 refilled with the IPv6
// networks and kDoHSet6 with the IPv6 addresses of exempt (the resolver's,
// the tunnel's endpoints'; others are left out), each a new set swapped
// in, so a set that exists never stands empty; and, when tunnel is set
// (the session has an IPv6 address), the same mark chain, jumps and policy
// rule as IPv4 in ip6tables and `ip -6`; otherwise no IPv6 packet is
// marked but the guard's, which refuses listed ones. Best effort: a router
// without IPv6 support keeps its IPv4 routing.
void ApplyIPv6(const std::vector<std::string>& routes6, bool tunnel,
               const std::vector<std::string>& exempt6 = {});
// Makes the tunnel interface the only IPv6 route of the policy table.
base::Status ApplyPostUpIPv6();

// Gives the tunnel interface the comma-separated addresses and brings it up;
// a blank text does nothing. Never fails.
base::Status ConfigureTUN(std::string_view address);

// Makes the tunnel interface the only route of the policy table; fails with
// the runner's error when the route cannot be added.
base::Status ApplyPostUp();

// The host routes Apply gives the DoH addresses: via Gateway on Dev, for
// the entries of IPs that IsAcceptedIP takes. None when Gateway or Dev is
// empty.
struct HostRoutes {
  std::string Gateway;
  std::string Dev;
  std::vector<std::string> IPs;
};

// What Teardown does with what the guard holds: removes it, or keeps the
// sets filled, the marking, the rules and the guard's route for a guard
// that stays after the session (InstallGuard).
enum class Sets : bool { kRemove, kKeep };

// Removes everything Apply, ApplyIPv6 and the ApplyPostUps install, best
// effort, never failing, within one time budget (see exec.h), the host
// routes of hosts included (the default: none of them), and a swap set that
// a load cut short left behind (the guard's route too, which the policy
// table's flush takes). With Sets::kKeep only the tunnel's routes and the
// host routes go: the guard stays whole.
void Teardown(const HostRoutes& hosts = {}, Sets sets = Sets::kRemove);

// Runs Teardown(hosts, sets) when it goes, unless released or moved from:
// the one owner of what Apply and ApplyPostUp install. Armed before Apply,
// since a failed Apply leaves what it made before the failure.
class TeardownGuard {
 public:
  TeardownGuard() = default;  // not armed
  explicit TeardownGuard(HostRoutes hosts, Sets sets = Sets::kRemove)
      : hosts_(std::move(hosts)), sets_(sets), armed_(true) {}
  TeardownGuard(TeardownGuard&& other) noexcept
      : hosts_(std::move(other.hosts_)),
        sets_(other.sets_),
        armed_(std::exchange(other.armed_, false)) {}
  TeardownGuard& operator=(TeardownGuard&& other) noexcept;
  TeardownGuard(const TeardownGuard&) = delete;
  TeardownGuard& operator=(const TeardownGuard&) = delete;
  ~TeardownGuard();

  // Tears down now rather than when the guard goes; later calls do nothing.
  void Run();
  // Leaves what is installed in place: the guard tears nothing down.
  void Release() { armed_ = false; }
  bool armed() const { return armed_; }

 private:
  HostRoutes hosts_;
  Sets sets_ = Sets::kRemove;
  bool armed_ = false;
};

// The guard: while it is installed, packets to the listed networks (the
// set kRouteSet, and kRouteSet6 in IPv6, best effort: a router without
// IPv6 has none to guard) from the router itself and from the LAN leave
// only through the tunnel, and never by the WAN in clear. It is the split
// routing's own marking and policy rules, held between sessions, with one
// route more in the policy table, `prohibit default metric kGuardMetric`:
// while the tunnel's route is there it takes every marked packet; while
// it is not (starting, restarting, crashed: the kernel drops a device's
// routes with it) the guard's route refuses them, with an ICMP
// "administratively prohibited" to a forwarded packet's sender and EACCES
// to the router's own. What the exemption rule keeps in the main table
// (the router's own networks) is never refused, as it is never tunnelled,
// whatever the list covers; the addresses in kDoHSet (the resolver, the
// tunnel's endpoints) are never marked and reach the WAN. It outlives a
// session that was told to keep it (Teardown with Sets::kKeep), and a
// process that died, since the router holds it all; RemoveGuard, or
// Teardown with Sets::kRemove, takes it away.
//
// InstallGuard makes the sets when they are missing (empty: a first start
// has nothing to guard until Apply fills them), and puts in place what is
// not already: the guard's route, then the exemption and policy rules, the
// mark chain and its jumps, then the same in IPv6. Running it again doubles
// nothing and leaves a guard that is whole untouched. Fails, with the
// command's error, only when an IPv4 step cannot be made.
base::Status InstallGuard();

// Removes the guard, best effort, within one teardown budget: its route,
// and, unless a session runs (its tunnel's route stands in the policy
// table), the marking and the rules; then the sets, unless a running
// session's rules still use them (destroying a set in use fails, and it
// stays whole).
void RemoveGuard();

// What a check of the installed rules found (CheckRules).
struct RulesCheck {
  // Everything is in place, after what the check put back.
  bool InForce = false;
  // What was missing and put back, by name ("mark chain", "OUTPUT jump",
  // "policy rule", "policy route", "guard"...), in order.
  std::vector<std::string> Restored;
};

// What the router's firewall keeps of a running session's rules is checked
// and what is missing is put back, without touching what is in place:
// the mark chain with its two rules, its jumps in OUTPUT and PREROUTING,
// the policy rule, the policy table's route through the tunnel, with ipv6
// their IPv6 counterparts too, and, when guard is set, the guard
// (InstallGuard) with its route. The sets are only looked for: a flush of the firewall
// leaves them, and their content is the session's.
RulesCheck CheckRules(bool guard, bool ipv6 = false);

// What a flush of the firewall's ruleset takes: the mark chain and its
// jumps in OUTPUT and PREROUTING, IPv4, and with ipv6 IPv6 too. Looked at
// with one `iptables-save -t mangle` (and `ip6tables-save`), and what is
// missing put back at once in one `iptables-restore --noflush` each, with
// nothing in place touched: the first thing to run when the ruleset
// changed, before a full check. Returns what was put back, named as
// CheckRules names it.
std::vector<std::string> RestoreMarking(bool ipv6);

// The guard alone, for a service between sessions: whether it is whole,
// after putting back what is missing.
RulesCheck CheckGuard();

}  // namespace ketctl::netcfg
