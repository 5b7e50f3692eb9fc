// The marking of the listed networks held where no flush of the firewall
// reaches it: nftables tables of this process's own, `ip ketctl` and
// `ip6 ketctl`, flagged "owner". The kernel lets no other process change or
// delete an owned table, leaves it out of `nft flush ruleset` (fw4 flush,
// /etc/init.d/firewall stop), and removes it when the netlink socket that
// made it closes, so it lives exactly as long as the process that holds it.
//
// Each table has two base chains at the mangle priority, prerouting
// (filter) and output (route, so that a marked packet of the router's own
// is routed again), each with the mark chain's two rules: the resolver's
// and the endpoints' addresses (kDoHSet, kDoHSet6) returned unmarked, the
// listed networks (kRouteSet, kRouteSet6) marked kFwMark. They match the
// ipsets themselves through the kernel's xtables set match, as iptables-nft
// does: no copy of the lists, whatever their length, and a set swapped in
// by a reload is the one matched. While they stand, a flush that takes
// iptables-nft's mark chain takes no listed packet out of the tunnel or
// the guard. The sets are held in use meanwhile: destroying one fails.
#pragma once

#include <memory>

#include "internal/base/error.h"
#include "internal/base/fd.h"

namespace ketctl::netcfg {

class MarkTable {
 public:
  // The process's tables, made by the first holder and removed when the
  // last lets go; the sets (IPv4 at least) must exist. Fails with the
  // kernel's answer ("mark table: ...") where nf_tables, its xtables
  // compatibility or ipset are missing; the IPv6 table is best effort.
  // Thread-safe.
  static base::Result<std::shared_ptr<MarkTable>> Hold();

  bool ipv6() const { return ipv6_; }

  explicit MarkTable(base::UniqueFd fd, bool ipv6) : fd_(std::move(fd)), ipv6_(ipv6) {}
  MarkTable(const MarkTable&) = delete;
  MarkTable& operator=(const MarkTable&) = delete;

 private:
  base::UniqueFd fd_;  // the owner: closing it removes the tables
  bool ipv6_ = false;
};

}  // namespace ketctl::netcfg
