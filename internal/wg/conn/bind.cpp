#include "internal/wg/conn/bind.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/udp.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/mmsg.h"

namespace ketctl::wg {
namespace {

// A receive that failed for one of these is tried again: an interrupt, or
// an ICMP error of an earlier send surfacing here, not ours to act on.
bool retryReceive(int err) {
  return err == EINTR || err == ECONNREFUSED || err == EHOSTUNREACH || err == ENETUNREACH;
}

constexpr int kSocketBuffer = 4 << 20;

std::string ListenError(int family, std::uint16_t port, int err) {
  return fmt::format("listen {} :{}: bind: {}", family == AF_INET ? "udp4" : "udp6", port,
                     base::ErrnoText(err));
}

void SetBuffers(int fd) {
  // The FORCE forms pass the system's limit when we have CAP_NET_ADMIN.
  for (int opt : {SO_RCVBUFFORCE, SO_SNDBUFFORCE}) {
    if (::setsockopt(fd, SOL_SOCKET, opt, &kSocketBuffer, sizeof kSocketBuffer) < 0) {
      const int plain = opt == SO_RCVBUFFORCE ? SO_RCVBUF : SO_SNDBUF;
      ::setsockopt(fd, SOL_SOCKET, plain, &kSocketBuffer, sizeof kSocketBuffer);
    }
  }
}

// Opens one socket; none with *skip set when the family is absent.
base::UniqueFd OpenSocket(int family, std::uint16_t port, std::uint32_t mark, bool* skip, int* err) {
  *skip = false;
  base::UniqueFd sock(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!sock.ok()) {
    *err = errno;
    *skip = *err == EAFNOSUPPORT || *err == EPROTONOSUPPORT;
    return sock;
  }
  const int fd = sock.get();
  const int one = 1;
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (mark != 0) ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
  SetBuffers(fd);
  int rc;
  if (family == AF_INET) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  if (rc < 0) {
    *err = errno;
    // An IPv6 stack that is switched off refuses the wildcard address.
    *skip = family == AF_INET6 && *err == EADDRNOTAVAIL;
    return base::UniqueFd();
  }
  return sock;
}

std::uint16_t LocalPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) < 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

}  // namespace

std::uint16_t Endpoint::Port() const {
  return ntohs(IsV6() ? addr.in6.sin6_port : addr.in4.sin_port);
}

Endpoint Endpoint::From(const IpEndpoint& ip) {
  Endpoint ep;
  sockaddr_storage ss{};
  const socklen_t len = ip.ToSockaddr(ss);
  if (len > 0 && len <= sizeof ep.addr) std::memcpy(&ep.addr, &ss, len);
  return ep;
}

IpEndpoint Endpoint::ToIp() const {
  if (!Valid()) return {};
  return IpEndpoint::FromSockaddr(&addr.sa, Len());
}

std::span<const std::uint8_t> Endpoint::IP() const {
  if (IsV6()) return {reinterpret_cast<const std::uint8_t*>(&addr.in6.sin6_addr), 16};
  return {reinterpret_cast<const std::uint8_t*>(&addr.in4.sin_addr), 4};
}

bool operator==(const Endpoint& a, const Endpoint& b) {
  if (a.addr.sa.sa_family != b.addr.sa.sa_family) return false;
  if (a.IsV6()) {
    return a.addr.in6.sin6_port == b.addr.in6.sin6_port &&
           std::memcmp(&a.addr.in6.sin6_addr, &b.addr.in6.sin6_addr, 16) == 0;
  }
  if (a.addr.sa.sa_family != AF_INET) return true;
  return a.addr.in4.sin_port == b.addr.in4.sin_port &&
         a.addr.in4.sin_addr.s_addr == b.addr.in4.sin_addr.s_addr;
}

const base::Error& Transport::ErrClosed() {
  static const base::Error e("use of closed network connection");
  return e;
}

Bind::~Bind() { (void)Close(); }  // nobody is left to tell

