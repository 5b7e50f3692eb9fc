#include "internal/wg/device/quiescence.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace ketctl::wg {
namespace {

TEST(QuiescenceTest, AnEpochPassesOnceEveryThreadWasQuiescentSince) {
  Quiescence q;
  EXPECT_TRUE(q.Passed(q.Advance())) << "no threads at all";
  Quiescence::Slot* a = q.Register();
  Quiescence::Slot* b = q.Register();
  q.Online(a);  // a works on something it looked up before the removal
  const std::uint64_t removed = q.Advance();
  EXPECT_FALSE(q.Passed(removed));
  Quiescence::Offline(b);  // b waiting idle never held it
  EXPECT_FALSE(q.Passed(removed));
  q.Online(a);  // a's next loop: it looks things up again, after the removal
  EXPECT_TRUE(q.Passed(removed));
  q.Online(b);
  const std::uint64_t later = q.Advance();
  EXPECT_FALSE(q.Passed(later));
  Quiescence::Offline(a);
  Quiescence::Offline(b);
  EXPECT_TRUE(q.Passed(later));
}

TEST(QuiescenceTest, BusyThreadsLetAnEpochPassAtTheirNextLoop) {
  Quiescence q;
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    Quiescence::Slot* s = q.Register();
    while (!stop.load()) q.Online(s);
    Quiescence::Offline(s);
  });
  const std::uint64_t e = q.Advance();
  while (!q.Passed(e)) std::this_thread::yield();
  stop = true;
  worker.join();
  SUCCEED();
}

}  // namespace
}  // namespace ketctl::wg
