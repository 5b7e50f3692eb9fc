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

namespace ketctl::netcfg {

inline constexpr int kFwMark = 1;
inline constexpr int kTable = 51820;
inline constexpr int kRulePref = 101;
inline constexpr std::string_view kRouteSet = "ketctl";
inline constexpr std::string_view kDoHSet = "doh";
inline constexpr std::string_view kChain = "KETCTL_MARK";
// The set a new route list is loaded into while kRouteSet still serves,
// then swapped with it.
inline constexpr std::string_view kRouteSwapSet = "ketctl-swap";
// Route lists up to this many entries go into the set one `ipset add` each;
// longer ones in one `ipset restore`.
inline constexpr std::size_t kPerEntryRoutes = 64;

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
                                           const std::vector<std::string>& routes);

// What a route entry becomes in the set: an IPv4 network (address/prefix,
// a bare address or a first-last range, as the set takes them), the whole
// address space (a /0, or the range of all addresses, which the set cannot
// hold as one entry: it goes in as its two halves), or nothing (a host
// name, IPv6, any other text). Blank entries are for the caller to skip.
enum class RouteForm { kNetwork, kEverything, kInvalid };
RouteForm CheckRoute(std::string_view entry);

// Installs the split-routing rules: the sets of destination networks and of
// DoH addresses, the mark chain and its jumps, the policy rule, host routes
// for the DoH addresses on the WAN, and an empty policy table. exempt lists
// further addresses (tunnel endpoints) that only go into the set `doh`, so
// they are never marked. Only IPv4 takes part: DoH or exempt addresses that
// IsAcceptedIP refuses are left out, and so are route entries that
// CheckRoute refuses; those are appended to skipped, trimmed, and nothing
// runs for them. Up to kPerEntryRoutes routes go into the set
// one command each; a longer list is loaded in one `ipset restore` into a
// set sized for it, swapped in for a set that exists already. Fails only
// when the routes cannot be put into the set ("ipset add ketctl: ..." or
// "ipset restore ketctl: ..."), and then stops.
// The routes are undone by Teardown; arm a TeardownGuard before Apply, as a
// failed Apply leaves what it made before the failure.
base::Status Apply(const std::vector<std::string>& routes,
                   const std::vector<std::string>& dohIPs,
                   std::string_view gateway, std::string_view device,
                   const std::vector<std::string>& exempt,
                   std::vector<std::string>& skipped);
// The same, for a caller that has no use for the skipped entries.
base::Status Apply(const std::vector<std::string>& routes,
                   const std::vector<std::string>& dohIPs,
                   std::string_view gateway, std::string_view device,
                   const std::vector<std::string>& exempt = {});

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

// Removes everything Apply and ApplyPostUp install, best effort, never
// failing, within one time budget (see exec.h), the host routes of hosts
// included (the default: none of them).
void Teardown(const HostRoutes& hosts = {});

// Runs Teardown(hosts) when it goes, unless released or moved from: the one
// owner of what Apply and ApplyPostUp install. Armed before Apply, since a
// failed Apply leaves what it made before the failure.
class TeardownGuard {
 public:
  TeardownGuard() = default;  // not armed
  explicit TeardownGuard(HostRoutes hosts) : hosts_(std::move(hosts)), armed_(true) {}
  TeardownGuard(TeardownGuard&& other) noexcept
      : hosts_(std::move(other.hosts_)), armed_(std::exchange(other.armed_, false)) {}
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
  bool armed_ = false;
};

}  // namespace ketctl::netcfg