base::Result<std::uint16_t> Bind::Open(std::uint16_t port) {
  (void)Close();  // a close that fails still leaves no socket open
  base::WriterLock lock(mu_);
  // With port 0 the kernel picks IPv4's port; IPv6 may find it taken by
  // someone else, so try a few times before giving up.
  for (int attempt = 0; attempt < 100; ++attempt) {
    bool skip = false;
    int err = 0;
    std::uint16_t use = port;
    base::UniqueFd fd4 = OpenSocket(AF_INET, use, mark_.load(), &skip, &err);
    if (!fd4.ok() && !skip) return base::Fail(base::Error::FromErrno(ListenError(AF_INET, use, err), err));
    if (fd4.ok() && use == 0) use = LocalPort(fd4.get());
    base::UniqueFd fd6 = OpenSocket(AF_INET6, use, mark_.load(), &skip, &err);
    if (!fd6.ok() && !skip) {
      if (port == 0 && err == EADDRINUSE) continue;
      return base::Fail(base::Error::FromErrno(ListenError(AF_INET6, use, err), err));
    }
    if (fd6.ok() && use == 0) use = LocalPort(fd6.get());
    if (!fd4.ok() && !fd6.ok()) {
      return base::Fail(base::Error::FromErrno(ListenError(AF_INET, use, EAFNOSUPPORT), EAFNOSUPPORT));
    }
    fds_[kV4] = std::move(fd4);
    fds_[kV6] = std::move(fd6);
    // UDP segmentation offload where the kernel has it (Linux 4.18+), and
    // receive offload (Linux 5.0+) unless switched off.
    const bool want_gro = options_.gro;
    const int zero = 0, one = 1;
    for (int f : {kV4, kV6}) {
      const int fd = fds_[f].get();
      gso_[f].store(fd >= 0 && ::setsockopt(fd, SOL_UDP, UDP_SEGMENT, &zero, sizeof zero) == 0);
      const bool gro = fd >= 0 && want_gro && ::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
      GroReader& r = gro_readers_[f];
      r.count = r.msg = r.off = 0;
      if (gro && !r.buf) r.buf = std::make_unique_for_overwrite<std::uint8_t[]>(kGroMessages * kGroBufferSize);
      gro_[f].store(gro);
    }
    closing_.store(false, std::memory_order_release);
    return use;
  }
  return base::Fail(base::Error::FromErrno(ListenError(AF_INET6, 0, EADDRINUSE), EADDRINUSE));
}

base::Status Bind::Close() {
  // Wake receivers blocked in recvmmsg first; they drop their shared lock.
  // That is done without the lock, which they hold: fds_ changes only in
  // Open and Close, which the owner calls one at a time (the device under
  // its configuration lock).
  closing_.store(true, std::memory_order_release);
  [this]() NO_THREAD_SAFETY_ANALYSIS {
    for (const base::UniqueFd& fd : fds_) {
      if (fd.ok()) ::shutdown(fd.get(), SHUT_RDWR);
    }
  }();
  base::WriterLock lock(mu_);
  int first_err = 0;
  for (base::UniqueFd& fd : fds_) {
    if (!fd.ok()) continue;
    const int err = fd.Close();
    if (first_err == 0) first_err = err;
  }
  if (first_err != 0) return base::Fail(base::SysError(first_err));
  return {};
}

base::Status Bind::SetMark(std::uint32_t mark) {
  // Shared: a receiver blocked in recvmmsg holds the lock shared too.
  base::ReaderLock lock(mu_);
  mark_.store(mark);
  for (const base::UniqueFd& fd : fds_) {
    if (fd.ok() && ::setsockopt(fd.get(), SOL_SOCKET, SO_MARK, &mark, sizeof mark) < 0) {
      return base::Fail(base::SysError(errno));
    }
  }
  return {};
}

base::Result<std::size_t> Bind::Receive(Family f, std::span<Datagram> out, std::size_t capacity) {
  base::ReaderLock lock(mu_);
  const int fd = fds_[f].get();
  if (fd < 0 || closing_.load(std::memory_order_acquire)) return base::Fail(ErrClosed());
  if (gro_[f].load(std::memory_order_relaxed)) return ReceiveGro(f, out, capacity);
  const std::size_t n = std::min(out.size(), kBatchSize);
  mmsghdr msgs[kBatchSize];
  iovec iov[kBatchSize];
  for (std::size_t i = 0; i < n; ++i) {
    iov[i] = {out[i].data, capacity};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &out[i].from.addr;
    msgs[i].msg_hdr.msg_namelen = sizeof out[i].from.addr;
  }
  for (;;) {
    const int r = base::RecvMmsg(fd, msgs, static_cast<unsigned>(n), MSG_WAITFORONE);
    if (closing_.load(std::memory_order_acquire)) return base::Fail(ErrClosed());
    if (r < 0) {
      if (retryReceive(errno)) continue;
      return base::Fail(base::SysError(errno));
    }
    std::size_t got = 0;
    for (int i = 0; i < r; ++i) {
      if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;  // too big for us: drop
      // Compact over dropped slots, keeping every buffer owned by some slot.
      if (got != static_cast<std::size_t>(i)) {
        std::swap(out[got].data, out[i].data);
        out[got].from = out[i].from;
      }
      out[got].size = msgs[i].msg_len;
      ++got;
    }
    if (got == 0) continue;
    more_waiting_[f] = static_cast<std::size_t>(r) == n;
    return got;
  }
}

std::size_t Bind::TakeSegments(GroReader& r, std::span<Datagram> out, std::size_t capacity) {
  std::size_t n = 0;
  while (n < out.size() && r.msg < r.count) {
    const std::size_t len = r.len[r.msg];
    if (r.off >= len) {
      ++r.msg;
      r.off = 0;
      continue;
    }
    const std::size_t take = std::min(r.seg[r.msg], len - r.off);
    if (take <= capacity) {
      std::memcpy(out[n].data, r.buf.get() + r.msg * kGroBufferSize + r.off, take);
      out[n].size = take;
      out[n].from = r.from[r.msg];
      ++n;
    }  // else too big for the caller: dropped
    r.off += take;
  }
  return n;
}

