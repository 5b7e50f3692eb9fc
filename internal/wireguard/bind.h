// The device's UDP transport: one IPv4 and one IPv6 socket sharing a port,
// read and written in batches (recvmmsg/sendmmsg). A family the system
// lacks is left out. Receive on one thread per family, Send from any
// thread; Close wakes the receivers, which then see ErrClosed().
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/wireguard/addr.h"

namespace ketctl::wireguard {

// A peer's UDP address, IPv4 or IPv6.
struct Endpoint {
  union {
    sockaddr sa;
    sockaddr_in in4;
    sockaddr_in6 in6;
  } addr{};

  bool IsV6() const { return addr.sa.sa_family == AF_INET6; }
  bool Valid() const { return addr.sa.sa_family == AF_INET || addr.sa.sa_family == AF_INET6; }
  socklen_t Len() const { return IsV6() ? sizeof(sockaddr_in6) : sizeof(sockaddr_in); }
  std::uint16_t Port() const;
  // Address bytes (4 or 16) for rate limiting and cookies.
  std::span<const std::uint8_t> IP() const;

  // Conversions to and from the configuration's value type.
  static Endpoint From(const IpEndpoint& ip);
  IpEndpoint ToIp() const;
  std::string ToString() const { return ToIp().ToString(); }

  friend bool operator==(const Endpoint& a, const Endpoint& b);
};

// One packet of a batch: where its bytes are and, on receive, who sent it.
struct Datagram {
  std::uint8_t* data = nullptr;
  std::size_t size = 0;
  Endpoint from;
};

class Bind {
 public:
  enum Family { kV4 = 0, kV6 = 1 };
  static constexpr std::size_t kBatchSize = 64;

  Bind() = default;
  ~Bind();
  Bind(const Bind&) = delete;
  Bind& operator=(const Bind&) = delete;

  // Opens both sockets on port (0 = any free port, the same for both) and
  // returns the port in use. Errors read like "listen udp4 :51820: bind:
  // address already in use".
  base::Result<std::uint16_t> Open(std::uint16_t port);
  // Closes both sockets; a second call does nothing.
  base::Status Close();
  bool IsOpen(Family f) const { return fds_[f] >= 0; }

  // Firewall mark of every packet sent (SO_MARK); 0 clears it. Applied to
  // open sockets now and to sockets opened later.
  base::Status SetMark(std::uint32_t mark);

  // Blocks until at least one datagram arrives on the family's socket and
  // fills up to out.size() entries; each out[i].data must have room for
  // capacity bytes. Returns ErrClosed() once closed.
  base::Result<std::size_t> Receive(Family f, std::span<Datagram> out, std::size_t capacity);
  // Sends every buffer to ep in as few system calls as the kernel allows.
  base::Status Send(std::span<const Datagram> packets, const Endpoint& ep);
  base::Status Send(const std::uint8_t* data, std::size_t size, const Endpoint& ep);

  static const base::Error& ErrClosed();

 private:
  static constexpr std::size_t kMaxGsoSegments = 64;
  static constexpr std::size_t kMaxGsoBytes = 65000;

  int fds_[2] = {-1, -1};
  std::atomic<std::uint32_t> mark_{0};
  std::atomic<bool> gso_[2] = {false, false};  // UDP_SEGMENT usable per family
  std::atomic<bool> closing_{false};
  mutable std::shared_mutex mu_;  // shared by I/O, exclusive to open/close
};

}  // namespace ketctl::wireguard
