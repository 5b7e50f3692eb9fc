// Notice of changes to the router's nftables ruleset: firewall4's reload,
// restart, stop and flush, `nft flush ruleset`, and every iptables-nft
// command (ours included). A NETLINK_NETFILTER socket that has joined the
// nftables multicast group; the kernel sends one message per object a
// transaction adds or deletes, in the network namespace of the socket. A
// caller polls fd() in its own loop and drains it; nothing here reads the
// messages' content, since what matters is rechecked on the router.
#pragma once

#include "internal/base/error.h"
#include <utility>

#include "internal/base/fd.h"

namespace ketctl::netcfg {

class FirewallEvents {
 public:
  // Fails without CAP_NET_ADMIN or on a kernel without nf_tables (then
  // iptables is the legacy kind, which no nftables flush touches).
  static base::Result<FirewallEvents> Open();

  int fd() const { return fd_.get(); }
  // Reads every queued message without blocking. True when any came, or
  // when some were lost because the socket's buffer overran.
  bool Drain();

 private:
  explicit FirewallEvents(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::UniqueFd fd_;
};

}  // namespace ketctl::netcfg
