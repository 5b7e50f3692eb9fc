#include "internal/wg/device/quiescence.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
  // The bound only keeps a broken Passed from hanging the suite; a working
  // one returns true within the worker's next loop.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool passed = false;
  while (!(passed = q.Passed(e)) && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  stop = true;
  worker.join();
  EXPECT_TRUE(passed) << "the epoch never passed while a thread kept looping through Online";
}

}  // namespace
}  // namespace ketctl::wg
