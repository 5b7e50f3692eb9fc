/*
 * Opens a Linux TUN descriptor, moves packets through it in batches and follows the interface's
 * MTU. Create negotiates the offloads first, and the result decides which path Read and Write
 * take. Each operation holds io_mu_ shared while it uses the descriptors, even when asleep in
 * poll. Close therefore sets closed_ and signals wake_ before it asks for the exclusive lock, so
 * that sleepers leave and let it in. The pending_ fields carry an uncut super-packet from one Read
 * to the next, so they belong to the single reader.
 */
#include "internal/wg/tun/tun.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "internal/base/text.h"

namespace ketctl::wg {
namespace {

constexpr char kTunNode[] = "/dev/net/tun";

// Runs an interface ioctl through a datagram socket of the interface's
// network namespace (the caller's thread may be in another one).
int IfIoctl(int sock, unsigned long request, ifreq* ifr) {
  // errno is taken at once, before another call can overwrite it.
  return ::ioctl(sock, request, ifr) < 0 ? errno : 0;
}

}  // namespace

const base::Error& TunDevice::ErrClosed() {
  static const base::Error e("file already closed");
  return e;
}

base::Result<std::unique_ptr<Tun>> Tun::Create(std::string_view name, int mtu) {
  return Create(name, mtu, OffloadSwitches::FromEnv());
}

base::Result<std::unique_ptr<Tun>> Tun::Create(std::string_view name, int mtu, const OffloadSwitches& want) {
  // The kernel's name field holds IFNAMSIZ bytes with the terminator, so at most 15 characters
  // fit; a longer name would also overrun the memcpy below.
  if (name.size() >= IFNAMSIZ) return base::Fail(base::SysError(EINVAL));
  // t is declared before the lock, so an early return releases the lock first and destroys t
  // after. The other way round, the destructor's Close would wait for a lock its own thread holds.
  auto t = std::make_unique<Tun>();
  // Nobody else can reach t yet: held only so that the descriptors are
  // set, as everywhere, under the lock that guards them.
  base::WriterLock lock(t->io_mu_);
  t->name_ = std::string(name);
  t->fd_ = base::UniqueFd(::open(kTunNode, O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (!t->fd_.ok()) {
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
  // With no offload accepted the virtio header stays, always zero on
  // writes and plain on reads: the same packets as without it.
  const bool offloads = want.vnet;
  if (offloads) ifr.ifr_flags |= IFF_VNET_HDR;
  if (::ioctl(t->fd_.get(), TUNSETIFF, &ifr) < 0) {
    const int err = errno;
    // A driver without virtio headers refuses the flag: go on plain.
    if (!offloads || err != EINVAL) return base::Fail(base::SysError(err));
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (::ioctl(t->fd_.get(), TUNSETIFF, &ifr) < 0) return base::Fail(base::SysError(errno));
  }
  if (ifr.ifr_flags & IFF_VNET_HDR) {
    const int hdr_len = kVirtioNetHdrLen;
    if (::ioctl(t->fd_.get(), TUNSETVNETHDRSZ, &hdr_len) == 0) {
      t->offload_.vnet_hdr = true;
      const int fd = t->fd_.get();
      // The flags come back as the kernel accepted them, so tso and uso describe what works, not
      // what was wanted.
      const unsigned flags = ProbeTunOffload(want.tso, want.uso, [fd](unsigned f) {
        return ::ioctl(fd, TUNSETOFFLOAD, static_cast<unsigned long>(f)) == 0 ? 0 : errno;
      });
      t->offload_.tso = (flags & TUN_F_TSO4) != 0;
      t->offload_.uso = (flags & 0x20) != 0;  // TUN_F_USO4
      // Twice kMaxRead, because Read may place up to kMaxRead bytes starting at big_ + room, with
      // room itself below kMaxRead.
      t->big_ = std::make_unique_for_overwrite<std::uint8_t[]>(2 * kMaxRead);
    }
  }
  // TUNSETIFF may have been handed a name pattern; keep what we got.
  t->name_ = ifr.ifr_name;
  t->ctl_fd_ = base::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!t->ctl_fd_.ok()) t->ctl_fd_ = base::UniqueFd(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!t->ctl_fd_.ok()) return base::Fail(base::SysError(errno));
  ifreq q{};
  std::memcpy(q.ifr_name, t->name_.data(), t->name_.size());
  // The index is what link notifications carry, so WaitMTUChange can tell this interface from
  // others.
  if (int err = IfIoctl(t->ctl_fd_.get(), SIOCGIFINDEX, &q); err != 0) return base::Fail(base::SysError(err));
  t->ifindex_ = q.ifr_ifindex;
  ifreq m{};
  std::memcpy(m.ifr_name, t->name_.data(), t->name_.size());
  m.ifr_mtu = mtu;
  if (int err = IfIoctl(t->ctl_fd_.get(), SIOCSIFMTU, &m); err != 0) return base::Fail(base::SysError(err));
  // The baseline for WaitMTUChange, which returns only when the kernel's value differs from it.
  t->last_mtu_ = mtu;

  auto wake = base::EventFd::Create();
  if (!wake) return base::Fail(wake.error());
  t->wake_ = std::move(*wake);
  // Link notifications tell us about MTU changes without polling.
  t->netlink_fd_ = base::UniqueFd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  // Losing this socket is not fatal: with no valid descriptor, WaitMTUChange falls back to a timed
  // check.
  if (t->netlink_fd_.ok()) {
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_LINK;
    if (::bind(t->netlink_fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) t->netlink_fd_.reset();
  }
  return t;
}

Tun::~Tun() { (void)Close(); }  // nobody is left to tell

base::Result<int> Tun::MTU() const {
  base::ReaderLock lock(io_mu_);
  // Checked under the shared lock: once this is false, Close cannot release ctl_fd_ until the lock
  // is dropped.
  if (Closed()) return base::Fail(ErrClosed());
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name_.data(), name_.size());
  if (int err = IfIoctl(ctl_fd_.get(), SIOCGIFMTU, &ifr); err != 0) return base::Fail(base::SysError(err));
  return ifr.ifr_mtu;
}

base::Result<std::size_t> Tun::Read(std::span<std::uint8_t* const> bufs,
                                    std::span<std::size_t> sizes, std::size_t capacity,
                                    std::size_t offset) {
  base::ReaderLock lock(io_mu_);
  if (Closed()) return base::Fail(ErrClosed());
  std::size_t n = 0;
  const std::size_t room = capacity - offset;
  const bool vnet = offload_.vnet_hdr;
  more_waiting_ = true;  // until a read finds the queue empty
  while (n < bufs.size()) {
    if (Closed()) return n > 0 ? base::Result<std::size_t>(n) : base::Fail(ErrClosed());
    // Leftover segments go out before any new read, since the next readv may overwrite big_
    // beneath them. With three segments and two slots, two leave now and the third opens the next
    // call.
    if (pending_next_ < pending_plan_.segments) {
      const std::span<const std::uint8_t> pkt(big_.get(), pending_len_);
      while (n < bufs.size() && pending_next_ < pending_plan_.segments) {
        sizes[n] = WriteSegment(pending_hdr_, pending_plan_, pkt, pending_next_++, bufs[n] + offset);
        ++n;
      }
      continue;
    }
    VirtioNetHdr hdr;
    iovec iov[3];
    int niov = 0;
    if (vnet) iov[niov++] = {&hdr, sizeof hdr};
    iov[niov++] = {bufs[n] + offset, room};
    // The overflow starts at big_ + room so that the packet can be made contiguous by copying only
    // its first part. With room 2032, a 4000-byte packet puts 2032 bytes in the slot and 1968 at
    // big_ + 2032.
    if (vnet && room < kMaxRead) iov[niov++] = {big_.get() + room, kMaxRead};
    const ssize_t r = ::readv(fd_.get(), iov, niov);
    if (r > 0) {
      std::size_t len = static_cast<std::size_t>(r);
      if (!vnet) {
        if (len >= room) continue;  // truncated: drop
        sizes[n++] = len;
        continue;
      }
      if (len < sizeof hdr) continue;
      len -= sizeof hdr;
      std::uint8_t* slot = bufs[n] + offset;
      // A packet that fails CompleteChecksum is dropped by not advancing n, so the next read
      // reuses its slot.
      if (len < room && hdr.gso_type == VirtioNetHdr::kGsoNone) {
        // The common small packet: it is in its slot already.
        if (!CompleteChecksum(hdr, std::span<std::uint8_t>(slot, len))) continue;
        sizes[n++] = len;
        continue;
      }
      // Fills the gap in front of the overflow; from here the whole packet lies at big_.
      std::memcpy(big_.get(), slot, std::min(len, room));
      GsoPlan plan;
      if (!PlanGso(hdr, std::span<const std::uint8_t>(big_.get(), len), plan)) continue;
      if (plan.hdr_len + plan.seg_size >= room) continue;  // segments too big for us: drop
      // Set only after both checks passed, so a dropped super-packet leaves nothing pending. The
      // next turn of the loop does the cutting.
      pending_hdr_ = hdr;
      pending_plan_ = plan;
      pending_len_ = len;
      pending_next_ = 0;
      continue;
    }
    // A read of zero bytes sets no errno, so it is reported as EIO.
    const int err = r == 0 ? EIO : errno;
    if (err == EINTR) continue;
    if (err == EAGAIN) {
      // Packets in hand are returned at once; only an empty batch sleeps in poll.
      if (n > 0) {
        more_waiting_ = false;
        break;
      }
      pollfd p[2] = {{fd_.get(), POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return base::Fail(base::SysError(errno));
      continue;
    }
    // The packets already read are delivered and this error is not reported; if it persists, the
    // next call meets it first.
    if (n > 0) break;
    return base::Fail(base::SysError(err));
  }
  return n;
}

// The result of poll is not examined: after a signal the caller's writev simply runs again, and
// comes back here if the queue is still full.
base::Status Tun::WaitWritable() {
  // The driver's queue is full; wait for room rather than drop.
  pollfd p[2] = {{fd_.get(), POLLOUT, 0}, {wake_.fd(), POLLIN, 0}};
  ::poll(p, 2, -1);
  if (Closed()) return base::Fail(ErrClosed());
  return {};
}

// One writev is one packet to the driver, so there is no remainder to resume after success.
base::Status Tun::WriteVec(const iovec* iov, int n) {
  for (;;) {
    const ssize_t r = ::writev(fd_.get(), iov, n);
    if (r >= 0) return {};
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      if (auto st = WaitWritable(); !st) return st;
      continue;
    }
    return base::Fail(base::SysError(errno));
  }
}

base::Status Tun::Write(const std::uint8_t* packet, std::size_t size) {
  base::ReaderLock lock(io_mu_);
  if (Closed()) return base::Fail(ErrClosed());
  static const VirtioNetHdr kPlain{};
  iovec iov[2];
  int n = 0;
  if (offload_.vnet_hdr) iov[n++] = {const_cast<VirtioNetHdr*>(&kPlain), sizeof kPlain};
  iov[n++] = {const_cast<std::uint8_t*>(packet), size};
  return WriteVec(iov, n);
}

base::Status Tun::Write(std::span<const PacketRef> packets) {
  // The single-packet Write takes io_mu_ itself, so this path runs before the batch takes it. UDP
  // offload without TCP offload also ends up here.
  if (!offload_.tso) {
    base::Status first;
    for (const PacketRef& p : packets) {
      if (auto st = Write(p.data, p.size); !st && first) first = st;
    }
    return first;
  }
  base::ReaderLock lock(io_mu_);
  if (Closed()) return base::Fail(ErrClosed());
  base::Status first;
  while (!packets.empty()) {
    const auto chunk = packets.first(std::min(packets.size(), kMaxCoalescePackets));
    packets = packets.subspan(chunk.size());
    Coalescer c;
    CoalescedWrite writes[kMaxCoalescePackets];
    const std::size_t nw = c.Plan(chunk, writes, offload_.uso);
    for (std::size_t w = 0; w < nw; ++w) {
      const CoalescedWrite& cw = writes[w];
      VirtioNetHdr hdr = Coalescer::Finish(cw, chunk);
      // Room for the virtio header and, at worst, every packet of the chunk joined into one write.
      iovec iov[kMaxCoalescePackets + 1];
      int n = 0;
      iov[n++] = {&hdr, sizeof hdr};
      iov[n++] = {chunk[cw.head].data, chunk[cw.head].size};
      // Only the head keeps its headers; members add payload alone. Two 540-byte segments with
      // 40-byte headers make 540 + 500 = 1040 bytes after the virtio header.
      for (std::uint8_t m = c.next(cw.head); m != Coalescer::kNoMember; m = c.next(m)) {
        iov[n++] = {chunk[m].data + cw.hdr_len, chunk[m].size - cw.hdr_len};
      }
      if (auto st = WriteVec(iov, n); !st) {
        // After Close no later write can succeed, so the batch stops; other errors are kept and
        // the loop goes on.
        if (base::Is(st.error(), ErrClosed())) return st;
        if (first) first = st;
      }
    }
  }
  return first;
}

base::Result<int> Tun::WaitMTUChange() {
  base::ReaderLock lock(io_mu_);
  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    if (Closed()) return base::Fail(ErrClosed());
    pollfd p[2] = {{netlink_fd_.get(), POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
    // Without a netlink socket, look at the MTU every few seconds instead.
    const int timeout = netlink_fd_.ok() ? -1 : 5000;
    if (::poll(p, 2, timeout) < 0 && errno != EINTR) return base::Fail(base::SysError(errno));
    if (Closed()) return base::Fail(ErrClosed());
    bool ours = !netlink_fd_.ok();
    if (netlink_fd_.ok()) {
      // Drains the non-blocking socket, so that a burst of notifications costs one MTU query. One
      // datagram may hold several messages.
      for (;;) {
        const ssize_t r = ::recv(netlink_fd_.get(), buf, sizeof buf, 0);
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
    if (int err = IfIoctl(ctl_fd_.get(), SIOCGIFMTU, &ifr); err != 0) return base::Fail(base::SysError(err));
    // Link messages also report other changes, such as going up. At 1420 such a message just
    // loops; a change to 1300 is stored and returned.
    if (ifr.ifr_mtu != last_mtu_) {
      last_mtu_ = ifr.ifr_mtu;
      return last_mtu_;
    }
  }
}

base::Status Tun::Close() {
  // The exchange lets exactly one caller do the closing. A second one returns at once, perhaps
  // while the first still waits for the lock.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return {};
  if (wake_.ok()) wake_.Signal();
  base::WriterLock lock(io_mu_);
  // Under the exclusive lock no poll, read or write is using these descriptors, so their numbers
  // can be given up for reuse.
  const int err = fd_.ok() ? fd_.Close() : 0;
  netlink_fd_.reset();
  wake_ = base::EventFd();
  ctl_fd_.reset();
  if (err != 0) return base::Fail(base::SysError(err));
  return {};
}

}  // namespace ketctl::wg
