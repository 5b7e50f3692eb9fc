// The device's UDP transport: one IPv4 and one IPv6 socket sharing a port,
// read and written in batches (recvmmsg/sendmmsg). A family the system
// lacks is left out. Sends of equal-sized datagrams go out as one UDP_SEGMENT
// message; where the kernel has UDP_GRO (and the options allow it),
// datagrams arrive joined and Receive cuts them apart. Receive on one
// thread per family, Send from any thread; Close wakes the receivers, which
// then see ErrClosed().
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "internal/base/mutex.h"
#include "internal/wg/conn/addr.h"
#include "internal/wg/conn/transport.h"

namespace ketctl::wg {

// What the bind may ask the kernel for; its owner decides (the engine
// from KETCTL_OFFLOAD, tun/offload.h).
struct BindOptions {
  bool gro = true;  // UDP_GRO on the sockets, where the kernel has it
};

class Bind final : public Transport {
 public:
  explicit Bind(BindOptions options = {}) : options_(options) {}
  ~Bind() override;

  // Opens both sockets on port (0 = any free port, the same for both) and
  // returns the port in use. Errors read like "listen udp4 :51820: bind:
  // address already in use".
  base::Result<std::uint16_t> Open(std::uint16_t port) override;
  // Closes both sockets; a second call does nothing.
  base::Status Close() override;
  bool IsOpen(Family f) const override EXCLUDES(mu_) {
    base::ReaderLock lock(mu_);
    return fds_[f].ok();
  }
  // Whether the family's socket receives joined datagrams (UDP_GRO).
  bool Gro(Family f) const { return gro_[f].load(std::memory_order_relaxed); }

  // Firewall mark of every packet sent (SO_MARK); 0 clears it. Applied to
  // open sockets now and to sockets opened later.
  base::Status SetMark(std::uint32_t mark) override;

  // Blocks until at least one datagram arrives on the family's socket and
  // fills up to out.size() entries; each out[i].data must have room for
  // capacity bytes. Returns ErrClosed() once closed.
  base::Result<std::size_t> Receive(Family f, std::span<Datagram> out, std::size_t capacity) override;
  // Whether the family's last Receive may have left datagrams waiting: it
  // filled what it asked the kernel for, or holds segments of a joined
  // datagram still to hand out. The family's receiver's own.
  bool MoreWaiting(Family f) const override { return more_waiting_[f]; }
  // Sends every buffer to ep in as few system calls as the kernel allows.
  base::Status Send(std::span<const Datagram> packets, const Endpoint& ep) override;
  using Transport::Send;

 private:
  static constexpr std::size_t kMaxGsoSegments = 64;
  static constexpr std::size_t kMaxGsoBytes = 65000;

  // With UDP_GRO a joined datagram is up to 64 KiB: it is received into a
  // buffer of the family's own and its segments copied out to the caller,
  // across calls when they do not fit at once.
  static constexpr std::size_t kGroMessages = 2;
  static constexpr std::size_t kGroBufferSize = 65536;
  struct GroReader {
    std::unique_ptr<std::uint8_t[]> buf;  // kGroMessages * kGroBufferSize
    std::size_t len[kGroMessages] = {};
    std::size_t seg[kGroMessages] = {};
    Endpoint from[kGroMessages];
    std::size_t count = 0;  // messages received
    std::size_t msg = 0;    // the one being cut
    std::size_t off = 0;    // where in it
    bool Left() const { return msg + 1 < count || (msg < count && off < len[msg]); }
  };
  base::Result<std::size_t> ReceiveGro(Family f, std::span<Datagram> out, std::size_t capacity)
      REQUIRES_SHARED(mu_);
  // Copies the pending segments of reader into out; returns how many.
  static std::size_t TakeSegments(GroReader& r, std::span<Datagram> out, std::size_t capacity);

  const BindOptions options_;
  base::UniqueFd fds_[2] GUARDED_BY(mu_);
  std::atomic<std::uint32_t> mark_{0};
  std::atomic<bool> gso_[2] = {false, false};  // UDP_SEGMENT usable per family
  std::atomic<bool> gro_[2] = {false, false};  // UDP_GRO on per family
  GroReader gro_readers_[2];                   // each used by its family's receiver only
  bool more_waiting_[2] = {false, false};      // likewise
  std::atomic<bool> closing_{false};
  mutable base::SharedMutex mu_;  // shared by I/O, exclusive to open/close
};

}  // namespace ketctl::wg
