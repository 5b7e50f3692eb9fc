/*
 * An in-memory TUN device for tests: Inject queues packets that Read hands out, and Write queues
 * packets that TakeWritten collects. One mutex guards both queues, the MTU and the closed flag,
 * and one condition variable wakes all waiters. Close is final and ends the blocking calls.
 */
#include "internal/wg/tun/testing/fake_tun.h"

#include <cstring>

namespace ketctl::wg::testing {

void FakeTun::Inject(std::span<const std::uint8_t> packet) {
  {
    std::lock_guard lock(mu_);
    to_read_.emplace_back(packet.begin(), packet.end());
  }
  // Wakes all, since threads waiting for different things share this variable and a single wake-up
  // could reach the wrong one.
  cv_.notify_all();
}

std::optional<FakeTun::Packet> FakeTun::TakeWritten(std::chrono::steady_clock::duration bound) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, bound, [&] { return !written_.empty() || closed_; });
  // Packets written before Close can still be taken; nothing is returned after a timeout or once
  // the queue is empty and closed.
  if (written_.empty()) return std::nullopt;
  Packet p = std::move(written_.front());
  written_.pop_front();
  return p;
}

void FakeTun::SetMTU(int mtu) {
  {
    std::lock_guard lock(mu_);
    mtu_ = mtu;
    // A flag, not a count: several changes before a wait are reported once, with the latest value.
    mtu_changed_ = true;
  }
  cv_.notify_all();
}

bool FakeTun::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

base::Result<int> FakeTun::MTU() const {
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail(ErrClosed());
  return mtu_;
}

base::Result<std::size_t> FakeTun::Read(std::span<std::uint8_t* const> bufs, std::span<std::size_t> sizes,
                                        std::size_t capacity, std::size_t offset) {
  std::unique_lock lock(mu_);
  std::size_t n = 0;
  // If all queued packets were too big and dropped, wait again rather than return 0.
  while (n == 0) {
    cv_.wait(lock, [&] { return !to_read_.empty() || closed_; });
    if (closed_) return base::Fail(ErrClosed());
    // As the real device: a packet that fills the room is taken as cut.
    const std::size_t room = capacity - offset;
    while (n < bufs.size() && n < sizes.size() && !to_read_.empty()) {
      const Packet& p = to_read_.front();
      // Strictly smaller: with room for 1500 bytes, 1499 is the largest packet delivered.
      if (p.size() < room) {
        std::memcpy(bufs[n] + offset, p.data(), p.size());
        sizes[n++] = p.size();
      }
      to_read_.pop_front();
    }
  }
  more_waiting_ = !to_read_.empty();
  return n;
}

base::Status FakeTun::Write(std::span<const PacketRef> packets) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(ErrClosed());
    for (const PacketRef& p : packets) written_.emplace_back(p.data, p.data + p.size);
  }
  cv_.notify_all();
  return {};
}

base::Result<int> FakeTun::WaitMTUChange() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return mtu_changed_ || closed_; });
  if (closed_) return base::Fail(ErrClosed());
  mtu_changed_ = false;
  return mtu_;
}

base::Status FakeTun::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  return {};
}

}  // namespace ketctl::wg::testing
