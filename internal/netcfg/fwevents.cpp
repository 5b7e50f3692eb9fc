#include "internal/netcfg/fwevents.h"

#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include <cerrno>

namespace ketctl::netcfg {

base::Result<FirewallEvents> FirewallEvents::Open() {
  base::UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_NETFILTER));
  if (!fd.ok()) return base::Fail(base::Error::FromErrno("socket netlink netfilter", errno));
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    return base::Fail(base::Error::FromErrno("bind netlink netfilter", errno));
  }
  // Joining needs CAP_NET_ADMIN and nf_tables.
  const int group = NFNLGRP_NFTABLES;
  if (::setsockopt(fd.get(), SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
    return base::Fail(base::Error::FromErrno("join nftables events", errno));
  }
  return FirewallEvents(std::move(fd));
}

bool FirewallEvents::Drain() {
  bool any = false;
  // A flush of a large ruleset queues many messages; only their arrival
  // counts, so one buffer serves them all.
  alignas(nlmsghdr) static thread_local char buf[16384];
  while (true) {
    const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      any = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // ENOBUFS: messages were dropped, which means changes came.
    if (n < 0 && errno == ENOBUFS) {
      any = true;
      continue;
    }
    return any;
  }
}

}  // namespace ketctl::netcfg
