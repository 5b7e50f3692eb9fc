// When a removed peer may be freed. The device's threads reach peers
// through tables (allowed IPs, the index table, the peer map, the timer
// wheel) and keep the pointer while they work on it, without a lock. A
// removed peer is unlinked from every table first; it is then freed only
// once every thread has passed a quiescent point since (the top of its
// loop, or a blocking wait, during which it holds no peer), and no batch in
// flight refers to it. This is the quiescent-state scheme of the kernel's
// RCU, with the waiting done by polling at the next configuration change
// rather than by blocking anyone.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "internal/base/mutex.h"

namespace ketctl::wg {

class Quiescence {
 public:
  class Slot {
    friend class Quiescence;
    std::atomic<std::uint64_t> seen{kOffline};
  };

  // A slot for one thread, offline until it calls Online. Slots are never
  // given back; a thread that ends leaves its slot offline.
  Slot* Register();
  // The thread holds no peer from here until Online (a blocking wait).
  static void Offline(Slot* s) { s->seen.store(kOffline, std::memory_order_seq_cst); }
  // The thread is about to look peers up again; also a quiescent point.
  void Online(Slot* s) const { s->seen.store(epoch_.load(std::memory_order_seq_cst), std::memory_order_seq_cst); }

  // Called after unlinking: the epoch that threads must reach.
  std::uint64_t Advance() { return epoch_.fetch_add(1, std::memory_order_seq_cst) + 1; }
  // Whether every thread has been quiescent since Advance returned e.
  bool Passed(std::uint64_t e) const;

 private:
  static constexpr std::uint64_t kOffline = UINT64_MAX;
  std::atomic<std::uint64_t> epoch_{1};
  mutable base::Mutex mu_;
  std::vector<std::unique_ptr<Slot>> slots_ GUARDED_BY(mu_);
};

}  // namespace ketctl::wg
