// An in-memory TUN device for tests of the engine's own logic: what a test
// injects is what the device reads from the interface, and what the device
// writes waits for the test to take it. Plain packets only (no virtio
// header, no offloads). Thread-safe; Close wakes every waiter, the test's
// included.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "internal/wg/tun/tun_device.h"

namespace ketctl::wg::testing {

class FakeTun final : public TunDevice {
 public:
  using Packet = std::vector<std::uint8_t>;

  explicit FakeTun(int mtu = 1420) : mtu_(mtu) {}
  ~FakeTun() override { (void)Close(); }  // nothing can fail

  // A packet the system routes into the interface: the device reads it.
  void Inject(std::span<const std::uint8_t> packet);
  // The next packet the device wrote, waiting for it at most bound (a
  // bound on a hang, not a measure of speed); none when it did not come or
  // the device is closed.
  std::optional<Packet> TakeWritten(std::chrono::steady_clock::duration bound = std::chrono::seconds(30));
  // The interface's MTU changes: WaitMTUChange returns it.
  void SetMTU(int mtu);
  bool Closed() const;

  base::Result<int> MTU() const override;
  base::Result<std::size_t> Read(std::span<std::uint8_t* const> bufs, std::span<std::size_t> sizes,
                                 std::size_t capacity, std::size_t offset) override;
  bool MoreWaiting() const override { return more_waiting_; }
  base::Status Write(std::span<const PacketRef> packets) override;
  base::Result<int> WaitMTUChange() override;
  base::Status Close() override;
  const TunOffload& offload() const override { return offload_; }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Packet> to_read_;   // injected, for the device
  std::deque<Packet> written_;   // the device's, for the test
  int mtu_;
  bool mtu_changed_ = false;
  bool closed_ = false;
  bool more_waiting_ = false;  // the reader's own
  const TunOffload offload_{};
};

}  // namespace ketctl::wg::testing