base::Result<std::size_t> Bind::ReceiveGro(Family f, std::span<Datagram> out, std::size_t capacity) {
  GroReader& r = gro_readers_[f];
  const int fd = fds_[f].get();
  mmsghdr msgs[kGroMessages];
  iovec iov[kGroMessages];
  alignas(cmsghdr) char control[kGroMessages][CMSG_SPACE(sizeof(int))];
  for (;;) {
    // Segments left by the last receive go first. More may wait when some
    // are still left, or when the kernel filled every message asked for.
    if (std::size_t n = TakeSegments(r, out, capacity); n > 0) {
      more_waiting_[f] = r.Left() || r.count == kGroMessages;
      return n;
    }
    for (std::size_t i = 0; i < kGroMessages; ++i) {
      iov[i] = {r.buf.get() + i * kGroBufferSize, kGroBufferSize};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &r.from[i].addr;
      msgs[i].msg_hdr.msg_namelen = sizeof r.from[i].addr;
      msgs[i].msg_hdr.msg_control = control[i];
      msgs[i].msg_hdr.msg_controllen = sizeof control[i];
    }
    const int got = base::RecvMmsg(fd, msgs, kGroMessages, MSG_WAITFORONE);
    if (closing_.load(std::memory_order_acquire)) return base::Fail(ErrClosed());
    if (got < 0) {
      if (retryReceive(errno)) continue;
      return base::Fail(base::SysError(errno));
    }
    r.count = static_cast<std::size_t>(got);
    r.msg = r.off = 0;
    for (std::size_t i = 0; i < r.count; ++i) {
      const msghdr& h = msgs[i].msg_hdr;
      // A truncated message is dropped whole.
      r.len[i] = (h.msg_flags & MSG_TRUNC) ? 0 : msgs[i].msg_len;
      r.seg[i] = r.len[i];
      for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
          int seg;
          std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
          if (seg > 0) r.seg[i] = static_cast<std::size_t>(seg);
        }
      }
    }
  }
}

base::Status Bind::Send(std::span<const Datagram> packets, const Endpoint& ep) {
  base::ReaderLock lock(mu_);
  const Family f = ep.IsV6() ? kV6 : kV4;
  const int fd = fds_[f].get();
  if (fd < 0) {
    if (closing_.load(std::memory_order_acquire)) return base::Fail(ErrClosed());
    return base::Fail(base::SysError(EAFNOSUPPORT));
  }
  mmsghdr msgs[kBatchSize];
  iovec iov[kBatchSize];
  // One control message per GSO send: the segment size.
  alignas(cmsghdr) char control[kBatchSize][CMSG_SPACE(sizeof(std::uint16_t))];
  std::size_t done = 0;
  while (done < packets.size()) {
    const bool gso = gso_[f].load(std::memory_order_relaxed);
    // Group runs of equal-sized datagrams (the last of a run may be
    // shorter) into one message that the kernel cuts up again: one trip
    // through the stack for many packets.
    std::size_t nmsg = 0, niov = 0, i = done;
    const std::size_t end = std::min(packets.size(), done + kBatchSize);
    while (i < end) {
      const std::size_t seg = packets[i].size;
      std::size_t run = 1, total = seg;
      if (gso) {
        while (i + run < end && run < kMaxGsoSegments && total + packets[i + run].size <= kMaxGsoBytes &&
               packets[i + run].size <= seg) {
          total += packets[i + run].size;
          ++run;
          if (packets[i + run - 1].size < seg) break;  // a short one ends the run
        }
      }
      for (std::size_t k = 0; k < run; ++k) iov[niov + k] = {packets[i + k].data, packets[i + k].size};
      mmsghdr& m = msgs[nmsg];
      m = {};
      m.msg_hdr.msg_iov = &iov[niov];
      m.msg_hdr.msg_iovlen = run;
      m.msg_hdr.msg_name = const_cast<sockaddr*>(&ep.addr.sa);
      m.msg_hdr.msg_namelen = ep.Len();
      if (run > 1) {
        m.msg_hdr.msg_control = control[nmsg];
        m.msg_hdr.msg_controllen = sizeof control[nmsg];
        cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto seg16 = static_cast<std::uint16_t>(seg);
        std::memcpy(CMSG_DATA(c), &seg16, sizeof seg16);
      }
      niov += run;
      i += run;
      ++nmsg;
    }
    const int r = base::SendMmsg(fd, msgs, static_cast<unsigned>(nmsg), 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      // A path that cannot segment for us: go on without, for good.
      if (gso && (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP)) {
        gso_[f].store(false, std::memory_order_relaxed);
        continue;
      }
      return base::Fail(base::SysError(errno));
    }
    for (int k = 0; k < r; ++k) done += msgs[k].msg_hdr.msg_iovlen;
  }
  return {};
}

}  // namespace ketctl::wg
