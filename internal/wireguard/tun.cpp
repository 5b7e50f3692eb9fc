/*
 * Creates a TUN interface, moves packets through its descriptor and reports MTU changes. Calls
 * that use the descriptors hold io_mu_ shared throughout, even while they wait, and each wait also
 * polls wake_fd_. Close therefore works in a fixed order: it sets closed_, makes wake_fd_
 * readable, and only then takes io_mu_ exclusively to close the descriptors once the other calls
 * have left.
 */
#include "internal/wireguard/tun.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "internal/base/text.h"

namespace ketctl::wireguard {
namespace {

constexpr char kTunNode[] = "/dev/net/tun";

// Runs an interface ioctl through a datagram socket of the interface's
// network namespace (the caller's thread may be in another one).
int IfIoctl(int sock, unsigned long request, ifreq* ifr) {
  return ::ioctl(sock, request, ifr) < 0 ? errno : 0;
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

const base::Error& Tun::ErrClosed() {
  static const base::Error e("file already closed");
  return e;
}

base::Result<std::unique_ptr<Tun>> Tun::Create(std::string_view name, int mtu) {
  // IFNAMSIZ counts the terminating zero, so 15 characters is the longest name that fits; the
  // zeroed ifreq supplies the terminator.
  if (name.size() >= IFNAMSIZ) return base::Fail(base::SysError(EINVAL));
  // On any early return below, the destructor runs Close, which releases whatever descriptors were
  // opened so far.
  auto t = std::make_unique<Tun>();
  t->name_ = std::string(name);
  t->fd_ = ::open(kTunNode, O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (t->fd_ < 0) {
    const int err = errno;
    if (err == ENOENT) {
      return base::Fail(fmt::format("CreateTUN({}) failed; {} does not exist",
                                    base::Quote(name), kTunNode));
    }
    return base::Fail(base::PathError("open", kTunNode, err));
  }
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (::ioctl(t->fd_, TUNSETIFF, &ifr) < 0) return base::Fail(base::SysError(errno));
  // TUNSETIFF may have been handed a name pattern; keep what we got.
  t->name_ = ifr.ifr_name;
  t->ctl_fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // The socket only carries interface ioctls, so either address family will do.
  if (t->ctl_fd_ < 0) t->ctl_fd_ = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (t->ctl_fd_ < 0) return base::Fail(base::SysError(errno));
  ifreq q{};
  std::memcpy(q.ifr_name, t->name_.data(), t->name_.size());
  if (int err = IfIoctl(t->ctl_fd_, SIOCGIFINDEX, &q); err != 0) return base::Fail(base::SysError(err));
  t->ifindex_ = q.ifr_ifindex;
  // Index, MTU and flags share a union in ifreq, hence a fresh one for each request.
  ifreq m{};
  std::memcpy(m.ifr_name, t->name_.data(), t->name_.size());
  m.ifr_mtu = mtu;
  if (int err = IfIoctl(t->ctl_fd_, SIOCSIFMTU, &m); err != 0) return base::Fail(base::SysError(err));
  t->last_mtu_ = mtu;

  t->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (t->wake_fd_ < 0) return base::Fail(base::SysError(errno));
  // Link notifications tell us about MTU changes without polling.
  t->netlink_fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (t->netlink_fd_ >= 0) {
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_LINK;
    // Failure here is not fatal: a netlink_fd_ of -1 switches WaitMTUChange to its timed check.
    if (::bind(t->netlink_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
      CloseFd(t->netlink_fd_);
    }
  }
  return t;
}

Tun::~Tun() { (void)Close(); }

base::Result<int> Tun::MTU() const {
  // The flag is tested under the lock: if it is still clear, Close cannot get the exclusive lock,
  // and the descriptors stay valid until this call returns.
  std::shared_lock lock(io_mu_);
  if (Closed()) return base::Fail(ErrClosed());
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name_.data(), name_.size());
  if (int err = IfIoctl(ctl_fd_, SIOCGIFMTU, &ifr); err != 0) return base::Fail(base::SysError(err));
  return ifr.ifr_mtu;
}

base::Result<std::size_t> Tun::Read(std::span<std::uint8_t* const> bufs,
                                    std::span<std::size_t> sizes, std::size_t capacity,
                                    std::size_t offset) {
  std::shared_lock lock(io_mu_);
  if (Closed()) return base::Fail(ErrClosed());
  std::size_t n = 0;
  // Unsigned, so offset must not exceed capacity.
  const std::size_t room = capacity - offset;
  while (n < bufs.size()) {
    if (Closed()) return n > 0 ? base::Result<std::size_t>(n) : base::Fail(ErrClosed());
    const ssize_t r = ::read(fd_, bufs[n] + offset, room);
    if (r > 0) {
      // A full buffer cannot be told from a cut packet. With capacity 1500 and offset 16, room is
      // 1484: a packet of 1483 bytes is kept, one of 1484 is dropped and its slot reused.
      if (static_cast<std::size_t>(r) >= room) continue;  // truncated: drop
      sizes[n++] = static_cast<std::size_t>(r);
      continue;
    }
    const int err = r == 0 ? EIO : errno;
    if (err == EINTR) continue;
    if (err == EAGAIN) {
      // The queue is empty: hand over a partial batch at once, and sleep only when there is
      // nothing to return.
      if (n > 0) break;
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return base::Fail(base::SysError(errno));
      continue;
    }
    // Packets already read take precedence over the error, which is not stored; a lasting one
    // shows up on the next call.
    if (n > 0) break;
    return base::Fail(base::SysError(err));
  }
  return n;
}

base::Status Tun::Write(const std::uint8_t* packet, std::size_t size) {
  std::shared_lock lock(io_mu_);
  if (Closed()) return base::Fail(ErrClosed());
  for (;;) {
    const ssize_t r = ::write(fd_, packet, size);
    if (r >= 0) return {};
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      // The driver's queue is full; wait for room rather than drop.
      pollfd p[2] = {{fd_, POLLOUT, 0}, {wake_fd_, POLLIN, 0}};
      ::poll(p, 2, -1);
      if (Closed()) return base::Fail(ErrClosed());
      continue;
    }
    return base::Fail(base::SysError(errno));
  }
}

base::Result<int> Tun::WaitMTUChange() {
  std::shared_lock lock(io_mu_);
  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    if (Closed()) return base::Fail(ErrClosed());
    // poll skips an entry with a negative descriptor, so without netlink only the wakeup or the
    // timeout ends the wait.
    pollfd p[2] = {{netlink_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // Without a netlink socket, look at the MTU every few seconds instead.
    const int timeout = netlink_fd_ >= 0 ? -1 : 5000;
    if (::poll(p, 2, timeout) < 0 && errno != EINTR) return base::Fail(base::SysError(errno));
    if (Closed()) return base::Fail(ErrClosed());
    bool ours = netlink_fd_ < 0;
    if (netlink_fd_ >= 0) {
      // Empties the non-blocking socket, so a burst of notifications leads to one MTU query.
      for (;;) {
        const ssize_t r = ::recv(netlink_fd_, buf, sizeof buf, 0);
        if (r <= 0) break;
        auto len = static_cast<unsigned>(r);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
          if (h->nlmsg_type != RTM_NEWLINK) continue;
          const auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
          if (ifi->ifi_index == ifindex_) ours = true;
        }
      }
    }
    if (!ours) continue;
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, name_.data(), name_.size());
    if (int err = IfIoctl(ctl_fd_, SIOCGIFMTU, &ifr); err != 0) return base::Fail(base::SysError(err));
    // Link messages also report other changes, so only a different MTU ends the wait. last_mtu_ is
    // a plain int written under the shared lock, which is why a single thread may run this.
    if (ifr.ifr_mtu != last_mtu_) {
      last_mtu_ = ifr.ifr_mtu;
      return last_mtu_;
    }
  }
}

base::Status Tun::Close() {
  // The exchange lets one caller do the closing; a later one returns at once, possibly before the
  // first has finished.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return {};
  // Nothing reads the eventfd back, so it stays readable and wakes every waiter, not just one.
  if (wake_fd_ >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
  std::unique_lock lock(io_mu_);
  int err = 0;
  // errno is saved here because the closes below may overwrite it.
  if (fd_ >= 0 && ::close(fd_) < 0) err = errno;
  fd_ = -1;
  CloseFd(netlink_fd_);
  CloseFd(wake_fd_);
  CloseFd(ctl_fd_);
  if (err != 0) return base::Fail(base::SysError(err));
  return {};
}

}  // namespace ketctl::wireguard
