#include "internal/netcfg/netcfg.h"

#include <arpa/inet.h>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/netcfg/exec.h"

namespace ketctl::netcfg {
namespace {

std::string S(std::string_view v) { return std::string(v); }

bool IsIPv4(std::string_view s) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    int value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      value = value * 10 + (s[i] - '0');
      if (value > 255) return false;
      ++i;
    }
    const size_t len = i - start;
    if (len == 0 || (len > 1 && s[start] == '0')) return false;
    ++parts;
    if (i == s.size()) return parts == 4;
    if (s[i] != '.' || parts == 4) return false;
    ++i;
  }
}

bool IsIPv6(std::string_view s) {
  // inet_pton takes exactly the colon notation with an optional dotted tail;
  // a zone ("%eth0") or a prefix length makes it refuse.
  if (s.size() >= INET6_ADDRSTRLEN) return false;
  const std::string z(s);
  in6_addr addr{};
  return ::inet_pton(AF_INET6, z.c_str(), &addr) == 1;
}

std::string TableText() { return std::to_string(kTable); }

}  // namespace

bool IsAcceptedIP(std::string_view text) {
  const size_t at = text.find_first_of(".:");
  if (at == std::string_view::npos) return false;
  return text[at] == '.' ? IsIPv4(text) : IsIPv6(text);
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
  if (r.Dev.empty()) return base::Fail("no default route: " + base::Quote(out));
  return r;
}

base::Status Apply(const std::vector<std::string>& routes,
                   const std::vector<std::string>& dohIPs,
                   std::string_view gateway, std::string_view device) {
  const std::string set = S(kRouteSet), doh = S(kDoHSet), chain = S(kChain);
  (void)run({"ipset", "create", set, "hash:net", "family", "inet", "-exist"});
  (void)run({"ipset", "create", doh, "hash:ip", "family", "inet", "-exist"});
  (void)run({"ipset", "flush", set});
  for (const std::string& entry : routes) {
    const std::string_view route = base::TrimSpace(entry);
    if (route.empty()) continue;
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
  (void)run({"ip", "route", "flush", "table", TableText()});
  return {};
}

base::Status ConfigureTUN(std::string_view address) {
  if (base::TrimSpace(address).empty()) return {};
  for (std::string_view piece : base::Split(address, ",")) {
    const std::string_view a = base::TrimSpace(piece);
    if (a.empty()) continue;
    (void)run({"ip", "addr", "add", S(a), "dev", S(kTunName)});
  }
  (void)run({"ip", "link", "set", "dev", S(kTunName), "up"});
  return {};
}

base::Status ApplyPostUp() {
  (void)run({"ip", "route", "flush", "table", TableText()});
  return run({"ip", "route", "add", "default", "dev", S(kTunName), "table", TableText()});
}

void Teardown(const state::Session* session) {
  const std::string set = S(kRouteSet), doh = S(kDoHSet), chain = S(kChain);
  // One budget for every command below, so that a hanging one cannot hold
  // the stop past the service manager's patience.
  const TeardownBudget budget;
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
      if (ip.empty()) continue;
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
