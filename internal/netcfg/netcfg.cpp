#include "internal/netcfg/netcfg.h"

#include <algorithm>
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
  if (r.Dev.empty()) return base::Fail("no default route: " + base::Quote(out));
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

std::vector<std::string> EndpointsInRoutes(std::string_view uapi,
                                           const std::vector<std::string>& routes) {
  std::vector<std::string> out;
  for (std::string_view line : base::Split(uapi, "\n")) {
    if (!line.starts_with("endpoint=")) continue;
    std::string_view hostport = line.substr(9);
    const auto colon = hostport.rfind(':');
    if (colon == std::string_view::npos || hostport.starts_with("[")) continue;  // IPv6: not in an inet set
    const std::string_view host = hostport.substr(0, colon);
    const auto ip = ParseIPv4(host);
    if (!ip) continue;
    const bool inside = std::any_of(routes.begin(), routes.end(), [&](const std::string& r) {
      const std::string_view net = base::TrimSpace(r);
      return !net.empty() && InNetwork(*ip, net);
    });
    if (inside && std::find(out.begin(), out.end(), host) == out.end()) out.emplace_back(host);
  }
  return out;
}

base::Status Apply(const std::vector<std::string>& routes,
                   const std::vector<std::string>& dohIPs,
                   std::string_view gateway, std::string_view device,
                   const std::vector<std::string>& exempt) {
  const std::string set = S(kRouteSet), doh = S(kDoHSet), chain = S(kChain);
  // Only the routes' own set entries decide whether Apply worked. The other
  // steps are best effort: they are idempotent (-exist, flush, -F), their
  // failure shows in the checked step after them (a set that could not be
  // made fails its first add), or they only narrow the marking (the DoH and
  // endpoint exemptions, the routes to the resolver).
  (void)run({"ipset", "create", set, "hash:net", "family", "inet", "-exist"});
  (void)run({"ipset", "create", doh, "hash:ip", "family", "inet", "-exist"});
  (void)run({"ipset", "flush", set});
  for (const std::string& entry : routes) {
    const std::string_view route = base::TrimSpace(entry);
    // An IPv6 network cannot go into an inet set, and the marked traffic is
    // routed by IPv4 rules only.
    if (route.empty() || route.find(':') != std::string_view::npos) continue;
    if (auto st = run({"ipset", "add", set, S(route), "-exist"}); !st) {
      return base::Fail(base::Wrap("ipset add ketctl", st.error()));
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
  startDirect({"sh", "-c", fmt::format("iptables -t mangle -N {} 2>/dev/null || true", chain)});
  (void)run({"iptables", "-t", "mangle", "-F", chain});
  (void)run({"iptables", "-t", "mangle", "-A", chain, "-m", "set", "--match-set", doh, "dst",
             "-j", "RETURN"});
  (void)run({"iptables", "-t", "mangle", "-A", chain, "-m", "set", "--match-set", set, "dst",
             "-j", "MARK", "--set-xmark", "0x1/0xffffffff"});
  // -C first so that a second Apply does not stack a second jump.
  for (const char* hook : {"OUTPUT", "PREROUTING"}) {
    startDirect({"sh", "-c",
                 fmt::format("iptables -t mangle -C {0} -j {1} 2>/dev/null || "
                             "iptables -t mangle -A {0} -j {1}",
                             hook, chain)});
  }
  startDirect({"sh", "-c",
               fmt::format("ip rule del fwmark {0} lookup {1} 2>/dev/null; "
                           "ip rule add fwmark {0} lookup {1} pref {2}",
                           kFwMark, kTable, kRulePref)});
  (void)run({"ip", "route", "flush", "table", TableText()});  // best effort: ApplyPostUp flushes it again
  return {};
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

void Teardown(const state::Session* session) {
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
  if (session != nullptr && !session->WANGateway.empty() && !session->WANDev.empty() &&
      session->DoHHostIPs) {
    for (const std::string& entry : *session->DoHHostIPs) {
      const std::string_view ip = base::TrimSpace(entry);
      if (!IsAcceptedIP(ip)) continue;  // Apply routed none other
      startDirect({"ip", "route", "del", S(ip) + "/32", "via", session->WANGateway, "dev",
                   session->WANDev, "table", "main"});
    }
  }
  // The chain is gone (or empty) by now, so the sets are no longer in use.
  (void)run({"ipset", "flush", set});
  (void)run({"ipset", "flush", doh});
  (void)run({"ipset", "destroy", set});
  (void)run({"ipset", "destroy", doh});
}

}  // namespace ketctl::netcfg
