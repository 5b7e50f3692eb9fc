// The sliding window of received message counters.
#include "internal/wg/device/replay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "internal/wg/device/messages.h"

namespace ketctl::wg {
namespace {

TEST(ReplayTest, WindowCases) {
  // Each row: counters fed in order and whether each is accepted.
  struct Step {
    uint64_t counter;
    bool ok;
  };
  const uint64_t W = kCounterWindowSize;
  const std::vector<std::vector<Step>> tables = {
      {{0, true}, {0, false}, {1, true}, {1, false}},
      {{5, true}, {3, true}, {4, true}, {3, false}, {0, true}, {6, true}},
      {{W + 10, true}, {10, true}, {9, false}, {10, false}, {W + 9, true}},
      {{100, true}, {100 + kCounterBitsTotal, true}, {100, false}, {100 + kCounterBitsTotal - W, true}},
      // A jump far ahead forgets everything behind the new window.
      {{1, true}, {1'000'000, true}, {1, false}, {1'000'000 - W, true}, {1'000'000 - W - 1, false}},
      // Counters at the word edges.
      {{63, true}, {64, true}, {127, true}, {128, true}, {64, false}, {63, false}, {65, true}},
      {{kRejectAfterMessages - 1, true}, {kRejectAfterMessages, false}, {UINT64_MAX, false}},
  };
  for (std::size_t t = 0; t < tables.size(); ++t) {
    ReplayCounter rc;
    for (const auto& s : tables[t]) {
      EXPECT_EQ(rc.Validate(s.counter), s.ok) << "table " << t << " counter " << s.counter;
    }
  }
}

TEST(ReplayTest, EveryCounterOnceInAnyOrderWithinWindow) {
  // Deliver 0..N-1 in blocks reversed; all accepted exactly once.
  ReplayCounter rc;
  const uint64_t n = 3 * kCounterBitsTotal;
  for (uint64_t base = 0; base < n; base += 1000) {
    for (uint64_t c = std::min(base + 1000, n); c-- > base;) EXPECT_TRUE(rc.Validate(c)) << c;
  }
  for (uint64_t c = n - kCounterWindowSize; c < n; ++c) EXPECT_FALSE(rc.Validate(c)) << c;
  rc.Reset();
  EXPECT_TRUE(rc.Validate(0));
}

}  // namespace
}  // namespace ketctl::wg
