// What the device needs of its UDP side: datagrams in and out, in
// batches, on one IPv4 and one IPv6 socket (a family may be missing). The
// real one is Bind (bind.h); tests use the in-memory binds of
// conn/testing/fake_bind.h. Endpoints are plain values that every
// transport shares: the configuration's endpoint becomes one through
// Endpoint::From.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "internal/base/error.h"
#include "internal/wg/conn/addr.h"

namespace ketctl::wg {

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

// Every call works on a whole batch, so a transport costs one virtual call
// per batch, never one per datagram. Receive runs on one thread per open
// family, everything else on any thread; Close wakes the receivers, which
// then see ErrClosed().
class Transport {
 public:
  enum Family { kV4 = 0, kV6 = 1 };
  static constexpr std::size_t kBatchSize = 64;

  virtual ~Transport() = default;

  // Opens both families on port (0 = any free port, the same for both),
  // closing what was open, and returns the port in use.
  virtual base::Result<std::uint16_t> Open(std::uint16_t port) = 0;
  // Closes both; a second call does nothing.
  virtual base::Status Close() = 0;
  virtual bool IsOpen(Family f) const = 0;
  // Firewall mark of every packet sent; 0 clears it. Applies to what is
  // open now and to what opens later.
  virtual base::Status SetMark(std::uint32_t mark) = 0;

  // Blocks until at least one datagram arrives for the family and fills up
  // to out.size() entries; each out[i].data has room for capacity bytes,
  // and the entries' buffers may come back in another order. Returns
  // ErrClosed() once closed.
  virtual base::Result<std::size_t> Receive(Family f, std::span<Datagram> out, std::size_t capacity) = 0;
  // Whether the family's last Receive may have left datagrams waiting.
  // The family's receiver's own.
  virtual bool MoreWaiting(Family f) const = 0;
  // Sends every buffer to ep.
  virtual base::Status Send(std::span<const Datagram> packets, const Endpoint& ep) = 0;
  base::Status Send(const std::uint8_t* data, std::size_t size, const Endpoint& ep) {
    Datagram d;
    d.data = const_cast<std::uint8_t*>(data);
    d.size = size;
    return Send(std::span<const Datagram>(&d, 1), ep);
  }

  // The error of Receive and Send once closed ("use of closed network
  // connection").
  static const base::Error& ErrClosed();

 protected:
  Transport() = default;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;
};

}  // namespace ketctl::wg
