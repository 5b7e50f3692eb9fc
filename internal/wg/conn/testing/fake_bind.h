// In-memory UDP for tests of the engine's own logic: binds on one
// FakeNetwork deliver datagrams to each other by endpoint, as UDP on one
// host would, with no sockets and no root. Each bind has an address of its
// own (IPv4 or IPv6), so a device may roam by moving to another bind's
// address or port. A datagram to an endpoint where nothing listens is
// lost, as in UDP. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "internal/wg/conn/addr.h"
#include "internal/wg/conn/transport.h"

namespace ketctl::wg::testing {

class FakeBind;

class FakeNetwork {
 public:
  FakeNetwork() = default;
  FakeNetwork(const FakeNetwork&) = delete;
  FakeNetwork& operator=(const FakeNetwork&) = delete;

  // Datagrams delivered to a bind and lost for want of one, so far.
  std::size_t delivered() const;
  std::size_t lost() const;

 private:
  friend class FakeBind;
  // Takes port on b's address (0: a free one); 0 when it is taken.
  std::uint16_t Attach(FakeBind* b, std::uint16_t port);
  void Detach(FakeBind* b);
  void Deliver(const Endpoint& from, std::span<const Datagram> packets, const Endpoint& to);

  mutable std::mutex mu_;  // before any bind's own
  std::vector<FakeBind*> binds_;  // the open ones
  std::uint16_t next_port_ = 40000;
  std::size_t delivered_ = 0;
  std::size_t lost_ = 0;
};

class FakeBind final : public Transport {
 public:
  // A bind at address (an IPv4 or IPv6 address: the one family it opens).
  FakeBind(std::shared_ptr<FakeNetwork> net, const IpAddress& address);
  ~FakeBind() override;

  // Where the bind is while open: its address and port.
  Endpoint local() const;
  std::uint32_t mark() const;

  base::Result<std::uint16_t> Open(std::uint16_t port) override;
  base::Status Close() override;
  bool IsOpen(Family f) const override;
  base::Status SetMark(std::uint32_t mark) override;
  base::Result<std::size_t> Receive(Family f, std::span<Datagram> out, std::size_t capacity) override;
  bool MoreWaiting(Family f) const override { return more_waiting_[f]; }
  base::Status Send(std::span<const Datagram> packets, const Endpoint& ep) override;
  using Transport::Send;

 private:
  friend class FakeNetwork;
  struct Received {
    std::vector<std::uint8_t> data;
    Endpoint from;
  };
  // Under the network's lock.
  void Enqueue(const Endpoint& from, std::span<const Datagram> packets);

  const std::shared_ptr<FakeNetwork> net_;
  const Family family_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Endpoint local_;  // port 0 while closed
  bool open_ = false;
  std::uint32_t mark_ = 0;
  std::deque<Received> queue_;
  bool more_waiting_[2] = {false, false};  // each family's receiver's own
};

}  // namespace ketctl::wg::testing
