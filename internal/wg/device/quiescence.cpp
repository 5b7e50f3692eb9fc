/*
 * An epoch passes once no registered thread is online with an older one.
 */
#include "internal/wg/device/quiescence.h"

namespace ketctl::wg {

Quiescence::Slot* Quiescence::Register() {
  base::MutexLock lock(mu_);
  // Allocated singly, so growing the vector never moves a Slot.
  slots_.push_back(std::make_unique<Slot>());
  return slots_.back().get();
}

bool Quiescence::Passed(std::uint64_t e) const {
  base::MutexLock lock(mu_);
  for (const auto& s : slots_) {
    // With e = 2, a seen of 1 blocks.
    const std::uint64_t seen = s->seen.load(std::memory_order_seq_cst);
    if (seen != kOffline && seen < e) return false;
  }
  return true;
}

}  // namespace ketctl::wg
