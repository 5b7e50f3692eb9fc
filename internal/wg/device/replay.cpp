#include "internal/wg/device/replay.h"

namespace ketctl::wg {

bool ReplayCounter::Validate(uint64_t counter) {
  if (counter >= kRejectAfterMessages) return false;
  if (counter >= next_) {
    // The window moves forward: the words between the old edge and the new
    // one describe counters never seen yet, so they start empty. Clearing
    // more than the ring holds would only repeat itself.
    const uint64_t first = next_ == 0 ? 0 : ((next_ - 1) >> 6) + 1;
    const uint64_t last = counter >> 6;
    for (uint64_t w = first; w <= last && w - first < kWords; ++w) bitmap_[w % kWords] = 0;
    next_ = counter + 1;
  } else if (next_ - 1 - counter > kCounterWindowSize) {
    return false;  // fell behind the window: could be a replay we forgot
  }
  uint64_t& word = bitmap_[(counter >> 6) % kWords];
  const uint64_t bit = uint64_t{1} << (counter & 63);
  if (word & bit) return false;
  word |= bit;
  return true;
}

void ReplayCounter::Reset() {
  next_ = 0;
  bitmap_.fill(0);
}

}  // namespace ketctl::wg
