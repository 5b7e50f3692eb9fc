// Sliding-window replay protection for received data messages, in the style
// of RFC 6479: a ring of 8192 bits, the newest 64-bit word being the moving
// edge, so counters up to 8128 behind the greatest seen are still accepted
// once each, and anything older is refused.
//
// Not thread-safe: the owner (Keypair) serialises calls.
#pragma once

#include <array>
#include <cstdint>

#include "internal/wg/device/messages.h"

namespace ketctl::wg {

class ReplayCounter {
 public:
  // True when counter has not been seen and lies inside the window; it is
  // then recorded. Counters at or above kRejectAfterMessages are refused.
  bool Validate(uint64_t counter);
  void Reset();
  // One more than the greatest counter accepted (0 before any).
  uint64_t next() const { return next_; }

 private:
  static constexpr unsigned kWords = kCounterBitsTotal / 64;
  uint64_t next_ = 0;
  std::array<uint64_t, kWords> bitmap_{};
};

}  // namespace ketctl::wg
